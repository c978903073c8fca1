// Internals shared by the HAL operations: polling with a tick-measured time-out.
#pragma once

#include <cstdint>

#include "reg.h"
#include "stm32f1xx_hal.h"

namespace hal_detail {

inline bool timed_out(std::uint32_t tickstart, std::uint32_t timeout) {
    return timeout != HAL_MAX_DELAY && (HAL_GetTick() - tickstart) >= timeout;
}

// Waits until the field reads as `want` (any bit set / all clear). The flag is checked
// once more after the time-out is seen, so a flag that came up while the caller was
// pre-empted past the deadline still counts.
template <typename Tag>
HAL_StatusTypeDef wait_flag(reg::Reg<Tag> r, reg::Field<Tag> f, bool want, std::uint32_t tickstart,
                            std::uint32_t timeout) {
    for (;;) {
        if (reg::is_set(r, f) == want) {
            return HAL_OK;
        }
        if (timed_out(tickstart, timeout)) {
            return reg::is_set(r, f) == want ? HAL_OK : HAL_TIMEOUT;
        }
    }
}

// Restarts the tick at its last priority after the core clock changed.
HAL_StatusTypeDef restart_tick();

}  // namespace hal_detail
