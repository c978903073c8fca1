// Thumb-2 instructions the emulated core must see before they run, because Unicorn does
// not do for them what a Cortex-M3 does:
// - UsageFaults Unicorn does not raise: LDM/STM, LDRD/STRD and LDREX/STREX (word and
//   halfword) on a misaligned address (always, architecture manual A3.2.1), SDIV/UDIV by
//   zero (when CCR.DIV_0_TRP is set);
// - writes to the priority masks (MSR PRIMASK/BASEPRI/BASEPRI_MAX/FAULTMASK, CPS), which
//   the NVIC model applies by its rules;
// - WFI, which sleeps the core.
// The core hooks each one found in the image, and decodes code in SRAM as it runs.
//
// Every word LDM/STM/LDRD/STRD touch has the alignment of the base register (the list
// steps by 4, the LDRD/STRD offset is a multiple of 4), and so has LDREX/STREX's (its
// offset is a multiple of 4; the byte and halfword forms have none), so the base register
// alone decides. SP-based forms (PUSH, POP, LDRD/STRD [sp]) never fault: SP is always
// word-aligned on ARMv7-M. Literal LDRD is word-aligned by construction.
#pragma once

#include <cstdint>

namespace emu {

struct CheckedInsn {
    enum class Kind : std::uint8_t { None, Multiple, Dual, Exclusive, Divide, MaskWrite, Wfi };
    // MaskWrite `sysm` of a CPS (its flags in `cps`); an MSR has the register's SYSm.
    static constexpr unsigned kCps = 0x100;
    static constexpr std::uint8_t kCpsDisable = 0x10, kCpsI = 0x02, kCpsF = 0x01;

    Kind kind = Kind::None;
    unsigned size = 2;   // encoding bytes
    unsigned reg = 0;    // base register (Multiple, Dual, Exclusive), divisor register
                         // (Divide), source register (MaskWrite by MSR)
    unsigned align = 4;  // Multiple, Dual, Exclusive: the alignment the base must have
    unsigned sysm = 0;   // MaskWrite
    std::uint8_t cps = 0;
};

// Decodes the instruction starting with `hw1` (`hw2` is the next halfword, used by 32-bit
// encodings); Kind::None for anything else.
CheckedInsn decode_checked(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace emu
