// The Thumb-2 IT state (ITSTATE): where the xPSR keeps it, how an IT instruction sets it
// and how every instruction advances it (architecture manual A7.3.2, A7.3.3, B1.4.2).
// ITSTATE[7:5] is the condition's base, ITSTATE[4:0] the mask that says how many
// instructions of the block are left and whether each takes the condition or its inverse;
// zero outside an IT block.
#pragma once

#include <cstdint>

namespace emu {

// EPSR.ICI/IT: bits 26:25 hold IT[1:0], bits 15:10 hold IT[7:2].
constexpr std::uint32_t kXpsrItLowMask = 0x3u << 25;
constexpr std::uint32_t kXpsrItHighMask = 0x3Fu << 10;
constexpr std::uint32_t kXpsrItMask = kXpsrItLowMask | kXpsrItHighMask;

constexpr std::uint8_t it_of_xpsr(std::uint32_t xpsr) {
    return static_cast<std::uint8_t>(((xpsr & kXpsrItLowMask) >> 25) |
                                     ((xpsr & kXpsrItHighMask) >> 8));
}

constexpr std::uint32_t xpsr_with_it(std::uint32_t xpsr, std::uint8_t it) {
    return (xpsr & ~kXpsrItMask) | ((std::uint32_t{it} & 0x3u) << 25) |
           ((std::uint32_t{it} & 0xFCu) << 8);
}

// IT T1: 1011 1111 firstcond mask, mask not zero (a zero mask is a hint: NOP, WFI, ...).
constexpr bool is_it_instruction(std::uint16_t halfword) {
    return (halfword & 0xFF00u) == 0xBF00u && (halfword & 0x000Fu) != 0;
}

// The state an IT instruction sets: its low byte.
constexpr std::uint8_t it_set_by(std::uint16_t it_instruction) {
    return static_cast<std::uint8_t>(it_instruction & 0xFFu);
}

// ITAdvance(): after each instruction of the block (executed or skipped).
constexpr std::uint8_t it_advance(std::uint8_t it) {
    return (it & 0x07u) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
}

// The state before the instruction after one that ran in state `it` (an IT instruction
// outside a block starts one).
constexpr std::uint8_t it_after(std::uint8_t it, std::uint16_t first_halfword) {
    return it == 0 && is_it_instruction(first_halfword) ? it_set_by(first_halfword)
                                                        : it_advance(it);
}

// ITETE NE sets 0x15; after its first instruction the state is 0x0A (the next condition
// EQ), as the xPSR then reads 0x0500_0800.
static_assert(it_set_by(0xBF15) == 0x15 && it_advance(0x15) == 0x0A);
static_assert(it_of_xpsr(0x0500'0800) == 0x0A && xpsr_with_it(0, 0x0A) == 0x0400'0800);
static_assert(it_advance(it_advance(it_advance(it_advance(0x15)))) == 0);
static_assert(!is_it_instruction(0xBF30) && is_it_instruction(0xBF08));

}  // namespace emu
