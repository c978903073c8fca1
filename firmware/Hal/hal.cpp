// HAL start-up and the millisecond tick.
#include "hal_internal.h"
#include "mmio.h"
#include "stm32f1xx_hal.h"

namespace {

// Milliseconds since HAL_Init. Written only by the SysTick handler (HAL_IncTick); read by
// thread mode and the DIO interrupts through HAL_GetTick. A 32-bit aligned access is
// indivisible on the Cortex-M3, so readers need no lock; volatile because it changes
// behind the compiler's back.
volatile std::uint32_t uwTick = 0;

// Priority the tick was last started with; HAL_RCC_ClockConfig restarts it at the same.
std::uint32_t uwTickPrio = TICK_INT_PRIORITY;

constexpr std::uint32_t kTicksPerSecond = 1000;

}  // namespace

HAL_StatusTypeDef HAL_Init() {
    reg::set(flash::FLASH_ACR, flash::PRFTBE);
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    // A tick that cannot start leaves the time-outs without a clock; the caller's
    // clock set-up then fails visibly, so the result is only passed on.
    const HAL_StatusTypeDef status = HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return status;
}

HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority) {
    const std::uint32_t reload = SystemCoreClock / kTicksPerSecond;
    if (reload == 0 || reload - 1 > systick::RELOAD.mask()) {
        return HAL_ERROR;
    }
    reg::write(systick::STK_LOAD, systick::RELOAD.value(reload - 1));
    reg::write(systick::STK_VAL, systick::CURRENT.value(0));
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
    reg::write(systick::STK_CTRL,
               systick::CLKSOURCE.all() | systick::TICKINT.all() | systick::ENABLE.all());
    uwTickPrio = TickPriority;
    return HAL_OK;
}

void HAL_IncTick() {
    uwTick = uwTick + 1;
}

std::uint32_t HAL_GetTick() {
    core::tick_poll();
    return uwTick;
}

void HAL_Delay(std::uint32_t Delay) {
    const std::uint32_t tickstart = HAL_GetTick();
    for (std::uint32_t elapsed; (elapsed = HAL_GetTick() - tickstart) < Delay;) {
        if constexpr (core::kHostSeam) {
            core::tick_idle(Delay - elapsed);
        }
    }
}

HAL_StatusTypeDef hal_detail::restart_tick() {
    return HAL_InitTick(uwTickPrio);
}
