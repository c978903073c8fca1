// Instructions checked before they run (usage_checks.h): the UsageFaults Unicorn does not
// raise (misaligned LDM/STM/LDRD/STRD/LDREX/STREX, division by zero with CCR.DIV_0_TRP),
// mask writes handed to the NVIC model, WFI; in flash by a hook on each one found in the
// image, in SRAM by decoding every instruction as it runs. The alignment trap
// (CCR.UNALIGN_TRP) on every load and store, and the core exceptions Unicorn reports
// through its interrupt hook (SVC, exception return, aborts), turned into what the part
// does. Every UsageFault is precise: the instruction has no effect and its address is the
// stacked PC.

#include <cstring>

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

void Core::Impl::usage_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    if (const auto it = self->checked.find(a); it != self->checked.end()) {
        self->check_insn(a, it->second);
    }
}

// Code in SRAM may have been copied or written there at any time: decoded as it runs.
void Core::Impl::sram_code_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto off = static_cast<std::uint32_t>(address) - kSramBase;
    if (off + 2 > kSramSize) {
        return;
    }
    const auto halfword = [&](std::uint32_t at) -> std::uint16_t {
        return at + 2 <= kSramSize ? self->sram[at] | (self->sram[at + 1] << 8) : 0;
    };
    const CheckedInsn insn = decode_checked(halfword(off), halfword(off + 2));
    if (insn.kind != CheckedInsn::Kind::None) {
        self->check_insn(static_cast<std::uint32_t>(address), insn);
    }
}

// Runs before `insn`: a fault stops the core with the instruction not executed, and its
// address as the stacked PC.
void Core::Impl::check_insn(std::uint32_t a, const CheckedInsn& insn) {
    using Kind = CheckedInsn::Kind;
    const bool immediate =
        insn.kind == Kind::Wfi || (insn.kind == Kind::MaskWrite && insn.sysm == CheckedInsn::kCps);
    const std::uint32_t v = immediate ? insn.cps : reg(uc_register(insn.reg));
    switch (insn.kind) {
        case Kind::Multiple:
        case Kind::Dual:
        case Kind::Exclusive: {
            if ((v & (insn.align - 1)) == 0) {
                return;
            }
            const char* what = insn.kind == Kind::Dual        ? "LDRD/STRD"
                               : insn.kind == Kind::Exclusive ? "LDREX/STREX"
                                                              : "LDM/STM";
            set_fault(FaultKind::Usage, std::string("unaligned ") + what + " at " + hex(v),
                      Nvic::CFSR_UNALIGNED.mask());
            break;
        }
        case Kind::Divide:
            if (v != 0 || !Nvic::CCR_DIV_0_TRP.get(ccr)) {
                return;  // (architecture: without the trap a division by zero gives 0)
            }
            set_fault(FaultKind::Usage, "division by zero", Nvic::CFSR_DIVBYZERO.mask());
            break;
        case Kind::MaskWrite:
            // A speculative tick period restores the registers afterwards.
            if (!speculating()) {
                mask_write = MaskWrite{insn.sysm, v};
            }
            return;
        case Kind::Wfi:
            wfi_sizes[a] = insn.size;
            cause = Cause::Wfi;
            wfi_pc = a;
            uc_emu_stop(uc);
            return;
        case Kind::None:
            return;
    }
    stop_pc = a;
    uc_emu_stop(uc);
}

// Present only while the trap is on: Unicorn keeps its PC exact in blocks translated with
// a code hook, so the memory hook knows the faulting instruction.
void Core::Impl::trap_code_hook(uc_engine*, std::uint64_t, std::uint32_t, void*) {}

// While CCR.UNALIGN_TRP is set: every halfword or word access must be aligned. The hook
// runs before the access; stopping here ends the instruction right after it, before its
// registers are written, and the access itself is undone (SRAM) or kept from the models.
void Core::Impl::unaligned_access_hook(uc_engine*, uc_mem_type type, std::uint64_t address,
                                       int size, std::int64_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (size <= 1 || address % static_cast<unsigned>(size) == 0 || self->cause == Cause::Fault) {
        return;
    }
    const auto a = static_cast<std::uint32_t>(address);
    AbortedAccess aborted{a, {}, 0};
    if (type == UC_MEM_WRITE && a >= kSramBase && a - kSramBase + size <= kSramSize) {
        aborted.size = static_cast<unsigned>(size);
        std::memcpy(aborted.old.data(), self->sram.data() + (a - kSramBase), aborted.size);
    }
    self->aborted_access = aborted;
    self->set_fault(FaultKind::Usage,
                    "unaligned " + std::to_string(size) + "-byte " +
                        (type == UC_MEM_WRITE ? "write to " : "read of ") + hex(a),
                    Nvic::CFSR_UNALIGNED.mask());
    self->stop_pc = self->reg(UC_ARM_REG_PC);
    uc_emu_stop(self->uc);
}

void Core::Impl::undo_aborted_access() {
    if (!aborted_access) {
        return;
    }
    if (aborted_access->size != 0) {
        std::memcpy(sram.data() + (aborted_access->address - kSramBase), aborted_access->old.data(),
                    aborted_access->size);
    }
    aborted_access.reset();
}

// Brings the alignment check in line with CCR, between blocks. The memory hook applies
// to every access at once; the code hook only to code translated after it, so the
// translations are dropped.
void Core::Impl::apply_unaligned_trap() {
    const bool want = Nvic::CCR_UNALIGN_TRP.get(ccr) != 0;
    if (want == unaligned_hook.has_value()) {
        return;
    }
    if (want) {
        TrapHooks h{};
        check(uc_hook_add(uc, &h.code, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::trap_code_hook),
                          this, 1, 0),
              "alignment code hook");
        check(uc_hook_add(uc, &h.memory, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(&Impl::unaligned_access_hook), this, 1, 0),
              "alignment hook");
        unaligned_hook = h;
    } else {
        uc_hook_del(uc, unaligned_hook->code);
        uc_hook_del(uc, unaligned_hook->memory);
        unaligned_hook.reset();
    }
    check(uc_ctl_remove_cache(uc, 0, 0xFFFF'FFFFull), "flush translations");
}

void Core::Impl::refresh_ccr() {
    ccr = nvic.ccr();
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
