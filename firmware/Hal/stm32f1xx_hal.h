// Our STM32F1 platform layer: the HAL operations the firmware relies on, implemented at
// register level over the mmio seam (register maps in rcc.h, flash.h, gpio.h, exti.h,
// nvic.h, systick.h, spi.h, usart.h).
//
// To use it: HAL_Init first (tick at 8 MHz HSI), then HAL_RCC_OscConfig and
// HAL_RCC_ClockConfig, then the GPIO, SPI and UART set-up. The program supplies the
// hooks HAL_MspInit, HAL_SPI_MspInit, HAL_UART_MspInit and HAL_GPIO_EXTI_Callback and
// calls HAL_IncTick from its SysTick handler. There are no weak defaults for the hooks:
// in the host build the firmware is a static library, where a default would keep the
// program's own hook from being linked.
// Assumptions: an 8 MHz crystal (HSE_VALUE); the HSI at 8 MHz; the STM32F103xE
// interrupt numbering.
// Limitations: polled transfers only (no DMA, no interrupt-driven SPI/UART); the LSE is
// not supported (requesting it fails with HAL_ERROR); the SPI has no TI frame format on
// this family. Time-outs are measured with the tick, so they cannot expire where the
// tick cannot advance (in a handler of the tick's priority or above).
#pragma once

#include <cstdint>

#include "exti.h"
#include "flash.h"
#include "gpio.h"
#include "nvic.h"
#include "rcc.h"
#include "spi.h"
#include "systick.h"
#include "usart.h"

// --- Status and time ---
enum HAL_StatusTypeDef : std::uint8_t {
    HAL_OK = 0x00,
    HAL_ERROR = 0x01,
    HAL_BUSY = 0x02,
    HAL_TIMEOUT = 0x03,
};

// A time-out of this value waits forever.
inline constexpr std::uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;

inline constexpr std::uint32_t HSE_VALUE = 8000000u;  // Hz, the board's crystal
inline constexpr std::uint32_t HSI_VALUE = 8000000u;  // Hz, internal RC oscillator
// Time-outs of the oscillator and clock-switch waits, in ms.
inline constexpr std::uint32_t HSE_STARTUP_TIMEOUT = 100;
inline constexpr std::uint32_t HSI_TIMEOUT_VALUE = 2;
inline constexpr std::uint32_t LSI_TIMEOUT_VALUE = 2;
inline constexpr std::uint32_t PLL_TIMEOUT_VALUE = 2;
inline constexpr std::uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000;
// Highest: the tick handler only counts, and it must keep counting while a DIO or console
// interrupt runs long (a report waiting for the wire), or the millisecond clock would lose
// that time for good.
inline constexpr std::uint32_t TICK_INT_PRIORITY = 0;

// Core clock in Hz; updated by HAL_RCC_ClockConfig (defined by the start-up code).
extern std::uint32_t SystemCoreClock;

HAL_StatusTypeDef HAL_Init();
HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority);
void HAL_IncTick();
std::uint32_t HAL_GetTick();
void HAL_Delay(std::uint32_t Delay);
void HAL_MspInit();

// --- Interrupt controller ---
enum IRQn_Type : std::int16_t {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
    TIM8_BRK_IRQn = 43,
    TIM8_UP_IRQn = 44,
    TIM8_TRG_COM_IRQn = 45,
    TIM8_CC_IRQn = 46,
    ADC3_IRQn = 47,
    FSMC_IRQn = 48,
    SDIO_IRQn = 49,
    TIM5_IRQn = 50,
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Channel1_IRQn = 56,
    DMA2_Channel2_IRQn = 57,
    DMA2_Channel3_IRQn = 58,
    DMA2_Channel4_5_IRQn = 59,
};
inline constexpr std::uint32_t kDeviceIrqCount = 60;

// PRIGROUP codes: NVIC_PRIORITYGROUP_4 gives all 4 implemented bits to pre-emption.
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_0 = 7;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_1 = 6;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_2 = 5;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_3 = 4;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_4 = 3;

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup);
// Priorities beyond the bits the group gives are truncated to those bits. A negative
// IRQn sets the priority of that system exception (memory-management fault to SysTick).
void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority);
// Device interrupts only; a negative IRQn is ignored.
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);
void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn);

// --- Reset and clock control ---
struct RCC_PLLInitTypeDef {
    std::uint32_t PLLState;
    std::uint32_t PLLSource;
    std::uint32_t PLLMUL;
};

struct RCC_OscInitTypeDef {
    std::uint32_t OscillatorType;
    std::uint32_t HSEState;
    std::uint32_t HSEPredivValue;
    std::uint32_t LSEState;
    std::uint32_t HSIState;
    std::uint32_t HSICalibrationValue;
    std::uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
    std::uint32_t ClockType;
    std::uint32_t SYSCLKSource;
    std::uint32_t AHBCLKDivider;
    std::uint32_t APB1CLKDivider;
    std::uint32_t APB2CLKDivider;
};

inline constexpr std::uint32_t RCC_OSCILLATORTYPE_NONE = 0x0;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSE = 0x1;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSI = 0x2;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSE = 0x4;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSI = 0x8;

inline constexpr std::uint32_t RCC_HSE_OFF = 0;
inline constexpr std::uint32_t RCC_HSE_ON = 1;
inline constexpr std::uint32_t RCC_HSE_BYPASS = 2;
inline constexpr std::uint32_t RCC_HSE_PREDIV_DIV1 = 0;  // PLLXTPRE codes
inline constexpr std::uint32_t RCC_HSE_PREDIV_DIV2 = 1;
inline constexpr std::uint32_t RCC_LSE_OFF = 0;
inline constexpr std::uint32_t RCC_HSI_OFF = 0;
inline constexpr std::uint32_t RCC_HSI_ON = 1;
inline constexpr std::uint32_t RCC_LSI_OFF = 0;
inline constexpr std::uint32_t RCC_LSI_ON = 1;

inline constexpr std::uint32_t RCC_PLL_NONE = 0;
inline constexpr std::uint32_t RCC_PLL_OFF = 1;
inline constexpr std::uint32_t RCC_PLL_ON = 2;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSI_DIV2 = 0;  // PLLSRC codes
inline constexpr std::uint32_t RCC_PLLSOURCE_HSE = 1;
// PLLMUL codes: multiplier minus 2.
inline constexpr std::uint32_t RCC_PLL_MUL2 = 0;
inline constexpr std::uint32_t RCC_PLL_MUL3 = 1;
inline constexpr std::uint32_t RCC_PLL_MUL4 = 2;
inline constexpr std::uint32_t RCC_PLL_MUL5 = 3;
inline constexpr std::uint32_t RCC_PLL_MUL6 = 4;
inline constexpr std::uint32_t RCC_PLL_MUL7 = 5;
inline constexpr std::uint32_t RCC_PLL_MUL8 = 6;
inline constexpr std::uint32_t RCC_PLL_MUL9 = 7;
inline constexpr std::uint32_t RCC_PLL_MUL10 = 8;
inline constexpr std::uint32_t RCC_PLL_MUL11 = 9;
inline constexpr std::uint32_t RCC_PLL_MUL12 = 10;
inline constexpr std::uint32_t RCC_PLL_MUL13 = 11;
inline constexpr std::uint32_t RCC_PLL_MUL14 = 12;
inline constexpr std::uint32_t RCC_PLL_MUL15 = 13;
inline constexpr std::uint32_t RCC_PLL_MUL16 = 14;

inline constexpr std::uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr std::uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8;

inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSI = rcc::kSysclkHsi;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSE = rcc::kSysclkHse;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_PLLCLK = rcc::kSysclkPll;

// HPRE codes
inline constexpr std::uint32_t RCC_SYSCLK_DIV1 = 0b0000;
inline constexpr std::uint32_t RCC_SYSCLK_DIV2 = 0b1000;
inline constexpr std::uint32_t RCC_SYSCLK_DIV4 = 0b1001;
inline constexpr std::uint32_t RCC_SYSCLK_DIV8 = 0b1010;
inline constexpr std::uint32_t RCC_SYSCLK_DIV16 = 0b1011;
inline constexpr std::uint32_t RCC_SYSCLK_DIV64 = 0b1100;
inline constexpr std::uint32_t RCC_SYSCLK_DIV128 = 0b1101;
inline constexpr std::uint32_t RCC_SYSCLK_DIV256 = 0b1110;
inline constexpr std::uint32_t RCC_SYSCLK_DIV512 = 0b1111;
// PPRE1 / PPRE2 codes
inline constexpr std::uint32_t RCC_HCLK_DIV1 = 0b000;
inline constexpr std::uint32_t RCC_HCLK_DIV2 = 0b100;
inline constexpr std::uint32_t RCC_HCLK_DIV4 = 0b101;
inline constexpr std::uint32_t RCC_HCLK_DIV8 = 0b110;
inline constexpr std::uint32_t RCC_HCLK_DIV16 = 0b111;

// FLASH_ACR LATENCY codes: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz.
inline constexpr std::uint32_t FLASH_LATENCY_0 = 0;
inline constexpr std::uint32_t FLASH_LATENCY_1 = 1;
inline constexpr std::uint32_t FLASH_LATENCY_2 = 2;

// HAL_ERROR for an invalid request or one that would stop the running clock;
// HAL_TIMEOUT when an oscillator or the PLL does not become ready in time.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                      std::uint32_t FLatency);
std::uint32_t HAL_RCC_GetSysClockFreq();
std::uint32_t HAL_RCC_GetHCLKFreq();
std::uint32_t HAL_RCC_GetPCLK1Freq();
std::uint32_t HAL_RCC_GetPCLK2Freq();

// Clock enables. (reference manual: the read-back delays the first access to the
// peripheral until its clock runs.)
namespace hal_detail {
inline void enable_apb2(reg::Field<rcc::Apb2EnrTag> f) {
    reg::set(rcc::RCC_APB2ENR, f);
    (void)reg::get(rcc::RCC_APB2ENR, f);
}
inline void enable_apb1(reg::Field<rcc::Apb1EnrTag> f) {
    reg::set(rcc::RCC_APB1ENR, f);
    (void)reg::get(rcc::RCC_APB1ENR, f);
}
}  // namespace hal_detail

inline void __HAL_RCC_AFIO_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::AFIOEN);
}
inline void __HAL_RCC_GPIOA_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::IOPAEN);
}
inline void __HAL_RCC_GPIOB_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::IOPBEN);
}
inline void __HAL_RCC_GPIOC_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::IOPCEN);
}
inline void __HAL_RCC_GPIOD_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::IOPDEN);
}
inline void __HAL_RCC_GPIOE_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::IOPEEN);
}
inline void __HAL_RCC_GPIOF_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::IOPFEN);
}
inline void __HAL_RCC_GPIOG_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::IOPGEN);
}
inline void __HAL_RCC_SPI1_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::SPI1EN);
}
inline void __HAL_RCC_USART1_CLK_ENABLE() {
    hal_detail::enable_apb2(rcc::USART1EN);
}
inline void __HAL_RCC_PWR_CLK_ENABLE() {
    hal_detail::enable_apb1(rcc::PWREN);
}

inline void __HAL_AFIO_REMAP_SWJ_NOJTAG() {
    reg::modify(afio::AFIO_MAPR, afio::SWJ_CFG.value(afio::kSwjJtagDisable));
}
inline constexpr std::uint32_t AFIO_MAPR_SWJ_CFG_JTAGDISABLE = afio::kSwjJtagDisable;

// --- GPIO ---
struct GPIO_TypeDef {
    std::uint32_t base;
};
inline constexpr GPIO_TypeDef kGpioPortA{gpio::kPortABase};
inline constexpr GPIO_TypeDef kGpioPortB{gpio::kPortBBase};
inline constexpr GPIO_TypeDef kGpioPortC{gpio::kPortCBase};
inline constexpr GPIO_TypeDef kGpioPortD{gpio::kPortDBase};
inline constexpr GPIO_TypeDef kGpioPortE{gpio::kPortEBase};
inline constexpr GPIO_TypeDef kGpioPortF{gpio::kPortFBase};
inline constexpr GPIO_TypeDef kGpioPortG{gpio::kPortGBase};
inline constexpr const GPIO_TypeDef* GPIOA = &kGpioPortA;
inline constexpr const GPIO_TypeDef* GPIOB = &kGpioPortB;
inline constexpr const GPIO_TypeDef* GPIOC = &kGpioPortC;
inline constexpr const GPIO_TypeDef* GPIOD = &kGpioPortD;
inline constexpr const GPIO_TypeDef* GPIOE = &kGpioPortE;
inline constexpr const GPIO_TypeDef* GPIOF = &kGpioPortF;
inline constexpr const GPIO_TypeDef* GPIOG = &kGpioPortG;

inline constexpr std::uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr std::uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr std::uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr std::uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr std::uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr std::uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr std::uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr std::uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr std::uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr std::uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr std::uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr std::uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr std::uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr std::uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr std::uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr std::uint16_t GPIO_PIN_15 = 0x8000;
inline constexpr std::uint16_t GPIO_PIN_All = 0xFFFF;

enum GPIO_PinState : std::uint8_t { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 };

struct GPIO_InitTypeDef {
    std::uint32_t Pin;
    std::uint32_t Mode;
    std::uint32_t Pull;
    std::uint32_t Speed;
};

// Mode codes: bits 1..0 pin kind, bit 4 open drain, bits 16/17 EXTI interrupt/event,
// bits 20/21 rising/falling trigger.
namespace gpio_mode {
inline constexpr std::uint32_t kKindMask = 0x3;
inline constexpr std::uint32_t kKindInput = 0x0;
inline constexpr std::uint32_t kKindOutput = 0x1;
inline constexpr std::uint32_t kKindAlternate = 0x2;
inline constexpr std::uint32_t kKindAnalog = 0x3;
inline constexpr std::uint32_t kOpenDrain = 0x10;
inline constexpr std::uint32_t kExtiInterrupt = 0x10000;
inline constexpr std::uint32_t kExtiEvent = 0x20000;
inline constexpr std::uint32_t kTriggerRising = 0x100000;
inline constexpr std::uint32_t kTriggerFalling = 0x200000;
}  // namespace gpio_mode

inline constexpr std::uint32_t GPIO_MODE_INPUT = gpio_mode::kKindInput;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_PP = gpio_mode::kKindOutput;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_OD = gpio_mode::kKindOutput | gpio_mode::kOpenDrain;
inline constexpr std::uint32_t GPIO_MODE_AF_PP = gpio_mode::kKindAlternate;
inline constexpr std::uint32_t GPIO_MODE_AF_OD = gpio_mode::kKindAlternate | gpio_mode::kOpenDrain;
inline constexpr std::uint32_t GPIO_MODE_AF_INPUT = GPIO_MODE_INPUT;
inline constexpr std::uint32_t GPIO_MODE_ANALOG = gpio_mode::kKindAnalog;
inline constexpr std::uint32_t GPIO_MODE_IT_RISING =
    gpio_mode::kExtiInterrupt | gpio_mode::kTriggerRising;
inline constexpr std::uint32_t GPIO_MODE_IT_FALLING =
    gpio_mode::kExtiInterrupt | gpio_mode::kTriggerFalling;
inline constexpr std::uint32_t GPIO_MODE_IT_RISING_FALLING =
    gpio_mode::kExtiInterrupt | gpio_mode::kTriggerRising | gpio_mode::kTriggerFalling;
inline constexpr std::uint32_t GPIO_MODE_EVT_RISING =
    gpio_mode::kExtiEvent | gpio_mode::kTriggerRising;
inline constexpr std::uint32_t GPIO_MODE_EVT_FALLING =
    gpio_mode::kExtiEvent | gpio_mode::kTriggerFalling;
inline constexpr std::uint32_t GPIO_MODE_EVT_RISING_FALLING =
    gpio_mode::kExtiEvent | gpio_mode::kTriggerRising | gpio_mode::kTriggerFalling;

inline constexpr std::uint32_t GPIO_NOPULL = 0;
inline constexpr std::uint32_t GPIO_PULLUP = 1;
inline constexpr std::uint32_t GPIO_PULLDOWN = 2;

// Output speeds are the MODE codes of an output pin.
inline constexpr std::uint32_t GPIO_SPEED_FREQ_LOW = gpio::kModeOutput2MHz;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_MEDIUM = gpio::kModeOutput10MHz;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = gpio::kModeOutput50MHz;

// An output or alternate-function pin given no valid speed runs at the low speed (the
// MODE code 0 would turn it into an input). Interrupt and event modes also select the
// port for the pin's EXTI line and enable the AFIO clock that selection needs.
void HAL_GPIO_Init(const GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_WritePin(const GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(const GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin);
// GPIO_PIN_SET when any pin of the mask reads high.
GPIO_PinState HAL_GPIO_ReadPin(const GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin);
// Clears the pending bits of the mask that are set and, if any was, calls
// HAL_GPIO_EXTI_Callback with the mask.
void HAL_GPIO_EXTI_IRQHandler(std::uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(std::uint16_t GPIO_Pin);

// --- SPI ---
struct SPI_TypeDef {
    std::uint32_t base;
};
inline constexpr SPI_TypeDef kSpi1{spi::kSpi1Base};
inline constexpr SPI_TypeDef kSpi2{spi::kSpi2Base};
inline constexpr SPI_TypeDef kSpi3{spi::kSpi3Base};
inline constexpr const SPI_TypeDef* SPI1 = &kSpi1;
inline constexpr const SPI_TypeDef* SPI2 = &kSpi2;
inline constexpr const SPI_TypeDef* SPI3 = &kSpi3;

struct SPI_InitTypeDef {
    std::uint32_t Mode;
    std::uint32_t Direction;
    std::uint32_t DataSize;
    std::uint32_t CLKPolarity;
    std::uint32_t CLKPhase;
    std::uint32_t NSS;
    std::uint32_t BaudRatePrescaler;
    std::uint32_t FirstBit;
    std::uint32_t TIMode;
    std::uint32_t CRCCalculation;
    std::uint32_t CRCPolynomial;
};

enum HAL_SPI_StateTypeDef : std::uint8_t {
    HAL_SPI_STATE_RESET = 0,
    HAL_SPI_STATE_READY = 1,
    HAL_SPI_STATE_BUSY = 2,
    HAL_SPI_STATE_ERROR = 3,
};

struct SPI_HandleTypeDef {
    const SPI_TypeDef* Instance;
    SPI_InitTypeDef Init;
    volatile HAL_SPI_StateTypeDef State;
    volatile std::uint32_t ErrorCode;
};

inline constexpr std::uint32_t HAL_SPI_ERROR_NONE = 0x0;
inline constexpr std::uint32_t HAL_SPI_ERROR_FLAG = 0x1;  // overrun or mode fault seen

inline constexpr std::uint32_t SPI_MODE_SLAVE = 0;
inline constexpr std::uint32_t SPI_MODE_MASTER = 1;
inline constexpr std::uint32_t SPI_DIRECTION_2LINES = 0;
inline constexpr std::uint32_t SPI_DIRECTION_2LINES_RXONLY = 1;
inline constexpr std::uint32_t SPI_DIRECTION_1LINE = 2;
inline constexpr std::uint32_t SPI_DATASIZE_8BIT = 0;
inline constexpr std::uint32_t SPI_DATASIZE_16BIT = 1;
inline constexpr std::uint32_t SPI_POLARITY_LOW = 0;
inline constexpr std::uint32_t SPI_POLARITY_HIGH = 1;
inline constexpr std::uint32_t SPI_PHASE_1EDGE = 0;
inline constexpr std::uint32_t SPI_PHASE_2EDGE = 1;
inline constexpr std::uint32_t SPI_NSS_SOFT = 0;
inline constexpr std::uint32_t SPI_NSS_HARD_INPUT = 1;
inline constexpr std::uint32_t SPI_NSS_HARD_OUTPUT = 2;
// BR codes: f_PCLK / 2^(code + 1)
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_2 = 0;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_4 = 1;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_8 = 2;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_16 = 3;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_32 = 4;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_64 = 5;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_128 = 6;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_256 = 7;
inline constexpr std::uint32_t SPI_FIRSTBIT_MSB = 0;
inline constexpr std::uint32_t SPI_FIRSTBIT_LSB = 1;
inline constexpr std::uint32_t SPI_TIMODE_DISABLE = 0;
inline constexpr std::uint32_t SPI_TIMODE_ENABLE = 1;  // refused: not on this family
inline constexpr std::uint32_t SPI_CRCCALCULATION_DISABLE = 0;
inline constexpr std::uint32_t SPI_CRCCALCULATION_ENABLE = 1;

// HAL_ERROR for a null handle, an init field outside its codes, or 16-bit frames (only
// 8-bit frames are supported).
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);
// Full-duplex master transfers of Size bytes.
// HAL_BUSY while another transfer holds the handle; HAL_ERROR for null data, Size 0 or
// an uninitialised handle; HAL_TIMEOUT when the port does not finish within Timeout ms.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, std::uint8_t* pData, std::uint16_t Size,
                                   std::uint32_t Timeout);
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, std::uint8_t* pTxData,
                                          std::uint8_t* pRxData, std::uint16_t Size,
                                          std::uint32_t Timeout);

// --- UART ---
struct USART_TypeDef {
    std::uint32_t base;
};
inline constexpr USART_TypeDef kUsart1{usart::kUsart1Base};
inline constexpr USART_TypeDef kUsart2{usart::kUsart2Base};
inline constexpr USART_TypeDef kUsart3{usart::kUsart3Base};
inline constexpr const USART_TypeDef* USART1 = &kUsart1;
inline constexpr const USART_TypeDef* USART2 = &kUsart2;
inline constexpr const USART_TypeDef* USART3 = &kUsart3;

struct UART_InitTypeDef {
    std::uint32_t BaudRate;
    std::uint32_t WordLength;
    std::uint32_t StopBits;
    std::uint32_t Parity;
    std::uint32_t Mode;
    std::uint32_t HwFlowCtl;
    std::uint32_t OverSampling;
};

enum HAL_UART_StateTypeDef : std::uint8_t {
    HAL_UART_STATE_RESET = 0,
    HAL_UART_STATE_READY = 1,
    HAL_UART_STATE_BUSY = 2,
    HAL_UART_STATE_BUSY_TX = 3,
};

struct UART_HandleTypeDef {
    const USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    volatile HAL_UART_StateTypeDef gState;
    volatile std::uint32_t ErrorCode;
};

inline constexpr std::uint32_t UART_WORDLENGTH_8B = 0;  // M codes
inline constexpr std::uint32_t UART_WORDLENGTH_9B = 1;
inline constexpr std::uint32_t UART_STOPBITS_1 = 0b00;  // STOP codes
inline constexpr std::uint32_t UART_STOPBITS_2 = 0b10;
inline constexpr std::uint32_t UART_PARITY_NONE = 0;
inline constexpr std::uint32_t UART_PARITY_EVEN = 1;
inline constexpr std::uint32_t UART_PARITY_ODD = 2;
inline constexpr std::uint32_t UART_MODE_RX = 0x1;
inline constexpr std::uint32_t UART_MODE_TX = 0x2;
inline constexpr std::uint32_t UART_MODE_TX_RX = UART_MODE_RX | UART_MODE_TX;
inline constexpr std::uint32_t UART_HWCONTROL_NONE = 0;
inline constexpr std::uint32_t UART_HWCONTROL_RTS = 1;
inline constexpr std::uint32_t UART_HWCONTROL_CTS = 2;
inline constexpr std::uint32_t UART_HWCONTROL_RTS_CTS = 3;
inline constexpr std::uint32_t UART_OVERSAMPLING_16 = 0;  // the only one on this family

// HAL_ERROR for a null handle, a baud rate the bus clock cannot divide down to, or an
// init field outside its codes.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
// Blocking; HAL_BUSY at once while another transfer holds the port; HAL_TIMEOUT when a
// character cannot be handed over within Timeout ms (the rest is dropped).
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                    std::uint16_t Size, std::uint32_t Timeout);
