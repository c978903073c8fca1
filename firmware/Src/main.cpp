// Boot order, clock tree, pins, SPI1, USART1 and the console back end.
#include "main.h"

#include <cstdarg>
#include <cstdio>

#include "console.h"
#include "format.h"
#include "mmio.h"
#include "test.h"

// Both handles are shared by thread mode and the DIO interrupts; see main.h for what
// protects each.
SPI_HandleTypeDef hspi1;
UART_HandleTypeDef huart1;

namespace {

constexpr std::uint32_t kConsoleBaudRate = 115200;
// Carried into the CRC polynomial register; the CRC itself stays off.
constexpr std::uint32_t kSpiCrcPolynomial = 10;

// The platform set-up, the start line and the radio bring-up, in a frame of their own:
// their locals (the pin set-up record, the link settings passed to the radio) are gone
// before the main loop runs, so they do not add to the deepest stack of the program.
[[gnu::noinline]] void bring_up() {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_SPI1_Init();
    MX_USART1_UART_Init();

    printf("system start.\r\n");

    LoRa_Init();
}

}  // namespace

int main() {
    bring_up();
    for (;;) {
        LoRa_Test_Main();
    }
}

void SystemClock_Config() {
    RCC_OscInitTypeDef RCC_OscInitStruct = {};
    RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

    // 8 MHz crystal x 6 = 48 MHz from the PLL.
    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    RCC_OscInitStruct.HSEState = RCC_HSE_ON;
    RCC_OscInitStruct.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    RCC_OscInitStruct.LSEState = RCC_LSE_OFF;
    RCC_OscInitStruct.HSIState = RCC_HSI_ON;
    RCC_OscInitStruct.HSICalibrationValue = 0;
    RCC_OscInitStruct.LSIState = RCC_LSI_OFF;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
    RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL6;
    if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
        Error_Handler();
    }

    // HCLK 48 MHz, PCLK1 24 MHz (its limit is 36 MHz), PCLK2 48 MHz; one flash wait
    // state for 24..48 MHz (reference manual: FLASH_ACR LATENCY).
    RCC_ClkInitStruct.ClockType =
        RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
    RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_1) != HAL_OK) {
        Error_Handler();
    }
}

void MX_GPIO_Init() {
    GPIO_InitTypeDef GPIO_InitStruct = {};

    __HAL_RCC_GPIOF_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();

    // Levels first, so the outputs come up driving them: transceiver out of reset,
    // deselected, activity lines off.
    HAL_GPIO_WritePin(kResetPort, kResetPin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(kActivityPort, kTxActivityPin | kRxActivityPin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(kNssPort, kNssPin, GPIO_PIN_SET);

    // DIO0..DIO5
    GPIO_InitStruct.Pin = kDioPins;
    GPIO_InitStruct.Mode = GPIO_MODE_IT_RISING;
    GPIO_InitStruct.Pull = GPIO_PULLDOWN;
    HAL_GPIO_Init(kDioPort, &GPIO_InitStruct);

    // Transceiver reset
    GPIO_InitStruct.Pin = kResetPin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(kResetPort, &GPIO_InitStruct);

    // Transmit- and receive-activity lines
    GPIO_InitStruct.Pin = kTxActivityPin | kRxActivityPin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(kActivityPort, &GPIO_InitStruct);

    // Transceiver chip select
    GPIO_InitStruct.Pin = kNssPin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(kNssPort, &GPIO_InitStruct);

    // EXTI lines 0..4 (DIO0..DIO4). Lines 5..9 share a vector that stays disabled: no
    // DIO5 handler exists.
    static constexpr IRQn_Type kDioIrqs[] = {EXTI0_IRQn, EXTI1_IRQn, EXTI2_IRQn, EXTI3_IRQn,
                                             EXTI4_IRQn};
    for (const IRQn_Type irq : kDioIrqs) {
        HAL_NVIC_SetPriority(irq, DIO_IRQ_PREEMPT_PRIORITY, DIO_IRQ_SUB_PRIORITY);
        HAL_NVIC_EnableIRQ(irq);
    }
}

void MX_SPI1_Init() {
    hspi1.Instance = SPI1;
    hspi1.Init.Mode = SPI_MODE_MASTER;
    hspi1.Init.Direction = SPI_DIRECTION_2LINES;
    hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
    hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
    hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
    hspi1.Init.NSS = SPI_NSS_SOFT;
    hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;  // 48 MHz / 8 = 6 MHz
    hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
    hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
    hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    hspi1.Init.CRCPolynomial = kSpiCrcPolynomial;
    if (HAL_SPI_Init(&hspi1) != HAL_OK) {
        Error_Handler();
    }
}

void MX_USART1_UART_Init() {
    huart1.Instance = USART1;
    huart1.Init.BaudRate = kConsoleBaudRate;
    huart1.Init.WordLength = UART_WORDLENGTH_8B;
    huart1.Init.StopBits = UART_STOPBITS_1;
    huart1.Init.Parity = UART_PARITY_NONE;
    huart1.Init.Mode = UART_MODE_TX_RX;
    huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart1.Init.OverSampling = UART_OVERSAMPLING_16;
    if (HAL_UART_Init(&huart1) != HAL_OK) {
        Error_Handler();
    }
    // The console queue drains from the transmit interrupt. At the DIO lines' priority it
    // never pre-empts a DIO handler that is printing (nor the other way round), and its
    // handler is a few instructions, so it delays a DIO edge by less than a microsecond.
    HAL_NVIC_SetPriority(USART1_IRQn, DIO_IRQ_PREEMPT_PRIORITY, DIO_IRQ_SUB_PRIORITY);
    HAL_NVIC_EnableIRQ(USART1_IRQn);
}

void Error_Handler() {
    // A report printed just before (a fatal radio error) leaves before the board stops.
    // Before the console exists the queue is empty and this returns at once.
    console_flush();
    core::disable_irq();
    for (;;) {
        core::wait_for_interrupt();
    }
}

// The firmware's printf (format.h says what it understands); its output stream, like the
// C library's, ends in fputc.
int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count =
        format::vformat([](char c) { fputc(static_cast<unsigned char>(c), stdout); }, format, args);
    va_end(args);
    return count;
}

// Console back end: one character per call into the transmit queue, which keeps lines
// whole and loses nothing (console.h).
int fputc(int ch, FILE* f) {
    (void)f;
    return console_putc(static_cast<std::uint8_t>(ch));
}
