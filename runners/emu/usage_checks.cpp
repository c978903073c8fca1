#include "runners/emu/usage_checks.h"

#include "sim/mcu/nvic.h"

namespace emu {
namespace {

constexpr unsigned kSp = 13;
constexpr unsigned kPc = 15;

bool is_wide(std::uint16_t hw1) {
    return (hw1 >> 11) >= 0x1D;
}

}  // namespace

CheckedInsn decode_checked(std::uint16_t hw1, std::uint16_t hw2) {
    using Kind = CheckedInsn::Kind;
    if (!is_wide(hw1)) {
        // LDM/STM T1: 1100 L nnn rrrrrrrr (architecture manual A7.7.40, A7.7.159)
        if ((hw1 & 0xF000) == 0xC000) {
            return {Kind::Multiple, 2, (hw1 >> 8) & 7u};
        }
        // CPS: 1011 0110 011 im 0 0 I F (A7.7.25)
        if ((hw1 & 0xFFEC) == 0xB660) {
            return {
                Kind::MaskWrite, 2, 0, 4, CheckedInsn::kCps, static_cast<std::uint8_t>(hw1 & 0x13)};
        }
        if (hw1 == 0xBF30) {  // WFI T1
            return {Kind::Wfi, 2};
        }
        return {};
    }
    const unsigned rn = hw1 & 0xFu;
    // LDM/STM(IA) T2: 1110 1000 10W L nnnn; LDMDB/STMDB T1: 1110 1001 00W L nnnn.
    if ((hw1 & 0xFFC0) == 0xE880 || (hw1 & 0xFFC0) == 0xE900) {
        return rn == kSp ? CheckedInsn{Kind::None, 4} : CheckedInsn{Kind::Multiple, 4, rn};
    }
    // LDREX/STREX: 1110 1000 010L nnnn, word (A7.7.52, A7.7.167).
    if ((hw1 & 0xFFE0) == 0xE840) {
        return {Kind::Exclusive, 4, rn, 4};
    }
    // LDREXB/H, STREXB/H: 1110 1000 110L nnnn, op in hw2 bits 7:4 (0100 byte, 0101
    // halfword); 0000 and 0001 there are TBB/TBH.
    if ((hw1 & 0xFFE0) == 0xE8C0 && ((hw2 >> 4) & 0xFu) == 0x5) {
        return {Kind::Exclusive, 4, rn, 2};
    }
    // LDRD/STRD (immediate): 1110 100P U1W L nnnn with P or W set; P = W = 0 are the
    // exclusive and table-branch encodings.
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120) != 0) {
        return rn == kSp || rn == kPc ? CheckedInsn{Kind::None, 4} : CheckedInsn{Kind::Dual, 4, rn};
    }
    // SDIV 1111 1011 1001 nnnn 1111 dddd 1111 mmmm; UDIV the same with 1011 1011.
    if ((hw1 & 0xFFD0) == 0xFB90 && (hw2 & 0xF0F0) == 0xF0F0) {
        return {Kind::Divide, 4, hw2 & 0xFu};
    }
    // MSR: 1111 0011 1000 nnnn 10 0 0 mask 00 SYSm (A7.7.83, B5.2.3)
    if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xD000) == 0x8000) {
        const unsigned sysm = hw2 & 0xFFu;
        if (sysm >= sim::mcu::Nvic::kSysmPrimask && sysm <= sim::mcu::Nvic::kSysmFaultmask) {
            return {Kind::MaskWrite, 4, rn, 4, sysm};
        }
    }
    if (hw1 == 0xF3AF && hw2 == 0x8003) {  // WFI T2
        return {Kind::Wfi, 4};
    }
    return {Kind::None, 4};
}

}  // namespace emu
