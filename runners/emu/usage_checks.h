// Thumb-2 instructions for which a Cortex-M3 raises a UsageFault that Unicorn does not:
// LDM/STM and LDRD/STRD on an address that is not word-aligned (always), and SDIV/UDIV by
// zero (when CCR.DIV_0_TRP is set). The core hooks each one found in the image and checks
// the operand register just before the instruction runs.
//
// Every word these instructions touch has the alignment of the base register (the list
// steps by 4, the LDRD/STRD offset is a multiple of 4), so the base register alone decides.
// SP-based forms (PUSH, POP, LDRD/STRD [sp]) never fault: SP is always word-aligned on
// ARMv7-M. Literal LDRD is word-aligned by construction.
#pragma once

#include <cstdint>

namespace emu {

struct CheckedInsn {
    enum class Kind : std::uint8_t { None, Multiple, Dual, Divide };
    Kind kind = Kind::None;
    unsigned size = 2;  // encoding bytes
    unsigned reg = 0;   // base register (Multiple, Dual) or divisor register (Divide)
};

// Decodes the instruction starting with `hw1` (`hw2` is the next halfword, used by 32-bit
// encodings); Kind::None for anything else.
CheckedInsn decode_checked(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace emu
