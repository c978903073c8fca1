// The device vector table and the reset entry.
//
// Entry 0 is the initial main stack pointer, entries 1..15 the system exceptions, then
// the 60 device interrupts of the STM32F103xE. The host seam looks handlers up in this
// very table, as the core does on the target.
#pragma once

#include <cstddef>

union VectorEntry {
    void (*handler)();
    const void* stack_top;
};

inline constexpr std::size_t kSystemVectorCount = 16;
inline constexpr std::size_t kDeviceVectorCount = 60;
inline constexpr std::size_t kVectorCount = kSystemVectorCount + kDeviceVectorCount;

extern "C" {
extern const VectorEntry g_pfnVectors[kVectorCount];
[[noreturn]] void Reset_Handler();
// Loops forever (not declared noreturn: the weak aliases share its attributes).
void Default_Handler();
}
