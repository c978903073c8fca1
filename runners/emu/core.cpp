// Engine set-up and the public face of the core: opens Unicorn as a Cortex-M3, maps flash
// (and its boot alias), SRAM, the peripheral and private-bus windows and the SRAM bit-band
// alias, installs the hooks the other units implement, and forwards Core's operations.

#include <cstdio>
#include <stdexcept>

#include "runners/emu/core_impl.h"

namespace emu {

// Builds an engine whose flash and SRAM are byte vectors owned by Impl, so the engine and the C++
// code work on the same memory without copying. Peripheral and bit-band accesses arrive instead at
// static callbacks that get the Impl back through their user pointer. Construction has a fixed
// order: CPU model, memory, general hooks, image, then hooks at particular addresses. Core's
// methods afterwards read or adjust that state between runs, and a failed engine call in set-up
// surfaces as an exception through check().
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
    }
}

Core::Impl::Impl(Machine& machine, const ElfImage& img)
    : m(machine),
      nvic(machine.nvic()),
      image(img),
      flash(kFlashSize, 0xFF),
      sram(kSramSize, 0),
      flash_block_insns(kFlashSize / 2, 0),
      cand_ram(kSramSize, 0) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    // Unicorn accepts a CPU model only before the engine is initialised, so this has to precede
    // the context allocation and the mappings.
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
    tick = make_tick_skip(uc);
    check(uc_context_alloc(uc, &monitor_context), "allocate a context");
    // The engine keeps this raw pointer, so the vector must not be resized while the engine is
    // open. Without write permission, a store here ends in invalid_hook as a bus fault.
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash");
    check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash boot alias");
    check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram.data()), "map SRAM");
    // Callbacks receive an offset from kPeriphBase, not an address. The window also spans the
    // peripheral bit-band alias, which periph_read and periph_write separate out.
    check(uc_mmio_map(uc, kPeriphBase, kPeriphSize, &Impl::periph_read, this, &Impl::periph_write,
                      this),
          "map peripherals");
    check(uc_mmio_map(uc, kPpbBase, kPpbSize, &Impl::ppb_read, this, &Impl::ppb_write, this),
          "map private peripheral bus");
    check(uc_mmio_map(uc, kSramBitBand, kBitBandSize, &Impl::sram_bb_read, this,
                      &Impl::sram_bb_write, this),
          "map SRAM bit-band alias");

    uc_hook h;
    // A begin above the end (1, 0) is Unicorn's way of asking for the whole address space.
    check(
        uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::block_hook), this, 1, 0),
        "block hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::intr_hook), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::invalid_hook),
                      this, 1, 0),
          "invalid access hook");
    // Nothing above fills wfi_sizes, checked or exclusive_loads, which the loops below read, so
    // this call must stay ahead of them.
    load_image();
    for (const auto& [addr, size] : wfi_sizes) {
        // Unicorn's end address is inclusive, hence the - 1: a 2-byte instruction at 0x08000100 is
        // hooked over 0x08000100..0x08000101.
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::wfi_hook), this,
                          addr, addr + size - 1),
              "WFI hook");
    }
    for (const auto& [addr, insn] : checked) {
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::usage_hook), this,
                          addr, addr + insn.size - 1),
              "usage check hook");
    }
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::sram_code_hook), this,
                      kSramBase, kSramBase + kSramSize - 1),
          "SRAM code hook");
    for (const std::uint32_t addr : exclusive_loads) {
        // Thumb-2 exclusive loads are 4 bytes long, so the inclusive end is addr + 3.
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::ldrex_hook), this,
                          addr, addr + 3),
              "exclusive load hook");
    }
}

// The engine closes in the body, before the members are destroyed, so its mappings never outlive
// the flash and SRAM vectors.
Core::Impl::~Impl() {
    uc_context_free(monitor_context);
    if (uc != nullptr) {
        uc_close(uc);
    }
}

Core::Core(Machine& machine, const ElfImage& image)
    : impl_(std::make_unique<Impl>(machine, image)) {}
Core::~Core() = default;

void Core::reset() {
    impl_->reset();
}
CoreStop Core::run_until(sim::Nanos until, std::optional<sim::Nanos> pause_at) {
    // Without a pause time the pause falls on `until` itself, so no earlier stop is requested.
    return impl_->run_until(until, pause_at.value_or(until));
}
sim::Nanos Core::now() const {
    return impl_->now();
}
std::uint64_t Core::cycles() const {
    return impl_->cycles;
}
std::uint64_t Core::instructions_executed() const {
    return impl_->executed;
}
const std::vector<std::string>& Core::faults() const {
    return impl_->fault_log;
}
std::string Core::describe(std::uint32_t address) const {
    return impl_->describe(address);
}
std::uint32_t Core::reg(int uc_reg) const {
    return impl_->reg(uc_reg);
}
std::uint32_t Core::pc() const {
    return impl_->pc_next;
}

void Core::set_pc(std::uint32_t address) {
    // Elsewhere than the paused instruction, the rest of its block does not run, and a
    // WFI the core sleeps in is over.
    if ((address & ~1u) != impl_->pc_next) {
        // Bit 0 is ignored in the comparison: with pc_next at 0x08000100, setting 0x08000101 keeps
        // the resume state and the sleep.
        impl_->pausing.resume = false;
        impl_->counted = {};
        impl_->sleeping = false;
    }
    impl_->pc_next = address & ~1u;
}

void Core::set_reg(int uc_reg, std::uint32_t value) {
    impl_->set_reg(uc_reg, value);
}

int Core::current_exception() const {
    return impl_->current_exception();
}

StackReport Core::stack() const {
    StackReport r;
    r.top = impl_->stack_top;
    r.bottom = impl_->stack_bottom;
    // With a top outside SRAM or an empty range there is nothing to scan, and the report keeps a
    // high water of 0.
    if (r.top <= kSramBase || r.top > kSramBase + kSramSize || r.bottom >= r.top) {
        return r;
    }
    std::uint32_t lowest_used = r.top;
    // Scanning upwards finds the deepest changed byte first, so paint-valued data above it does
    // not matter. With top 0x20002000 and the first change at 0x20001C00, the high water is 0x400
    // bytes; with no change it is 0.
    for (std::uint32_t a = r.bottom; a < r.top; ++a) {
        if (impl_->sram[a - kSramBase] != kStackPaint) {
            lowest_used = a;
            break;
        }
    }
    r.high_water_bytes = r.top - lowest_used;
    // True as soon as the lowest byte has changed, whatever the bytes above it hold.
    r.reached_bottom = lowest_used == r.bottom;
    return r;
}

void Core::on_block_at(std::uint32_t address, std::function<void(std::uint64_t)> fn) {
    const std::uint32_t a = address & ~1u;
    // Watches are keyed by the main flash address: 0x00000101 loses its Thumb bit and becomes
    // 0x08000100. Several callbacks may share one address.
    impl_->block_watch[a < kFlashSize ? a + kFlashBase : a].push_back(std::move(fn));
}

// enter_exception calls these in registration order once the frame is stacked and the exception is
// active, so the cycle count already includes the entry cost. An entry that fails in stacking or
// vector fetch is not reported.
void Core::on_exception_entry(std::function<void(int, std::uint64_t)> fn) {
    impl_->entry_watch.push_back(std::move(fn));
}

}  // namespace emu
