// Holding off the DIO interrupts at the NVIC (see irq_guard.h).
#include "irq_guard.h"

#include "mmio.h"
#include "nvic.h"
#include "stm32f1xx_hal.h"

namespace {

constexpr std::uint32_t kFirstDioIrq = EXTI0_IRQn;
constexpr std::uint32_t kLastDioIrq = EXTI4_IRQn;
static_assert(kFirstDioIrq / nvic::kIrqPerWord == kLastDioIrq / nvic::kIrqPerWord,
              "the DIO lines share one enable register");

// The enable bits of IRQ 6..10 in ISER/ICER word 0.
constexpr std::uint32_t dio_lines_mask() {
    std::uint32_t mask = 0;
    for (std::uint32_t irq = kFirstDioIrq; irq <= kLastDioIrq; ++irq) {
        mask |= nvic::SETENA(irq).mask();
    }
    return mask;
}
constexpr std::uint32_t kDioLines = dio_lines_mask();

// Hold depth and the lines the outermost hold disabled. Main loop and DIO interrupts
// (bus frames inside a handler hold a guard too). No lock needed: a DIO interrupt can
// only run while the depth is 0 or in the instants of a hold before its ICER write takes
// effect, and it always leaves both as it found them (every hold it makes it releases
// before returning); the main loop never runs in the middle of a handler.
std::uint32_t g_depth = 0;
std::uint32_t g_disabled = 0;

}  // namespace

namespace irq {

void dio_hold() {
    if (g_depth++ == 0) {
        const std::uint32_t enabled = reg::read(nvic::NVIC_ISER(kFirstDioIrq)) & kDioLines;
        reg::write_raw(nvic::NVIC_ICER(kFirstDioIrq), enabled);
        g_disabled = enabled;
    }
    // Nothing of the protected state may be touched before the lines are off.
    core::sync_barrier();
}

void dio_release() {
    // Every protected access is done before a pending edge can be served.
    core::sync_barrier();
    if (g_depth == 0) {
        return;  // unbalanced release: there is nothing to give back
    }
    if (--g_depth == 0) {
        reg::write_raw(nvic::NVIC_ISER(kFirstDioIrq), g_disabled);
    }
}

std::uint32_t dio_hold_depth() {
    return g_depth;
}

}  // namespace irq
