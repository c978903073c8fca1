// Start-up and microcontroller configuration: the boot order, the clock tree, the pins,
// SPI1 (transceiver bus) and USART1 (console), and the handles every other module uses.
//
// Needs: the platform layer (stm32f1xx_hal.h). Assumes an 8 MHz crystal and the board's
// wiring (SPI1 on PA5..PA7, NSS PA4, reset PF6, DIO0..5 on PF0..PF5, activity lines
// PA0/PA1, console on PA9). Does not: read the console, or recover from a failed
// platform step (Error_Handler stops the board).
#pragma once

#include "stm32f1xx_hal.h"

// SPI1, the transceiver bus. Filled by MX_SPI1_Init; used by the bus frames of the board
// support from the main loop and the DIO interrupts. Protected by the DioIrqGuard each
// frame holds (the handle's State would only refuse a second transfer as busy).
extern SPI_HandleTypeDef hspi1;
// USART1, the console. Filled by MX_USART1_UART_Init; used by fputc from the main loop
// and the DIO interrupts. Main-loop lines are printed under a DioIrqGuard, so an
// interrupt never finds the port held; were it to, its character would be refused as
// busy and lost.
extern UART_HandleTypeDef huart1;

void SystemClock_Config();
void MX_GPIO_Init();
void MX_SPI1_Init();
void MX_USART1_UART_Init();
// Masks every interrupt and stops the board until reset; prints nothing.
[[noreturn]] void Error_Handler();
