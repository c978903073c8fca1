// Default reports of a fatal radio configuration error and of a fatal chip fault: one
// console line, then the same terminal stop as a failed platform start-up. Weak, so a
// board can route them elsewhere.
#include <stdio.h>  // printf as the firmware console provides it (not undefined by <cstdio>)

#include <cstdint>

#include "irq_guard.h"
#include "main.h"
#include "sx1276-board.h"

__attribute__((weak)) void SX1276OnConfigError(const char* what, std::int32_t value) {
    {
        const irq::DioIrqGuard guard;  // the line is not cut by a DIO handler's output
        printf("radio config error: %s %d\r\n", what, static_cast<int>(value));
    }
    Error_Handler();
}

__attribute__((weak)) void SX1276OnChipError(const char* what) {
    {
        const irq::DioIrqGuard guard;
        printf("radio error: %s\r\n", what);
    }
    Error_Handler();
}
