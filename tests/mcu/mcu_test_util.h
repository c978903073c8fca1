// Shared set-up for the MCU model tests: addresses as the reference manual gives them and
// the clock bring-up the firmware performs (HSE 8 MHz x 6 = 48 MHz, APB1 /2, 1 wait state).
#pragma once

#include <cstdint>

#include "sim/mcu/mcu.h"
#include "sim/time/scheduler.h"

namespace sim::test {

constexpr std::uint32_t kRcc = 0x4002'1000;
constexpr std::uint32_t kRccCr = kRcc + 0x00;
constexpr std::uint32_t kRccCfgr = kRcc + 0x04;
constexpr std::uint32_t kRccApb2enr = kRcc + 0x18;
constexpr std::uint32_t kFlashAcr = 0x4002'2000;
constexpr std::uint32_t kAfio = 0x4001'0000;
constexpr std::uint32_t kExti = 0x4001'0400;
constexpr std::uint32_t kGpioA = 0x4001'0800;
constexpr std::uint32_t kGpioF = 0x4001'1C00;
constexpr std::uint32_t kSpi1 = 0x4001'3000;
constexpr std::uint32_t kUsart1 = 0x4001'3800;
constexpr std::uint32_t kSysTick = 0xE000'E010;
constexpr std::uint32_t kNvicIser = 0xE000'E100;
constexpr std::uint32_t kNvicIpr = 0xE000'E400;
constexpr std::uint32_t kScbAircr = 0xE000'ED0C;

// Waits in virtual time until (reg & mask) == want; false after `limit`.
inline bool wait_for(Scheduler& s, Mcu& m, std::uint32_t reg, std::uint32_t mask,
                     std::uint32_t want, Nanos limit = 100 * kNsPerMs) {
    const Nanos end = s.now() + limit;
    while ((m.read(reg) & mask) != want) {
        const auto next = s.next_event_time();
        if (!next || *next > end) {
            return false;
        }
        s.advance_to(*next);
    }
    return true;
}

inline void clock_to_48mhz(Scheduler& s, Mcu& m) {
    m.write(kRccCr, m.read(kRccCr) | (1u << 16));  // HSEON
    wait_for(s, m, kRccCr, 1u << 17, 1u << 17);
    // PLLSRC = HSE, PLLMUL = x6 (0100), PPRE1 = /2 (100)
    m.write(kRccCfgr, (1u << 16) | (4u << 18) | (4u << 8));
    m.write(kRccCr, m.read(kRccCr) | (1u << 24));  // PLLON
    wait_for(s, m, kRccCr, 1u << 25, 1u << 25);
    m.write(kFlashAcr, 0x10 | 1);              // PRFTBE, 1 wait state
    m.write(kRccCfgr, m.read(kRccCfgr) | 2u);  // SW = PLL
}

}  // namespace sim::test
