// Default report of a fatal radio configuration error: one console line, then the same
// terminal stop as a failed platform start-up. Weak, so a board can route it elsewhere.
#include <cstdint>
#include <cstdio>

#include "main.h"
#include "sx1276-board.h"

__attribute__((weak)) void SX1276OnConfigError(const char* what, std::int32_t value) {
    printf("radio config error: %s %d\r\n", what, static_cast<int>(value));
    Error_Handler();
}
