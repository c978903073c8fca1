// Start-up and microcontroller configuration: the boot order, the clock tree, the pins,
// SPI1 (transceiver bus) and USART1 (console), and the handles every other module uses.
//
// Needs: the platform layer (stm32f1xx_hal.h). Assumes an 8 MHz crystal and the board's
// wiring (SPI1 on PA5..PA7, NSS PA4, reset PF6, DIO0..5 on PF0..PF5, activity lines
// PA0/PA1, console on PA9). Does not: read the console, or recover from a failed
// platform step (Error_Handler stops the board).
#pragma once

#include <cstdint>

#include "stm32f1xx_hal.h"

// The transceiver's wiring: the one place the firmware assigns these pins.
inline constexpr const GPIO_TypeDef* kNssPort = GPIOA;
constexpr std::uint16_t kNssPin = GPIO_PIN_4;  // PA4
inline constexpr const GPIO_TypeDef* kResetPort = GPIOF;
constexpr std::uint16_t kResetPin = GPIO_PIN_6;  // PF6
// DIO0..DIO5 on PF0..PF5: DIO n on EXTI line n.
inline constexpr const GPIO_TypeDef* kDioPort = GPIOF;
constexpr std::uint16_t kDio0Pin = GPIO_PIN_0;
constexpr std::uint16_t kDio1Pin = GPIO_PIN_1;
constexpr std::uint16_t kDioPins =
    GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_3 | GPIO_PIN_4 | GPIO_PIN_5;
// Transmit- and receive-activity lines.
inline constexpr const GPIO_TypeDef* kActivityPort = GPIOA;
constexpr std::uint16_t kTxActivityPin = GPIO_PIN_0;  // PA0
constexpr std::uint16_t kRxActivityPin = GPIO_PIN_1;  // PA1

// SPI1, the transceiver bus. Filled by MX_SPI1_Init; used by the bus frames of the board
// support from the main loop and the DIO interrupts. Protected by the DioIrqGuard each
// frame holds (the handle's State would only refuse a second transfer as busy).
extern SPI_HandleTypeDef hspi1;
// USART1, the console. Filled by MX_USART1_UART_Init in thread mode before any interrupt
// prints; afterwards only the console queue (console.h) touches the port.
extern UART_HandleTypeDef huart1;

// Pre-emption priority of the DIO lines and the console's transmit interrupt: one level, so
// none of them pre-empts another, and below the tick (TICK_INT_PRIORITY), which counts on
// while they run.
inline constexpr std::uint32_t DIO_IRQ_PREEMPT_PRIORITY = TICK_INT_PRIORITY + 1;
inline constexpr std::uint32_t DIO_IRQ_SUB_PRIORITY = 0;

void SystemClock_Config();
void MX_GPIO_Init();
void MX_SPI1_Init();
void MX_USART1_UART_Init();
// Masks every interrupt and stops the board until reset; prints nothing.
[[noreturn]] void Error_Handler();
