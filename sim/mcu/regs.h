// Small helpers shared by the peripheral models: register fields as (shift, width) and
// conversions between clock cycles and virtual nanoseconds.
#pragma once

#include <cstdint>

#include "sim/time/scheduler.h"

namespace sim::mcu {

struct Field {
    unsigned shift;
    unsigned width;
    constexpr std::uint32_t mask() const {
        return (width >= 32 ? 0xFFFF'FFFFu : ((1u << width) - 1u)) << shift;
    }
    constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> shift; }
    constexpr std::uint32_t put(std::uint32_t reg, std::uint32_t value) const {
        return (reg & ~mask()) | ((value << shift) & mask());
    }
};

constexpr Field bit(unsigned n) {
    return Field{n, 1};
}

// Time taken by `cycles` periods of a clock of `hz`, rounded to the nearest nanosecond.
// 128-bit intermediate: hours of 72 MHz cycles overflow 64 bits once scaled to ns.
inline Nanos cycles_to_ns(std::uint64_t cycles, std::uint32_t hz) {
    // In 64 bits while the product fits (hours of cycles at 48 MHz): the wide division
    // is a library call, and SysTick takes this path once per period.
    std::uint64_t num64;
    if (!__builtin_mul_overflow(cycles, kNsPerS, &num64) && num64 <= UINT64_MAX - hz / 2) {
        return (num64 + hz / 2) / hz;
    }
    const unsigned __int128 num = static_cast<unsigned __int128>(cycles) * kNsPerS + hz / 2;
    return static_cast<Nanos>(num / hz);
}

// Whole cycles of a clock of `hz` completed within `ns`.
inline std::uint64_t ns_to_cycles(Nanos ns, std::uint32_t hz) {
    if (std::uint64_t num64; !__builtin_mul_overflow(ns, std::uint64_t{hz}, &num64)) {
        return num64 / kNsPerS;
    }
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * hz / kNsPerS);
}

}  // namespace sim::mcu
