// The run loop: takes pending exceptions, runs Unicorn until the next deadline, a fault, an
// exception return, SVC or WFI, and handles why it stopped. The block hook counts each
// basic block's instructions as cycles before it runs and stops the engine at block
// boundaries when an event is due or an access asked for a check. WFI sleeps the core to
// the next event that can wake it (a sleep the run's end cuts goes on in the next run), or
// reports a core that can never wake.

#include <algorithm>

#include "runners/emu/core_impl.h"

namespace emu {

CoreStop Core::Impl::run_until(Nanos t, Nanos pause) {
    until = t;
    pause_at = pause;
    std::uint64_t before = cycles;  // at the last start from a block boundary
    for (;;) {
        if (stop) {
            return *stop;
        }
        if (sleeping) {
            sleep_in_wfi();
            if (stop) {
                continue;
            }
            if (sleeping) {
                return CoreStop{CoreStop::Kind::TimeReached, "time reached", now()};
            }
        }
        // The rest of a block a pause cut runs on as if nothing had stopped it: no time
        // check, no exception, the run's state (causes, checks, deadline) kept.
        const bool resuming = std::exchange(pausing.resume, false);
        if (!resuming) {
            sync_time();
            if (now() >= until) {
                return CoreStop{CoreStop::Kind::TimeReached, "time reached", now()};
            }
            if (now() >= pause_at) {
                return CoreStop{CoreStop::Kind::Paused, "paused", now()};
            }
            sync_masks();
            if (auto exc = nvic.exception_to_take()) {
                if (*exc == sim::exc::kSysTick && current_exception() == 0 && !returning) {
                    tick_entry(pc_next);
                }
                enter_exception(*exc, pc_next);
                continue;
            }
            if (returning) {
                returning = false;
                cycles += sim::exc::kReturnCycles;
                continue;  // events due within the unstacking come before the next block
            }
            apply_unaligned_trap();
            compute_deadline();
            cause = Cause::None;
            check_requested = false;
            stop_guard_cycles = cycles;
            before = cycles;
            counted = {};
        }
        stop_pc.reset();
        pausing.hit = false;
        pausing.at.reset();
        pausing.continuing = resuming;
        pausing.run_exit = std::exchange(pausing.exit, std::nullopt);
        const uc_err err = uc_emu_start(uc, pc_next | 1u,
                                        pausing.run_exit ? *pausing.run_exit : kNeverAddress, 0, 0);
        pausing.continuing = false;
        const std::uint32_t pc = stop_pc ? *stop_pc : reg(UC_ARM_REG_PC);
        pc_next = pc;
        if (pausing.hit && pausing.exit) {
            // Stopped before the block to run on to a pause inside an IT block.
            pausing.resume = true;
            continue;
        }
        // A run to an exit address ends there, unless an exception or a WFI came first
        // (after an SVC the next instruction may be the exit).
        const bool at_exit =
            pausing.run_exit == pc && (cause == Cause::None || cause == Cause::Fault);
        if (err == UC_ERR_OK && (pausing.hit || at_exit)) {
            pausing.hit = false;
            // A WFI or a usage check at the paused instruction stopped the core too; they
            // look again when it runs.
            if ((cause == Cause::Wfi && wfi_pc == pc) ||
                (cause == Cause::Fault && stop_pc == pc &&
                 (checked.contains(pc) || pc >= kSramBase))) {
                cause = Cause::None;
            }
            if (pause_reached(pc)) {
                return CoreStop{CoreStop::Kind::Paused, "paused by the debugger", now()};
            }
            continue;
        }
        if (cause == Cause::Stop) {
            continue;
        }
        if (err != UC_ERR_OK || cause == Cause::Fault) {
            if (cause != Cause::Fault) {
                if (err == UC_ERR_INSN_INVALID && (reg(UC_ARM_REG_XPSR) & kXpsrThumb) == 0) {
                    // A branch to an even address cleared EPSR.T: the next instruction
                    // faults, with its address stacked (architecture manual A2.3.1).
                    set_fault(FaultKind::Usage, "invalid state (Thumb bit clear)",
                              Nvic::CFSR_INVSTATE.mask());
                } else if (err == UC_ERR_INSN_INVALID) {
                    set_fault(FaultKind::Usage, "undefined instruction",
                              Nvic::CFSR_UNDEFINSTR.mask());
                } else {
                    set_fault(FaultKind::Bus, uc_strerror(err), Nvic::CFSR_PRECISERR.mask());
                }
            }
            // Precise faults return to the faulting instruction; Unicorn reports the
            // start of its block.
            raise_fault(pending_fault_kind, pending_fault_text, pc, pending_fault_status,
                        pending_fault_address);
            cause = Cause::None;
            continue;
        }
        switch (cause) {
            case Cause::ExcReturn:
                pc_before_return = pc;
                return_from_exception(exc_return_value);
                break;
            case Cause::Svc: {
                const int svc_prio = nvic.group_priority(sim::exc::kSvCall);
                if (svc_prio >= execution_priority()) {
                    raise_fault(FaultKind::Hard, "SVC where SVCall cannot be taken", pc,
                                Nvic::HFSR_FORCED.mask());
                } else {
                    nvic.set_pending(sim::exc::kSvCall);
                }
                break;
            }
            case Cause::Wfi:
                handle_wfi();
                break;
            case Cause::None:
                if (cycles == before) {
                    stop = CoreStop{CoreStop::Kind::Crashed,
                                    "emulation stopped without progress at " + describe(pc), now()};
                }
                break;
            default:
                break;
        }
    }
}

void Core::Impl::handle_wfi() {
    const std::uint32_t pc = wfi_pc;
    // The WFI's block was counted whole; from where the core stopped on it has not run.
    // Unicorn stops before the WFI, or, for one inside an IT block, after the block (the
    // WFI then ran as Unicorn's own, and was counted).
    uncount_from(pc_next);
    if (pc_next == pc) {
        pc_next = pc + wfi_sizes[pc];
        cycles += 1;  // the WFI itself
        executed += 1;
    }
    const bool dead = cannot_run_again();
    if (dead && masked_wfi && masked_wfi->pc == pc && masked_wfi->mmio_seq == mmio_seq &&
        masked_wfi->exc_seq == exc_seq) {
        stop = CoreStop{CoreStop::Kind::Halted, halt_reason(pc, true), masked_wfi->time};
        return;
    }
    if (dead) {
        masked_wfi = WfiMark{pc, mmio_seq, exc_seq, now()};
    }
    sleeping = true;
    sleep_in_wfi();
}

// Sleeps until an exception could wake the core; a sleep that reaches the run's end goes
// on in the next run (a run cut there wakes no WFI early).
void Core::Impl::sleep_in_wfi() {
    const bool dead = cannot_run_again();
    sync_time();
    while (!wake_pending()) {
        auto next = m.scheduler().next_event_time();
        if (!next || *next >= until) {
            if (dead) {
                stop = CoreStop{CoreStop::Kind::Halted, halt_reason(wfi_pc, true),
                                masked_wfi ? masked_wfi->time : now()};
                return;
            }
            sleep_to(until);
            return;
        }
        sleep_to(*next);
    }
    sleeping = false;
}

void Core::Impl::wfi_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->cause = Cause::Wfi;
    self->wfi_pc = static_cast<std::uint32_t>(address);
    uc_emu_stop(self->uc);
}

std::uint16_t Core::Impl::block_insns(std::uint32_t addr, std::uint32_t size) {
    std::uint16_t* slot = nullptr;
    const std::uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
    if (off < kFlashSize && (addr < kFlashSize || addr >= kFlashBase)) {
        slot = &flash_block_insns[off / 2];
    } else {
        slot = &other_block_insns[addr];
        *slot = 0;            // code in RAM may change; count every time
        monitor_open = true;  // its exclusive loads are not known in advance
    }
    if (*slot == 0) {
        *slot = std::max<std::uint16_t>(count_insns(addr, addr + size), 1);
    }
    return *slot;
}

std::uint16_t Core::Impl::count_insns(std::uint32_t from, std::uint32_t end) const {
    std::uint16_t n = 0;
    for (std::uint32_t a = from; a < end; ++n) {
        std::uint16_t hw = 0;
        uc_mem_read(uc, a, &hw, 2);
        a += is_wide_thumb(hw) ? 4 : 2;
    }
    return n;
}

void Core::Impl::block_hook(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<Impl*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}

void Core::Impl::on_block(std::uint32_t addr, std::uint32_t size) {
    if (speculating()) {
        tick_block(addr);
        return;
    }
    if (pausing.continuing) {
        // The rest of a block a pause cut: admitted, recorded and probed at its start.
        // A run to an exit address ends its block early: counted as it is.
        pausing.continuing = false;
        const std::uint16_t n =
            pausing.run_exit ? count_insns(addr, addr + size) : block_insns(addr, size);
        cycles += n;
        executed += n;
        counted = {addr, addr + size};
        if (pausing_on()) {
            plan_pause(addr, addr + size, n);
        }
        return;
    }
    const std::uint16_t n = block_insns(addr, size);
    // A lowered mask lets a pending exception in before the next instruction.
    const bool must_stop = check_requested || cycles + n > deadline_cycles ||
                           cycles + n > pause_cycles || mask_write_lets_in();
    if (must_stop && cycles > stop_guard_cycles) {
        // A block stopped at its start is not executed; it is counted when it runs.
        if (cause != Cause::Fault) {
            cause = check_requested ? Cause::Check : Cause::Deadline;
        }
        // Unicorn does not write the PC back on chained blocks: the block's own address
        // is where execution resumes.
        stop_pc = addr;
        counted = {};
        uc_emu_stop(uc);
        return;
    }
    cycles += n;
    executed += n;
    counted = {addr, addr + size};
    tick_block(addr);
    if (!block_watch.empty()) {
        auto it = block_watch.find(addr >= kFlashBase ? addr : addr + kFlashBase);
        if (it != block_watch.end()) {
            const auto fns = it->second;  // observers may add watches
            for (const auto& fn : fns) {
                fn(cycles - n);
            }
        }
    }
    if (idle_enabled) {
        idle_probe(addr);
    }
    if (pausing_on() && cause != Cause::Stop) {
        plan_pause(addr, addr + size, n);
    }
}

}  // namespace emu
