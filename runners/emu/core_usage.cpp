// UsageFaults Unicorn does not raise (unaligned LDM/STM/LDRD/STRD, division by zero with
// CCR.DIV_0_TRP, any unaligned access with CCR.UNALIGN_TRP) and the core exceptions Unicorn
// reports through its interrupt hook (undefined instruction, SVC, exception return, aborts),
// turned into the fault the part would take.

#include "runners/emu/core_impl.h"

namespace emu {

int Core::Impl::uc_register(unsigned n) {
    switch (n) {
        case 13:
            return UC_ARM_REG_SP;
        case 14:
            return UC_ARM_REG_LR;
        case 15:
            return UC_ARM_REG_PC;
        default:
            return UC_ARM_REG_R0 + static_cast<int>(n);
    }
}

// Runs before a UsageFault candidate: a fault stops the core with the instruction not
// executed, and its address as the stacked PC.
void Core::Impl::usage_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    const auto it = self->checked.find(a);
    if (it == self->checked.end()) {
        return;
    }
    const CheckedInsn& insn = it->second;
    const std::uint32_t v = self->reg(uc_register(insn.reg));
    switch (insn.kind) {
        case CheckedInsn::Kind::Multiple:
        case CheckedInsn::Kind::Dual:
            if ((v & 3u) == 0) {
                return;
            }
            self->set_fault(FaultKind::Usage,
                            std::string("unaligned ") +
                                (insn.kind == CheckedInsn::Kind::Dual ? "LDRD/STRD" : "LDM/STM") +
                                " at " + hex(v),
                            Nvic::CFSR_UNALIGNED.mask());
            break;
        case CheckedInsn::Kind::Divide:
            if (v != 0 || !Nvic::CCR_DIV_0_TRP.get(self->ccr)) {
                return;  // (architecture: without the trap a division by zero gives 0)
            }
            self->set_fault(FaultKind::Usage, "division by zero", Nvic::CFSR_DIVBYZERO.mask());
            break;
        case CheckedInsn::Kind::None:
            return;
    }
    self->stop_pc = a;
    uc_emu_stop(self->uc);
}

// While CCR.UNALIGN_TRP is set: every halfword or word access must be aligned. The
// access has been issued when the hook runs, so this fault is reported like a bus
// error, at the end of the block.
void Core::Impl::unaligned_access_hook(uc_engine*, uc_mem_type type, std::uint64_t address,
                                       int size, std::int64_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (size <= 1 || address % static_cast<unsigned>(size) == 0 || self->cause == Cause::Fault) {
        return;
    }
    self->set_fault(FaultKind::Usage,
                    "unaligned " + std::to_string(size) + "-byte " +
                        (type == UC_MEM_WRITE ? "write to " : "read of ") +
                        hex(static_cast<std::uint32_t>(address)),
                    Nvic::CFSR_UNALIGNED.mask());
    uc_emu_stop(self->uc);
}

// Brings the alignment check in line with CCR, between blocks. Unicorn calls memory
// hooks from its access helpers, so a new one also covers code translated before it
// (tested); no translation needs dropping.
void Core::Impl::apply_unaligned_trap() {
    const bool want = Nvic::CCR_UNALIGN_TRP.get(ccr) != 0;
    if (want == unaligned_hook.has_value()) {
        return;
    }
    if (want) {
        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(&Impl::unaligned_access_hook), this, 1, 0),
              "alignment hook");
        unaligned_hook = h;
    } else {
        uc_hook_del(uc, *unaligned_hook);
        unaligned_hook.reset();
    }
}

void Core::Impl::refresh_ccr() {
    ccr = m.read(Nvic::CCR, 4);
    if (m.take_bus_error()) {
        ccr = 0;  // a machine without CCR: no traps
    }
}

void Core::Impl::intr_hook(uc_engine*, std::uint32_t intno, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::uint32_t pc = self->reg(UC_ARM_REG_PC);
    switch (intno) {
        case kQemuExceptionExit:
            self->cause = Cause::ExcReturn;
            self->exc_return_value = pc | 1u;
            break;
        case kQemuSwi:
            self->cause = Cause::Svc;
            break;
        case kQemuUdef:
            self->set_fault(FaultKind::Usage, "undefined instruction",
                            Nvic::CFSR_UNDEFINSTR.mask());
            break;
        case kQemuNoCp:
            self->set_fault(FaultKind::Usage, "coprocessor instruction", Nvic::CFSR_NOCP.mask());
            break;
        case kQemuInvState:
            self->set_fault(FaultKind::Usage, "invalid state (ARM instruction set)",
                            Nvic::CFSR_INVSTATE.mask());
            break;
        case kQemuUnaligned:
            self->set_fault(FaultKind::Usage, "unaligned access", Nvic::CFSR_UNALIGNED.mask());
            break;
        case kQemuPrefetchAbort:
            self->set_fault(FaultKind::Bus, "bus error on instruction fetch",
                            Nvic::CFSR_IBUSERR.mask());
            break;
        case kQemuDataAbort:
            self->set_fault(FaultKind::Bus, "bus error", Nvic::CFSR_PRECISERR.mask());
            break;
        case kQemuBkpt:
            self->set_fault(FaultKind::Hard, "breakpoint without a debugger",
                            Nvic::HFSR_DEBUGEVT.mask());
            break;
        default:
            self->set_fault(FaultKind::Hard, "unexpected core exception " + std::to_string(intno),
                            Nvic::HFSR_FORCED.mask());
            break;
    }
    uc_emu_stop(self->uc);
}

}  // namespace emu
