// Earliest system set-up, run by the reset handler before statics are initialised.
#pragma once

#include <cstdint>

// Core clock in Hz: 8 MHz (HSI) from reset until the clock configuration sets 48 MHz.
// Written in thread mode by the clock configuration only.
extern std::uint32_t SystemCoreClock;

// Leaves the core on the internal oscillator and the vector table at the start of flash.
extern "C" void SystemInit();
