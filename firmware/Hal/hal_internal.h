// Internals shared by the HAL operations: polling with a tick-measured time-out, and a
// poll count for the waits the tick cannot bound.
#pragma once

#include <cstdint>

#include "nvic.h"
#include "reg.h"
#include "stm32f1xx_hal.h"

namespace hal_detail {

// No poll-count bound: the tick alone ends the wait.
inline constexpr std::uint32_t kNoPollBound = 0;
// A poll-count bound covers this many times the longest the hardware can take, so a
// working peripheral never reaches it.
inline constexpr std::uint32_t kPollMargin = 10;

inline bool timed_out(std::uint32_t tickstart, std::uint32_t timeout) {
    return timeout != HAL_MAX_DELAY && (HAL_GetTick() - tickstart) >= timeout;
}

// True inside any exception handler. The tick pre-empts the DIO and console interrupts, but
// a wait there is bounded in polls too, so it ends even if the tick stands still (the
// SysTick handler itself, a fault handler).
inline bool tick_stands_still() {
    return reg::get(scb::SCB_ICSR, scb::VECTACTIVE) != 0;
}

// Waits until the field reads as `want` (any bit set / all clear). The flag is checked
// once more after the time-out is seen, so a flag that came up while the caller was
// pre-empted past the deadline still counts. With `max_polls` other than kNoPollBound
// the wait also ends after that many polls: each poll reads a peripheral register, which
// takes at least one core cycle, so the bound is a time in core cycles that needs no
// tick.
// Inlined: a wait sits at the bottom of every console and bus call chain, inside the DIO
// interrupts too, and a frame of its own there counts against the 1 KiB stack.
template <typename Tag>
[[gnu::always_inline]] inline HAL_StatusTypeDef wait_flag(reg::Reg<Tag> r, reg::Field<Tag> f,
                                                          bool want, std::uint32_t tickstart,
                                                          std::uint32_t timeout,
                                                          std::uint32_t max_polls = kNoPollBound) {
    for (std::uint32_t polls = 1;; ++polls) {
        if (reg::is_set(r, f) == want) {
            return HAL_OK;
        }
        if (timed_out(tickstart, timeout) || (max_polls != kNoPollBound && polls >= max_polls)) {
            return reg::is_set(r, f) == want ? HAL_OK : HAL_TIMEOUT;
        }
    }
}

// Restarts the tick at its last priority after the core clock changed.
HAL_StatusTypeDef restart_tick();

}  // namespace hal_detail
