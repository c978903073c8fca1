// Exception and interrupt handlers.
#include "stm32f1xx_it.h"

#include "console.h"
#include "mmio.h"
#include "stm32f1xx_hal.h"

namespace {

// A fault leaves the board stopped until reset; waiting for interrupts keeps the core
// idle instead of spinning.
[[noreturn]] void stop() {
    for (;;) {
        core::wait_for_interrupt();
    }
}

}  // namespace

void NMI_Handler() {
    stop();
}

void HardFault_Handler() {
    stop();
}

void MemManage_Handler() {
    stop();
}

void BusFault_Handler() {
    stop();
}

void UsageFault_Handler() {
    stop();
}

void SVC_Handler() {}

void DebugMon_Handler() {}

void PendSV_Handler() {}

void SysTick_Handler() {
    HAL_IncTick();
}

// The DIO lines of the transceiver (PF0..PF4); the board support routes them on.
void EXTI0_IRQHandler() {
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
}

void EXTI1_IRQHandler() {
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1);
}

void EXTI2_IRQHandler() {
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2);
}

void EXTI3_IRQHandler() {
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_3);
}

void EXTI4_IRQHandler() {
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4);
}

// The console's transmitter is ready for the next character.
void USART1_IRQHandler() {
    console_tx_irq();
}
