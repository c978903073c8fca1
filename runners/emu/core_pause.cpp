// Pausing: the core stops before any chosen instruction (the debug probe's break points,
// steps and slices, pause_every) and goes on from there as if it had never stopped.
//
// What a stop must keep that the PC does not say:
// - The IT state. Unicorn keeps it in the xPSR it reports wherever it stops by itself (a
//   block's start, an exit address, an exception) and takes it back from the xPSR on the
//   next start, but a stop requested from a code hook inside an IT block is not honoured
//   before the block's end (and hooks are not called for the instructions whose condition
//   fails). So a pause is only ever requested where Unicorn stops exactly: before a block
//   runs (from the block hook), before an instruction outside an IT block (from the code
//   hook), or, for an instruction inside an IT block, at an exit address: the core stops at
//   the start of the block and runs on with that instruction as the run's end.
// - The run loop's own state: a pause is not a place where the core takes exceptions or
//   looks at the time. Those happen at block boundaries; the rest of a block the pause cut
//   runs next, counted and admitted once (the block hook's checks, the tick record and the
//   idle probe saw the whole block at its start), so the boundaries, the exceptions taken
//   at them, the cycle count and every result are those of the uncut run.
// - The exclusive monitor, which Unicorn keeps across a stop by itself; exception entry
//   and return clear it (below).
//
// The per-instruction hook exists only while something may pause; the block hook then
// also decodes each block to find the pause's place in it.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "runners/emu/core_impl.h"

namespace emu {
namespace {

// Unicorn 2 keeps the exclusive monitor in the CPU state uc_context_save copies: the marked
// address as a 64-bit word (all ones when clear), then the value LDREX read. Its place in a
// saved context is found once per process by LDREX on two addresses in a scratch engine,
// and checked: cleared there, a STREX must fail.
constexpr std::uint64_t kMonitorClear = ~std::uint64_t{0};

std::size_t monitor_offset_in_context() {
    constexpr std::uint32_t kCode = 0x2000'0000;
    constexpr std::uint32_t kFirst = kCode + 0x100;
    constexpr std::uint32_t kSecond = kCode + 0x200;
    constexpr std::uint32_t kFirstValue = 0x1122'3344;
    constexpr std::uint32_t kSecondValue = 0x5566'7788;
    // ldrex r0, [r1]; strex r2, r3, [r1]
    constexpr std::array<std::uint16_t, 4> kProgram = {0xE851, 0x0F00, 0xE841, 0x3200};
    constexpr std::uint32_t kAfterLdrex = kCode + 4;
    constexpr std::uint32_t kAfterStrex = kCode + 8;

    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
          "open a scratch engine");
    struct Engine {
        uc_engine* uc;
        uc_context* a = nullptr;
        uc_context* b = nullptr;
        ~Engine() {
            uc_context_free(a);
            uc_context_free(b);
            uc_close(uc);
        }
    } e{uc};
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
    check(uc_mem_map(uc, kCode, 0x1000, UC_PROT_ALL), "map scratch memory");
    check(uc_mem_write(uc, kCode, kProgram.data(), sizeof kProgram), "write probe code");
    check(uc_mem_write(uc, kFirst, &kFirstValue, 4), "write probe data");
    check(uc_mem_write(uc, kSecond, &kSecondValue, 4), "write probe data");
    check(uc_context_alloc(uc, &e.a), "allocate a context");
    check(uc_context_alloc(uc, &e.b), "allocate a context");
    const auto ldrex_at = [&](std::uint32_t address, uc_context* into) {
        check(uc_reg_write(uc, UC_ARM_REG_R1, &address), "set r1");
        check(uc_emu_start(uc, kCode | 1u, kAfterLdrex, 0, 0), "run LDREX");
        check(uc_context_save(uc, into), "save context");
    };
    ldrex_at(kFirst, e.a);
    ldrex_at(kSecond, e.b);
    const std::size_t size = uc_context_size(uc);
    const auto* a = reinterpret_cast<const unsigned char*>(e.a);
    const auto* b = reinterpret_cast<const unsigned char*>(e.b);
    const auto holds = [](const unsigned char* p, std::uint64_t v) {
        return std::memcmp(p, &v, sizeof v) == 0;
    };
    std::optional<std::size_t> found;
    for (std::size_t at = 0; at + 16 <= size; at += 8) {
        if (holds(a + at, kFirst) && holds(b + at, kSecond) && holds(a + at + 8, kFirstValue) &&
            holds(b + at + 8, kSecondValue)) {
            if (found) {
                found.reset();
                break;
            }
            found = at;
        }
    }
    if (found) {
        // Monitor set on kSecond: cleared in the context, the STREX must fail (r2 = 1).
        std::memcpy(reinterpret_cast<unsigned char*>(e.b) + *found, &kMonitorClear,
                    sizeof kMonitorClear);
        check(uc_context_restore(uc, e.b), "restore context");
        check(uc_emu_start(uc, kAfterLdrex | 1u, kAfterStrex, 0, 0), "run STREX");
        std::uint32_t status = 0;
        uc_reg_read(uc, UC_ARM_REG_R2, &status);
        if (status != 1) {
            found.reset();
        }
    }
    if (!found) {
        throw std::runtime_error(
            "emulator: cannot find the exclusive monitor in this Unicorn's CPU context");
    }
    return *found;
}

}  // namespace

std::uint16_t Core::Impl::halfword(std::uint32_t addr) const {
    std::uint16_t hw = 0;
    const std::uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
    if (off + 2 <= kFlashSize && (addr < kFlashSize || addr >= kFlashBase)) {
        std::memcpy(&hw, flash.data() + off, 2);
    } else {
        uc_mem_read(uc, addr, &hw, 2);
    }
    return hw;
}

bool Core::Impl::debugger_wants(std::uint64_t index, std::uint32_t addr) const {
    if (!debug.armed) {
        return false;
    }
    // The request's first instruction always runs; any other ends a step (the one
    // instruction ran, or an exception came first and this is its handler's first).
    if (index == debug.start_index && addr == debug.start_pc) {
        return false;
    }
    return debug.single_step || index >= debug.start_index + debug.budget ||
           debug.breakpoints.contains(canonical(addr));
}

bool Core::Impl::pause_wanted(std::uint64_t index, std::uint32_t addr) const {
    return (pausing.every != 0 && index >= pausing.next) || debugger_wants(index, addr);
}

void Core::Impl::plan_pause(std::uint32_t addr, std::uint32_t end, std::uint16_t n) {
    pausing.at.reset();
    std::uint64_t index = executed - n;
    // Without break points the instruction counts alone say whether to look closer.
    constexpr std::uint64_t kNever = ~std::uint64_t{0};
    std::uint64_t earliest = pausing.every != 0 ? pausing.next : kNever;
    if (debug.armed) {
        if (!debug.breakpoints.empty()) {
            earliest = 0;
        }
        earliest = std::min(
            earliest, debug.single_step ? debug.start_index : debug.start_index + debug.budget);
    }
    if (earliest >= index + n) {
        return;
    }
    std::uint8_t it = it_of_xpsr(reg(UC_ARM_REG_XPSR));
    for (std::uint32_t a = addr; a < end; ++index) {
        const std::uint16_t hw = halfword(a);
        if (pause_wanted(index, a)) {
            if (a != addr && it == 0) {
                pausing.at = a;  // the code hook stops there
                return;
            }
            // Before the block runs; for an instruction inside an IT block the next run
            // ends there.
            if (a != addr) {
                pausing.exit = a;
            }
            uncount_from(addr);
            pausing.hit = true;
            stop_pc = addr;
            uc_emu_stop(uc);
            return;
        }
        it = it_after(it, hw);
        a += is_wide_thumb(hw) ? 4 : 2;
    }
}

void Core::Impl::pause_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    if (self->pausing.at == a && !self->speculating()) {
        self->pausing.at.reset();
        self->pausing.hit = true;
        uc_emu_stop(self->uc);
    }
}

void Core::Impl::uncount_from(std::uint32_t pc) {
    if (pc < counted.addr || pc >= counted.end) {
        return;
    }
    const std::uint16_t rest = count_insns(pc, counted.end);
    cycles -= rest;
    executed -= rest;
    counted.end = pc;
}

bool Core::Impl::pause_reached(std::uint32_t pc) {
    uncount_from(pc);
    pausing.resume = true;
    ++pausing.taken;
    const std::uint64_t index = executed;
    if (pausing.every != 0 && index >= pausing.next) {
        pausing.next = index + pause_step();
    }
    return debugger_wants(index, pc);
}

std::uint64_t Core::Impl::pause_step() {
    if (pausing.seed == 0) {
        return pausing.every;
    }
    // splitmix64: a well-mixed sequence from any seed, the same on every host
    std::uint64_t z = (pausing.random += 0x9E37'79B9'7F4A'7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    return 1 + (z ^ (z >> 31)) % pausing.every;
}

void Core::Impl::update_pause_hook() {
    const bool want = debug.enabled || pausing.every != 0;
    if (want == pausing.hook.has_value()) {
        return;
    }
    if (want) {
        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::pause_hook), this, 1,
                          0),
              "pause hook");
        pausing.hook = h;
    } else {
        check(uc_hook_del(uc, *pausing.hook), "remove pause hook");
        pausing.hook.reset();
        pausing.at.reset();
    }
    // Blocks translated before the change would still call the hook, or not call it.
    check(uc_ctl_remove_cache(uc, 0, 0xFFFF'FFFFull), "flush translations");
}

void Core::Impl::clear_exclusive_monitor() {
    if (!monitor_open) {
        return;
    }
    static const std::size_t offset = monitor_offset_in_context();
    check(uc_context_save(uc, monitor_context), "save context");
    std::memcpy(reinterpret_cast<unsigned char*>(monitor_context) + offset, &kMonitorClear,
                sizeof kMonitorClear);
    check(uc_context_restore(uc, monitor_context), "restore context");
    monitor_open = false;
}

void Core::Impl::ldrex_hook(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
    static_cast<Impl*>(user)->monitor_open = true;
}

void Core::pause_every(std::uint32_t k, std::uint64_t seed) {
    impl_->pausing.every = k;
    impl_->pausing.seed = seed;
    impl_->pausing.random = seed;
    impl_->pausing.next = impl_->executed + (k != 0 ? impl_->pause_step() : 0);
    impl_->update_pause_hook();
}

std::uint64_t Core::pauses() const {
    return impl_->pausing.taken;
}

void Core::enable_debugging() {
    impl_->debug.enabled = true;
    impl_->update_pause_hook();
}

void Core::disable_debugging() {
    impl_->debug = {};
    impl_->update_pause_hook();
}

void Core::insert_breakpoint(std::uint32_t address) {
    impl_->debug.breakpoints.insert(Impl::canonical(address & ~1u));
}

bool Core::remove_breakpoint(std::uint32_t address) {
    return impl_->debug.breakpoints.erase(Impl::canonical(address & ~1u)) != 0;
}

CoreStop Core::debug_run(sim::Nanos until, std::uint32_t max_instructions, bool single_step) {
    if (!impl_->debug.enabled) {
        throw std::logic_error("emulator: debug_run without enable_debugging");
    }
    auto& d = impl_->debug;
    d.armed = true;
    d.single_step = single_step;
    d.start_index = impl_->executed;
    d.start_pc = impl_->pc_next;
    d.budget = std::max<std::uint32_t>(max_instructions, 1);
    const CoreStop stop = impl_->run_until(until, until);
    d.armed = false;
    return stop;
}

}  // namespace emu
