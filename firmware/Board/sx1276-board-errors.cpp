// The board's reports of a fatal radio configuration error (one console line, then the
// same terminal stop as a failed platform start-up) and of a chip fault (one console line;
// the caller goes on, and the application's self-test stops a board whose chip does not
// answer). Weak, so a test board can route them elsewhere.
#include <stdio.h>  // printf as the firmware console provides it (not undefined by <cstdio>)

#include <cstdint>

#include "main.h"
#include "sx1276-board.h"

__attribute__((weak)) void SX1276OnConfigError(const char* what, std::int32_t value) {
    printf("radio config error: %s %d\r\n", what, static_cast<int>(value));
    Error_Handler();
}

__attribute__((weak)) void SX1276OnChipError(const char* what) {
    printf("radio error: %s\r\n", what);
}
