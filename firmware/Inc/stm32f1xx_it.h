// Exception and interrupt handlers of the firmware (the entries of the vector table that
// do not fall back to Default_Handler).
#pragma once

extern "C" {
[[noreturn]] void NMI_Handler();
[[noreturn]] void HardFault_Handler();
[[noreturn]] void MemManage_Handler();
[[noreturn]] void BusFault_Handler();
[[noreturn]] void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
void EXTI0_IRQHandler();
void EXTI1_IRQHandler();
void EXTI2_IRQHandler();
void EXTI3_IRQHandler();
void EXTI4_IRQHandler();
void USART1_IRQHandler();
}
