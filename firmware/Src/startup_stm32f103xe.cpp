// Device start-up: the vector table and the reset entry.
#include "startup_stm32f103xe.h"

#include <cstdint>

#include "mmio.h"
#include "stm32f1xx_it.h"
#include "system_stm32f1xx.h"

// Brings the chip from reset to main and gives each exception and interrupt an address to jump to.
// On the target the core takes its stack pointer and Reset_Handler from the first two table words;
// Reset_Handler then calls SystemInit, fills RAM, runs the constructors and enters main. That
// order matters, because constructors and main read statics that hold no valid value until the two
// RAM loops finish. On the host the RAM and constructor steps drop out, leaving SystemInit and
// main.
int main();

#if !defined(LORAPROBE_HOST)
// Linker-script symbols: the main stack top, the load and run images of .data, .bss, and
// the constructor table.
extern "C" {
// Declared as arrays, these symbols yield their address when named; the linker sets that address,
// and no word is read to get it.
extern std::uint32_t _estack[];
extern const std::uint32_t _sidata[];
extern std::uint32_t _sdata[];
extern std::uint32_t _edata[];
extern std::uint32_t _sbss[];
extern std::uint32_t _ebss[];
using InitFunction = void (*)();
// Start and one-past-the-end of a list of function pointers; equal bounds mean there is no
// constructor to run.
extern const InitFunction __init_array_start[];
extern const InitFunction __init_array_end[];
}
#endif

extern "C" {

// Device interrupts without a handler of their own end in Default_Handler.
#define LP_DEFAULT_HANDLER __attribute__((weak, alias("Default_Handler")))
// A strong definition with the same name and C linkage replaces the weak alias at link time, so
// the table needs no edit. A misspelt or C++-mangled name leaves the default in place without a
// link error.
void WWDG_IRQHandler() LP_DEFAULT_HANDLER;
void PVD_IRQHandler() LP_DEFAULT_HANDLER;
void TAMPER_IRQHandler() LP_DEFAULT_HANDLER;
void RTC_IRQHandler() LP_DEFAULT_HANDLER;
void FLASH_IRQHandler() LP_DEFAULT_HANDLER;
void RCC_IRQHandler() LP_DEFAULT_HANDLER;
void DMA1_Channel1_IRQHandler() LP_DEFAULT_HANDLER;
void DMA1_Channel2_IRQHandler() LP_DEFAULT_HANDLER;
void DMA1_Channel3_IRQHandler() LP_DEFAULT_HANDLER;
void DMA1_Channel4_IRQHandler() LP_DEFAULT_HANDLER;
void DMA1_Channel5_IRQHandler() LP_DEFAULT_HANDLER;
void DMA1_Channel6_IRQHandler() LP_DEFAULT_HANDLER;
void DMA1_Channel7_IRQHandler() LP_DEFAULT_HANDLER;
void ADC1_2_IRQHandler() LP_DEFAULT_HANDLER;
void USB_HP_CAN1_TX_IRQHandler() LP_DEFAULT_HANDLER;
void USB_LP_CAN1_RX0_IRQHandler() LP_DEFAULT_HANDLER;
void CAN1_RX1_IRQHandler() LP_DEFAULT_HANDLER;
void CAN1_SCE_IRQHandler() LP_DEFAULT_HANDLER;
// DIO5 is set up for rising edges on this shared vector. Enabling it in the NVIC without adding a
// handler would park the core in Default_Handler at the first edge.
void EXTI9_5_IRQHandler() LP_DEFAULT_HANDLER;
void TIM1_BRK_IRQHandler() LP_DEFAULT_HANDLER;
void TIM1_UP_IRQHandler() LP_DEFAULT_HANDLER;
void TIM1_TRG_COM_IRQHandler() LP_DEFAULT_HANDLER;
void TIM1_CC_IRQHandler() LP_DEFAULT_HANDLER;
void TIM2_IRQHandler() LP_DEFAULT_HANDLER;
void TIM3_IRQHandler() LP_DEFAULT_HANDLER;
void TIM4_IRQHandler() LP_DEFAULT_HANDLER;
void I2C1_EV_IRQHandler() LP_DEFAULT_HANDLER;
void I2C1_ER_IRQHandler() LP_DEFAULT_HANDLER;
void I2C2_EV_IRQHandler() LP_DEFAULT_HANDLER;
void I2C2_ER_IRQHandler() LP_DEFAULT_HANDLER;
void SPI1_IRQHandler() LP_DEFAULT_HANDLER;
void SPI2_IRQHandler() LP_DEFAULT_HANDLER;
void USART2_IRQHandler() LP_DEFAULT_HANDLER;
void USART3_IRQHandler() LP_DEFAULT_HANDLER;
void EXTI15_10_IRQHandler() LP_DEFAULT_HANDLER;
void RTC_Alarm_IRQHandler() LP_DEFAULT_HANDLER;
void USBWakeUp_IRQHandler() LP_DEFAULT_HANDLER;
void TIM8_BRK_IRQHandler() LP_DEFAULT_HANDLER;
void TIM8_UP_IRQHandler() LP_DEFAULT_HANDLER;
void TIM8_TRG_COM_IRQHandler() LP_DEFAULT_HANDLER;
void TIM8_CC_IRQHandler() LP_DEFAULT_HANDLER;
void ADC3_IRQHandler() LP_DEFAULT_HANDLER;
void FSMC_IRQHandler() LP_DEFAULT_HANDLER;
void SDIO_IRQHandler() LP_DEFAULT_HANDLER;
void TIM5_IRQHandler() LP_DEFAULT_HANDLER;
void SPI3_IRQHandler() LP_DEFAULT_HANDLER;
void UART4_IRQHandler() LP_DEFAULT_HANDLER;
void UART5_IRQHandler() LP_DEFAULT_HANDLER;
void TIM6_IRQHandler() LP_DEFAULT_HANDLER;
void TIM7_IRQHandler() LP_DEFAULT_HANDLER;
void DMA2_Channel1_IRQHandler() LP_DEFAULT_HANDLER;
void DMA2_Channel2_IRQHandler() LP_DEFAULT_HANDLER;
void DMA2_Channel3_IRQHandler() LP_DEFAULT_HANDLER;
// Device interrupt 59, so table index 16 + 59 = 75, the last entry.
void DMA2_Channel4_5_IRQHandler() LP_DEFAULT_HANDLER;
#undef LP_DEFAULT_HANDLER

// The handlers with a body of their own (stm32f1xx_it) are referenced strongly, so that
// the host's static library pulls them in.
__attribute__((section(".isr_vector"), used)) const VectorEntry g_pfnVectors[kVectorCount] = {
#if defined(LORAPROBE_HOST)
    // The host process owns the stack; there is no stack top to load.
    {.stack_top = nullptr},
#else
    {.stack_top = _estack},
#endif
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = MemManage_Handler},
    {.handler = BusFault_Handler},
    {.handler = UsageFault_Handler},
    {.handler = nullptr},  // reserved
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = nullptr},
    {.handler = SVC_Handler},
    {.handler = DebugMon_Handler},
    {.handler = nullptr},  // reserved
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    // Device interrupts 0..59
    {.handler = WWDG_IRQHandler},
    {.handler = PVD_IRQHandler},
    {.handler = TAMPER_IRQHandler},
    {.handler = RTC_IRQHandler},
    {.handler = FLASH_IRQHandler},
    {.handler = RCC_IRQHandler},
    {.handler = EXTI0_IRQHandler},
    {.handler = EXTI1_IRQHandler},
    {.handler = EXTI2_IRQHandler},
    {.handler = EXTI3_IRQHandler},
    {.handler = EXTI4_IRQHandler},
    {.handler = DMA1_Channel1_IRQHandler},
    {.handler = DMA1_Channel2_IRQHandler},
    {.handler = DMA1_Channel3_IRQHandler},
    {.handler = DMA1_Channel4_IRQHandler},
    {.handler = DMA1_Channel5_IRQHandler},
    {.handler = DMA1_Channel6_IRQHandler},
    {.handler = DMA1_Channel7_IRQHandler},
    {.handler = ADC1_2_IRQHandler},
    {.handler = USB_HP_CAN1_TX_IRQHandler},
    {.handler = USB_LP_CAN1_RX0_IRQHandler},
    {.handler = CAN1_RX1_IRQHandler},
    {.handler = CAN1_SCE_IRQHandler},
    {.handler = EXTI9_5_IRQHandler},
    {.handler = TIM1_BRK_IRQHandler},
    {.handler = TIM1_UP_IRQHandler},
    {.handler = TIM1_TRG_COM_IRQHandler},
    {.handler = TIM1_CC_IRQHandler},
    {.handler = TIM2_IRQHandler},
    {.handler = TIM3_IRQHandler},
    {.handler = TIM4_IRQHandler},
    {.handler = I2C1_EV_IRQHandler},
    {.handler = I2C1_ER_IRQHandler},
    {.handler = I2C2_EV_IRQHandler},
    {.handler = I2C2_ER_IRQHandler},
    {.handler = SPI1_IRQHandler},
    {.handler = SPI2_IRQHandler},
    {.handler = USART1_IRQHandler},
    {.handler = USART2_IRQHandler},
    {.handler = USART3_IRQHandler},
    {.handler = EXTI15_10_IRQHandler},
    {.handler = RTC_Alarm_IRQHandler},
    {.handler = USBWakeUp_IRQHandler},
    {.handler = TIM8_BRK_IRQHandler},
    {.handler = TIM8_UP_IRQHandler},
    {.handler = TIM8_TRG_COM_IRQHandler},
    {.handler = TIM8_CC_IRQHandler},
    {.handler = ADC3_IRQHandler},
    {.handler = FSMC_IRQHandler},
    {.handler = SDIO_IRQHandler},
    {.handler = TIM5_IRQHandler},
    {.handler = SPI3_IRQHandler},
    {.handler = UART4_IRQHandler},
    {.handler = UART5_IRQHandler},
    {.handler = TIM6_IRQHandler},
    {.handler = TIM7_IRQHandler},
    {.handler = DMA2_Channel1_IRQHandler},
    {.handler = DMA2_Channel2_IRQHandler},
    {.handler = DMA2_Channel3_IRQHandler},
    {.handler = DMA2_Channel4_5_IRQHandler},
};

// Calls work from the first instruction because the core has already loaded the stack pointer from
// table entry 0.
void Reset_Handler() {
    // Runs before RAM is filled: a static written in here would be overwritten by the loops below.
    SystemInit();
#if !defined(LORAPROBE_HOST)
    // The host process has already given every static its initial value; on the
    // target it is this code's job, before anything reads a static.
    const std::uint32_t* src = _sidata;
    // Source and destination advance together, one 32-bit word at a time, and an empty section
    // copies nothing. SystemCoreClock gets its HSI_VALUE here.
    for (std::uint32_t* dst = _sdata; dst < _edata; ++dst, ++src) {
        *dst = *src;
    }
    // Gives statics without an initialiser their zero; the LoRa script's test_cnt, for one, relies
    // on it to begin at step 0.
    for (std::uint32_t* dst = _sbss; dst < _ebss; ++dst) {
        *dst = 0;
    }
    // Constructors run in table order, before main calls HAL_Init and SystemClock_Config, so they
    // execute on the reset clock and cannot count on the tick or on configured peripherals.
    for (const InitFunction* init = __init_array_start; init < __init_array_end; ++init) {
        (*init)();
    }
#endif
    main();
    // main never returns; should it, the board stops here.
    for (;;) {
        // Interrupts are not masked here, so enabled ones are still served; each wakes the core,
        // and the loop puts it back to sleep.
        core::wait_for_interrupt();
    }
}

// Never returns, so the interrupt stays active and thread mode does not resume; only
// higher-priority exceptions can still run. The active exception number in IPSR tells which one
// arrived: TIM2, device interrupt 28, reads as 16 + 28 = 44.
void Default_Handler() {
    for (;;) {
        core::wait_for_interrupt();
    }
}

}  // extern "C"
