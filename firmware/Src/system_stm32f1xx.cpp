#include "system_stm32f1xx.h"

#include "stm32f1xx_hal.h"

// The core runs from the HSI after reset (reference manual: RCC_CFGR.SW resets to HSI).
std::uint32_t SystemCoreClock = HSI_VALUE;

void SystemInit() {
    // Nothing to do: the clock tree is set up by SystemClock_Config through the HAL
    // (which measures its time-outs with the tick), and VTOR's reset value already
    // points at the table at the start of flash.
}
