// The exception model Unicorn lacks, around the NVIC model that decides it: the core's
// masks mirrored into the model, stacking the 8-word frame and vectoring (entry,
// tail-chain), EXC_RETURN checks and unstacking, synchronous faults with their CFSR/HFSR
// status, escalation and lockup as the model decides them, and the text of a halt.

#include "runners/emu/core_impl.h"

namespace emu {

void Core::Impl::sync_masks() {
    if (mask_write) {
        if (mask_write->sysm == CheckedInsn::kCps) {
            const auto cps = static_cast<std::uint8_t>(mask_write->value);
            nvic.change_processor_state((cps & CheckedInsn::kCpsDisable) != 0,
                                        (cps & CheckedInsn::kCpsI) != 0,
                                        (cps & CheckedInsn::kCpsF) != 0);
        } else {
            nvic.write_special(mask_write->sysm, mask_write->value);
        }
        mask_write.reset();
        write_masks();
        return;
    }
    const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI);
    nvic.set_masks({(reg(UC_ARM_REG_PRIMASK) & 1u) != 0, static_cast<std::uint8_t>(basepri),
                    (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0});
    if (basepri != nvic.masks().basepri) {
        set_reg(UC_ARM_REG_BASEPRI, nvic.masks().basepri);
    }
}

void Core::Impl::write_masks() {
    const Nvic::Masks& k = nvic.masks();
    set_reg(UC_ARM_REG_PRIMASK, k.primask ? 1u : 0u);
    set_reg(UC_ARM_REG_BASEPRI, k.basepri);
    set_reg(UC_ARM_REG_FAULTMASK, k.faultmask ? 1u : 0u);
}

bool Core::Impl::mask_write_lets_in() {
    if (!mask_write || speculating()) {
        return false;
    }
    sync_masks();
    return nvic.exception_to_take().has_value();
}

// Nothing configurable (priority 0 and below) can ever preempt the running code again.
bool Core::Impl::cannot_run_again() const {
    return execution_priority() <= 0;
}

// Wake-up condition of WFI: an exception that would preempt if PRIMASK were clear.
bool Core::Impl::wake_pending() {
    return nvic.wakes_from_wfi();
}

std::uint32_t Core::Impl::vector_table_base() {
    const std::uint32_t vtor = m.read(Nvic::VTOR, 4);
    if (m.take_bus_error()) {
        return 0;  // no VTOR model: the table stays at the start of the boot alias
    }
    return vtor & ~0x7Fu;
}

// Pushes the 8-word frame and branches to the handler. False on a stacking error.
// Costs the entry cycles, or the tail-chain cycles straight after a return.
std::optional<std::uint32_t> Core::Impl::push_frame(std::uint32_t return_pc) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    // Unicorn's xPSR holds the IT state wherever the core stops, so an exception taken
    // inside an IT block stacks it and the return resumes the block (architecture manual
    // B1.5.6: the stacked xPSR holds ICI/IT); the handler starts outside any IT block.
    std::uint32_t xpsr = reg(UC_ARM_REG_XPSR) & ~(kXpsrIpsrMask | kXpsrStackAligned);
    xpsr |= static_cast<std::uint32_t>(current_exception()) & kXpsrIpsrMask;
    if (sp & 4u) {
        xpsr |= kXpsrStackAligned;  // (architecture manual: 8-byte aligned frames, CCR.STKALIGN)
    }
    const std::uint32_t frame = (sp - kFrameBytes) & ~7u;
    const std::array<std::uint32_t, 8> words = {
        reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
        reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), return_pc & ~1u,    xpsr};
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!mem_write32(frame + 4 * static_cast<std::uint32_t>(i), words[i])) {
            return std::nullopt;
        }
    }
    set_reg(UC_ARM_REG_SP, frame);
    set_reg(UC_ARM_REG_LR, current_exception() == 0 ? kExcReturnThreadMsp : kExcReturnHandler);
    set_reg(UC_ARM_REG_XPSR, (xpsr & kXpsrFlagsMask) | kXpsrThumb);
    clear_exclusive_monitor();  // (architecture manual B1.5.6: ClearExclusiveLocal)
    return frame;
}

std::optional<std::uint32_t> Core::Impl::pop_frame() {
    const std::uint32_t frame = reg(UC_ARM_REG_SP);
    std::array<std::uint32_t, 8> w{};
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!mem_read32(frame + 4 * static_cast<std::uint32_t>(i), w[i])) {
            return std::nullopt;
        }
    }
    set_reg(UC_ARM_REG_R0, w[0]);
    set_reg(UC_ARM_REG_R1, w[1]);
    set_reg(UC_ARM_REG_R2, w[2]);
    set_reg(UC_ARM_REG_R3, w[3]);
    set_reg(UC_ARM_REG_R12, w[4]);
    set_reg(UC_ARM_REG_LR, w[5]);
    const std::uint32_t sp = frame + kFrameBytes + ((w[7] & kXpsrStackAligned) ? 4u : 0u);
    set_reg(UC_ARM_REG_SP, sp);
    // The stacked IT state comes back with the flags (architecture manual B1.5.8).
    set_reg(UC_ARM_REG_XPSR, (w[7] & ~(kXpsrIpsrMask | kXpsrStackAligned)) | kXpsrThumb);
    clear_exclusive_monitor();
    return w[6] & ~1u;
}

bool Core::Impl::enter_exception(int exc, std::uint32_t return_pc) {
    if (exc != sim::exc::kSysTick) {
        waits_until.reset();  // a handler other than the tick's may do anything
    }
    cycles += returning ? sim::exc::kTailChainCycles : sim::exc::kEntryCycles;
    returning = false;
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (reg(UC_ARM_REG_CONTROL) & 2u) {
        stop = CoreStop{CoreStop::Kind::Crashed,
                        "thread mode on the process stack (PSP) is not emulated", now()};
        return false;
    }
    std::uint32_t vector = 0;
    const std::uint32_t vaddr = vector_table_base() + 4 * static_cast<std::uint32_t>(exc);
    if (!push_frame(return_pc)) {
        stop = CoreStop{CoreStop::Kind::Crashed,
                        std::string("stacking error entering ") + sim::exc::name(exc) +
                            " (exception " + std::to_string(exc) + "): SP " + hex(sp) +
                            " outside SRAM (stack overflow?) at " + describe(return_pc),
                        now()};
        return false;
    }
    if (!mem_read32(vaddr, vector)) {
        stop = CoreStop{
            CoreStop::Kind::Crashed,
            "vector fetch for exception " + std::to_string(exc) + " at " + hex(vaddr) + " failed",
            now()};
        return false;
    }
    nvic.enter(exc);
    ++exc_seq;
    masked_wfi.reset();
    pc_next = vector & ~1u;
    for (auto& fn : entry_watch) {
        fn(exc, cycles);
    }
    if ((vector & 1u) == 0) {
        raise_fault(FaultKind::Usage,
                    "invalid state: vector of exception " + std::to_string(exc) + " (" +
                        hex(vector) + ") lacks the Thumb bit",
                    vector, Nvic::CFSR_INVSTATE.mask());
    }
    return true;
}

void Core::Impl::return_from_exception(std::uint32_t exc_return) {
    const bool to_thread = exc_return == kExcReturnThreadMsp;
    const bool to_handler = exc_return == kExcReturnHandler;
    const std::size_t nested = nvic.active_count();
    if (nested == 0 || exc_return == kExcReturnThreadPsp || (!to_thread && !to_handler) ||
        (to_thread && nested != 1) || (to_handler && nested < 2)) {
        // (architecture manual: an EXC_RETURN that does not match the active state is an
        // INVPC UsageFault; in thread mode 0xFFFFFFxx is an execute-never address.)
        if (nested == 0) {
            raise_fault(FaultKind::MemManage,
                        "instruction fetch from execute-never address " + hex(exc_return),
                        exc_return, Nvic::CFSR_IACCVIOL.mask());
        } else {
            raise_fault(FaultKind::Usage,
                        "invalid EXC_RETURN " + hex(exc_return) + " returning from " +
                            function_name(pc_before_return),
                        exc_return, Nvic::CFSR_INVPC.mask());
        }
        return;
    }
    const int exc = current_exception();
    nvic.exit(exc);  // clears FAULTMASK unless NMI returns
    write_masks();
    ++exc_seq;
    const std::uint32_t frame = reg(UC_ARM_REG_SP);
    const auto resume = pop_frame();
    if (!resume) {
        stop = CoreStop{CoreStop::Kind::Crashed,
                        "unstacking error returning from exception " + std::to_string(exc) +
                            ": SP " + hex(frame),
                        now()};
        return;
    }
    pc_next = *resume;
    returning = true;
}

// Takes a synchronous fault: `status` holds its CFSR bits (HFSR bits for a hard fault),
// recorded in the SCB for the handler together with `address` where the status says
// the address is valid. The NVIC model decides where it goes (escalation, lockup).
void Core::Impl::raise_fault(FaultKind kind, const std::string& text, std::uint32_t return_pc,
                             std::uint32_t status, std::uint32_t address) {
    undo_aborted_access();
    sync_masks();
    int fault = sim::exc::kHardFault;
    const char* kind_name = "hard fault";
    switch (kind) {
        case FaultKind::MemManage:
            fault = sim::exc::kMemManage, kind_name = "memory management fault";
            break;
        case FaultKind::Bus:
            fault = sim::exc::kBusFault, kind_name = "bus fault";
            break;
        case FaultKind::Usage:
            fault = sim::exc::kUsageFault, kind_name = "usage fault";
            break;
        case FaultKind::Hard:
            break;
    }
    const auto target = nvic.fault_target(fault);
    if (fault == sim::exc::kHardFault) {
        nvic.record_fault(0, status, 0);
    } else {
        const bool escalated = !target || target->escalated;
        nvic.record_fault(status, escalated ? Nvic::HFSR_FORCED.mask() : 0, address);
    }
    const std::string line = std::string(kind_name) + ": " + text + " in " + describe(return_pc);
    fault_log.push_back(line);
    if (!target) {
        stop = CoreStop{CoreStop::Kind::Crashed,
                        "lockup: " + line + " while in " + sim::exc::name(current_exception()) +
                            (nvic.masks().faultmask ? " with FAULTMASK set" : ""),
                        now()};
        return;
    }
    nvic.set_pending(target->exception);
    enter_exception(target->exception, return_pc);
}

void Core::Impl::set_fault(FaultKind kind, std::string text, std::uint32_t status,
                           std::uint32_t address) {
    cause = Cause::Fault;
    pending_fault_kind = kind;
    pending_fault_text = std::move(text);
    pending_fault_status = status;
    pending_fault_address = address;
}

std::string Core::Impl::halt_reason(std::uint32_t pc, bool waiting) const {
    const std::string where = function_name(pc);
    std::string why;
    if (nvic.masks().faultmask) {
        why = "FAULTMASK set";
    } else if (nvic.masks().primask) {
        why = "interrupts masked";
    } else {
        why = std::string("no interrupt can preempt ") + sim::exc::name(current_exception()) +
              " (exception " + std::to_string(current_exception()) + ")";
    }
    std::string r = "halted in " + where + ": " + (waiting ? "waiting for interrupts" : "looping") +
                    " with " + why;
    if (!fault_log.empty() && current_exception() >= sim::exc::kNmi &&
        current_exception() <= sim::exc::kUsageFault) {
        r += " after " + fault_log.back();
    }
    return r;
}

}  // namespace emu
