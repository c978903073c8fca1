// Idle-loop detection: a loop that touches no peripheral, takes no exception and comes back
// to the same address, registers and live memory repeats unchanged until something outside
// the core happens, so it is jumped over to just before the next deadline (or reported as a
// halt when nothing can ever preempt it). Busy code is probed less often each time.

#include <algorithm>
#include <cstring>

#include "runners/emu/core_impl.h"

namespace emu {

void Core::Impl::idle_probe(std::uint32_t addr) {
    if (!cand_valid) {
        if (cycles >= next_probe) {
            record_candidate(addr);
        }
        return;
    }
    if (mmio_seq != cand_mmio || exc_seq != cand_exc) {
        if (exc_seq != cand_exc) {
            idle_backoff = kIdleProbeDelay;
        }
        cand_valid = false;
        next_probe = cycles + kIdleProbeDelay;
        return;
    }
    if (addr != cand_addr) {
        if (cycles - cand_cycles > kIdleMaxPeriod) {
            idle_failed();
        }
        return;
    }
    if (read_state() != cand_regs) {
        idle_failed();
        return;
    }
    const LiveMemory live = live_memory(cand_regs[kSpIndex]);
    if (!cand_ram_valid) {
        // Registers repeat; now see whether memory does too, over one more period.
        cand_ram_size = 0;
        for (const auto& [lo, hi] : live.ranges) {
            std::memcpy(cand_ram.data() + cand_ram_size, sram.data() + lo, hi - lo);
            cand_ram_size += hi - lo;
        }
        cand_ram_valid = true;
        cand_cycles = cycles;
        cand_time = now();
        return;
    }
    std::size_t at = 0;
    for (const auto& [lo, hi] : live.ranges) {
        if (std::memcmp(sram.data() + lo, cand_ram.data() + at, hi - lo) != 0) {
            idle_failed();
            return;
        }
        at += hi - lo;
    }
    // Same place, same registers, same memory, no peripheral touched and no exception
    // taken: the loop repeats unchanged until something outside the core happens.
    idle_backoff = kIdleProbeDelay;
    const std::uint64_t period = cycles - cand_cycles;
    if (cannot_run_again()) {
        stop = CoreStop{CoreStop::Kind::Halted, halt_reason(addr, false), cand_time};
        cause = Cause::Stop;
        stop_pc = addr;
        uc_emu_stop(uc);
        return;
    }
    if (period > 0 && deadline_cycles > cycles + period) {
        const std::uint64_t k = (deadline_cycles - cycles - 1) / period;
        cycles += k * period;
    }
    cand_valid = false;
    next_probe = cycles;
}

// What a loop that comes back to the same registers can depend on in SRAM: the image's
// static data and the live stack, from SP up. Memory below SP belongs to whatever
// interrupt comes next (procedure call standard), so no code carries a value there from
// one pass to the next; the images have no heap. Comparing these instead of all 64 KiB
// keeps the probe at a few hundred bytes for the firmware. Offsets into SRAM.
Core::Impl::LiveMemory Core::Impl::live_memory(std::uint32_t sp) const {
    LiveMemory live;
    live.ranges[0] = {static_lo, static_hi};
    const std::uint32_t top = std::min<std::uint32_t>(stack_top - kSramBase, kSramSize);
    std::uint32_t lo = sp >= kSramBase ? std::min(sp - kSramBase, top) : 0;
    // The stack may reach into the static range only on an overflow; never count a
    // byte twice.
    if (lo < static_hi && top > static_lo) {
        lo = std::max(lo, static_hi);
    }
    live.ranges[1] = {std::min(lo, top), top};
    return live;
}

// Busy code that is not idle: look again later, less often each time, so the probe
// costs little in real computation.
void Core::Impl::idle_failed() {
    cand_valid = false;
    idle_backoff = std::min<std::uint64_t>(idle_backoff * 2, kIdleMaxBackoff);
    next_probe = cycles + idle_backoff;
}

RegState Core::Impl::read_state() const {
    RegState v{};
    std::array<void*, kStateRegs.size()> ptrs{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        ptrs[i] = &v[i];
    }
    uc_reg_read_batch(uc, const_cast<int*>(kStateRegs.data()), ptrs.data(),
                      static_cast<int>(v.size()));
    return v;
}

void Core::Impl::record_candidate(std::uint32_t addr) {
    cand_valid = true;
    cand_ram_valid = false;
    cand_addr = addr;
    cand_cycles = cycles;
    cand_mmio = mmio_seq;
    cand_exc = exc_seq;
    cand_regs = read_state();
}

void Core::set_idle_skipping(bool on) {
    impl_->idle_enabled = on;
    impl_->cand_valid = false;
    impl_->tick_skip_reset();
}

}  // namespace emu
