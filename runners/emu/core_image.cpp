// The image in the core's memory: copies the ELF segments into flash, finds the
// instructions the core must see before they run (WFI, UsageFault candidates), resets the
// core (SRAM contents, stack paint, registers from the vector table) and names addresses
// after the image's functions for messages.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runners/emu/core_impl.h"

namespace emu {

void Core::Impl::load_image() {
    for (const auto& seg : image.segments()) {
        const std::uint64_t lo = seg.load_address;
        const std::uint64_t hi = lo + seg.bytes.size();
        if (lo >= kFlashBase && hi <= std::uint64_t{kFlashBase} + kFlashSize) {
            std::copy(seg.bytes.begin(), seg.bytes.end(), flash.begin() + (lo - kFlashBase));
        } else if (hi <= kFlashSize) {
            std::copy(seg.bytes.begin(), seg.bytes.end(), flash.begin() + lo);
        } else if (lo >= kSramBase && hi <= std::uint64_t{kSramBase} + kSramSize) {
            // Loaded into SRAM by the programmer/debugger; kept across resets here.
        } else {
            throw std::runtime_error("image segment at " + hex(seg.load_address) + " (" +
                                     std::to_string(seg.bytes.size()) +
                                     " bytes) lies outside flash and SRAM");
        }
        if (seg.executable) {
            scan_code(seg);
        }
    }
}

// Instructions the core must see before they run in flash (usage_checks.h) and the
// exclusive loads (LDREX T1 0xE85n; LDREXB, LDREXH 0xE8Dn with 0x0F4F, 0x0F5F in the
// second halfword's low bits); code in SRAM is decoded as it runs. A match inside a literal
// pool or in the second half of a wide instruction is never fetched as an instruction
// start, so a hook there never fires.
void Core::Impl::scan_code(const ElfSegment& seg) {
    if (seg.load_address >= kSramBase) {
        return;
    }
    for (std::size_t i = 0; i + 1 < seg.bytes.size(); i += 2) {
        const std::uint16_t hw = seg.bytes[i] | (seg.bytes[i + 1] << 8);
        const std::uint16_t hw2 =
            i + 3 < seg.bytes.size() ? seg.bytes[i + 2] | (seg.bytes[i + 3] << 8) : 0;
        const std::uint32_t addr = seg.load_address + static_cast<std::uint32_t>(i);
        if ((hw & 0xFFF0) == 0xE850 || ((hw & 0xFFF0) == 0xE8D0 && (hw2 & 0x0FEF) == 0x0F4F)) {
            for_each_alias(addr, [&](std::uint32_t a) { exclusive_loads.push_back(a); });
        }
        const CheckedInsn insn = decode_checked(hw, hw2);
        if (insn.kind == CheckedInsn::Kind::Wfi) {
            for_each_alias(addr, [&](std::uint32_t a) { wfi_sizes[a] = insn.size; });
        } else if (insn.kind != CheckedInsn::Kind::None) {
            for_each_alias(addr, [&](std::uint32_t a) { checked[a] = insn; });
        }
    }
}

std::optional<std::string> Core::Impl::stack_symbol_choice(std::uint32_t& bottom) const {
    for (const char* name : {"_sstack", "__stack_start__", "__StackLimit", "_stack_start",
                             "__stack_bottom", "_Min_Stack_Bottom"}) {
        if (auto v = image.symbol(name)) {
            bottom = *v;
            return std::string(name);
        }
    }
    for (const char* name : {"_ebss", "__bss_end__", "__bss_end", "_end", "end", "__end__"}) {
        if (auto v = image.symbol(name)) {
            bottom = *v;
            return std::string(name);
        }
    }
    return std::nullopt;
}

void Core::Impl::reset() {
    std::fill(sram.begin(), sram.end(), 0);
    for (const auto& seg : image.segments()) {
        const std::uint64_t lo = seg.load_address;
        if (lo >= kSramBase && lo + seg.bytes.size() <= std::uint64_t{kSramBase} + kSramSize) {
            std::copy(seg.bytes.begin(), seg.bytes.end(), sram.begin() + (lo - kSramBase));
        }
    }
    // (architecture manual B1.5.5: SP_main takes vector 0 with bits 1:0 as zero)
    const std::uint32_t sp = flash_word(0) & ~3u;
    const std::uint32_t pc = flash_word(4);
    find_static_data();
    stack_top = sp;
    stack_bottom = kSramBase;
    std::uint32_t bottom = 0;
    if (stack_symbol_choice(bottom) && bottom >= kSramBase && bottom < sp) {
        stack_bottom = bottom;
    }
    if (sp > kSramBase && sp <= kSramBase + kSramSize) {
        std::fill(sram.begin() + (stack_bottom - kSramBase), sram.begin() + (sp - kSramBase),
                  kStackPaint);
    }

    cycles = executed = base_cycles = 0;
    base_ns = m.scheduler().now();
    hclk = m.hclk_hz();
    nvic.reset_core();
    mask_write.reset();
    aborted_access.reset();
    returning = false;
    refresh_ccr();
    stop.reset();
    masked_wfi.reset();
    sleeping = false;
    cand_valid = false;
    tick_skip_reset();
    pausing.at.reset();
    pausing.exit.reset();
    pausing.hit = pausing.resume = pausing.continuing = false;
    pausing.random = pausing.seed;
    pausing.next = pausing.every != 0 ? pause_step() : 0;
    counted = {};
    clear_exclusive_monitor();
    next_probe = 0;
    fault_log.clear();

    const std::uint32_t zero = 0;
    const std::uint32_t lr = 0xFFFF'FFFF;  // reset value of LR (architecture manual)
    const std::uint32_t xpsr = kXpsrThumb;
    const std::uint32_t control = 0;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        uc_reg_write(uc, r, &zero);
    }
    uc_reg_write(uc, UC_ARM_REG_CONTROL, &control);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    write_masks();
    pc_next = pc & ~1u;
    if ((pc & 1u) == 0) {
        // Reset into ARM state is an INVSTATE UsageFault that escalates (lockup is
        // what the part does; report it plainly).
        stop = CoreStop{CoreStop::Kind::Crashed, "reset vector " + hex(pc) + " lacks the Thumb bit",
                        now()};
    }
}

std::uint32_t Core::Impl::flash_word(std::uint32_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, flash.data() + offset, 4);
    return v;
}

std::string Core::Impl::describe(std::uint32_t addr) const {
    std::uint32_t a = addr & ~1u;
    const ElfSymbol* f = image.function_at(a);
    if (f == nullptr && a < kFlashSize) {
        f = image.function_at(a + kFlashBase);
        a += kFlashBase;
    }
    if (f == nullptr) {
        return hex(addr);
    }
    const std::uint32_t off = a - f->value;
    if (off == 0) {
        return f->name;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%X", off);
    return f->name + buf;
}

std::string Core::Impl::function_name(std::uint32_t addr) const {
    std::uint32_t a = addr & ~1u;
    const ElfSymbol* f = image.function_at(a);
    if (f == nullptr && a < kFlashSize) {
        f = image.function_at(a + kFlashBase);
    }
    return f != nullptr ? f->name : hex(addr);
}

// The static data's extent in SRAM: every loaded or zeroed segment placed there.
void Core::Impl::find_static_data() {
    static_lo = kSramSize;
    static_hi = 0;
    for (const auto& seg : image.segments()) {
        const std::uint64_t lo = seg.virtual_address;
        const std::uint64_t hi = lo + seg.memory_size;
        if (seg.memory_size == 0 || lo < kSramBase || hi > std::uint64_t{kSramBase} + kSramSize) {
            continue;
        }
        static_lo = std::min(static_lo, static_cast<std::uint32_t>(lo - kSramBase));
        static_hi = std::max(static_hi, static_cast<std::uint32_t>(hi - kSramBase));
    }
    if (static_lo >= static_hi) {
        static_lo = static_hi = 0;
    }
}

}  // namespace emu
