// The firmware's one critical section: holding off the transceiver's DIO interrupts.
//
// State shared between the main loop and the DIO interrupts (the SPI staging buffers
// and chip select, the timer records, the driver's settings, the console) is changed by
// the main loop only while a DioIrqGuard is alive. The guard disables the external
// interrupts of lines 0..4 (EXTI0..EXTI4, IRQ 6..10) at the NVIC and enables again, on the
// outermost release, exactly those it disabled. An edge that comes meanwhile stays pending
// in EXTI_PR and the NVIC and is served on release, so nothing is lost, only delayed.
//
// Assumes: the DIO interrupts all have one priority and never nest; nothing else enables
// or disables lines 0..4 while a guard is held (the board enables them once, in
// SX1276IoIrqInit, outside any guard).
// Does not: mask the SysTick (busy waits and time-outs inside a guard still see the tick;
// PRIMASK would stop the tick too), nor any other interrupt. Never hold it across an application
// callback: the callback may print or wait, and must be free to call the driver.
//
// Inside a DIO interrupt the guard is harmless and changes nothing in effect: no other DIO
// handler could pre-empt there anyway. Nesting is counted, so a guarded operation may
// call other guarded operations.
//
// A demonstration build with LORAPROBE_NO_DIO_GUARD defined makes the guard do nothing,
// to show what the interrupt-injection tests catch without it.
#pragma once

#include <cstdint>

namespace irq {

// Outermost hold: disable the enabled DIO lines and remember which. Nested: count only.
void dio_hold();
// Outermost release: enable the lines the outermost hold disabled.
void dio_release();
// Number of holds not yet released (0: the DIO interrupts run freely).
std::uint32_t dio_hold_depth();

class DioIrqGuard {
  public:
#if defined(LORAPROBE_NO_DIO_GUARD)
    DioIrqGuard() = default;
    ~DioIrqGuard() = default;
#else
    DioIrqGuard() {
        dio_hold();
    }
    ~DioIrqGuard() {
        dio_release();
    }
#endif
    DioIrqGuard(const DioIrqGuard&) = delete;
    DioIrqGuard& operator=(const DioIrqGuard&) = delete;
};

}  // namespace irq
