#include "runners/emu/usage_checks.h"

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
        return {};
    }
    const unsigned rn = hw1 & 0xFu;
    // LDM/STM(IA) T2: 1110 1000 10W L nnnn; LDMDB/STMDB T1: 1110 1001 00W L nnnn.
    if ((hw1 & 0xFFC0) == 0xE880 || (hw1 & 0xFFC0) == 0xE900) {
        return rn == kSp ? CheckedInsn{Kind::None, 4, 0} : CheckedInsn{Kind::Multiple, 4, rn};
    }
    // LDRD/STRD (immediate): 1110 100P U1W L nnnn with P or W set; P = W = 0 are the
    // exclusive and table-branch encodings.
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120) != 0) {
        return rn == kSp || rn == kPc ? CheckedInsn{Kind::None, 4, 0}
                                      : CheckedInsn{Kind::Dual, 4, rn};
    }
    // SDIV 1111 1011 1001 nnnn 1111 dddd 1111 mmmm; UDIV the same with 1011 1011.
    if ((hw1 & 0xFFD0) == 0xFB90 && (hw2 & 0xF0F0) == 0xF0F0) {
        return {Kind::Divide, 4, hw2 & 0xFu};
    }
    return {Kind::None, 4, 0};
}

}  // namespace emu
