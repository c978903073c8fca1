// UART transmitter, polled.
#include "hal_internal.h"
#include "stm32f1xx_hal.h"

namespace {

using hal_detail::wait_flag;

// BRR holds USARTDIV in sixteenths, so with 16-fold oversampling it is the bus clock
// divided by the baud rate, rounded (reference manual: fractional baud rate generator).
constexpr std::uint32_t kMinBrr = 1u << 4;  // mantissa 1: the smallest valid divider
constexpr std::uint32_t kMaxBrr = 0xFFFFu;

bool valid_init(const UART_InitTypeDef& init) {
    return init.BaudRate != 0 && init.WordLength <= UART_WORDLENGTH_9B &&
           (init.StopBits == UART_STOPBITS_1 || init.StopBits == UART_STOPBITS_2) &&
           init.Parity <= UART_PARITY_ODD && init.Mode != 0 && init.Mode <= UART_MODE_TX_RX &&
           init.HwFlowCtl <= UART_HWCONTROL_RTS_CTS && init.OverSampling == UART_OVERSAMPLING_16;
}

std::uint32_t bus_clock(const USART_TypeDef* instance) {
    // USART1 sits on APB2, the others on APB1.
    return instance->base == usart::kUsart1Base ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
}

// Nine-bit frames without parity carry nine data bits: two bytes per item.
bool nine_data_bits(const UART_InitTypeDef& init) {
    return init.WordLength == UART_WORDLENGTH_9B && init.Parity == UART_PARITY_NONE;
}

// Inside an exception handler (the console prints from the DIO interrupts) the tick
// cannot end a flag wait, so it is bounded in polls too: each wait covers at most two
// character frames (TC after the last write), of at most 12 bit times (start, 9 data,
// 2 stop) of HCLK / baud core cycles each. In thread mode the time-out alone applies.
constexpr std::uint32_t kMaxFrameBits = 12;
constexpr std::uint32_t kFramesPerWait = 2;

std::uint32_t poll_bound(const UART_HandleTypeDef* huart) {
    if (!hal_detail::tick_stands_still()) {
        return hal_detail::kNoPollBound;
    }
    const std::uint32_t core_per_bit =
        huart->Init.BaudRate != 0 ? SystemCoreClock / huart->Init.BaudRate + 1u : 1u;
    return hal_detail::kPollMargin * kFramesPerWait * kMaxFrameBits * core_per_bit;
}

}  // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->Instance == nullptr) {
        return HAL_ERROR;
    }
    // A copy taken before any register access, so a caller's constant settings fold.
    const UART_InitTypeDef init = huart->Init;
    if (!valid_init(init)) {
        return HAL_ERROR;
    }
    const std::uint32_t clock = bus_clock(huart->Instance);
    const std::uint32_t brr = (clock + init.BaudRate / 2u) / init.BaudRate;
    if (brr < kMinBrr || brr > kMaxBrr) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    const std::uint32_t base = huart->Instance->base;

    reg::clear(usart::USART_CR1(base), usart::UE);
    // Asynchronous mode: no clock output, LIN, smartcard, half duplex or IrDA.
    reg::write(usart::USART_CR2(base), usart::STOP.value(init.StopBits));
    reg::write(usart::USART_CR3(base),
               usart::RTSE.value((init.HwFlowCtl & UART_HWCONTROL_RTS) != 0 ? 1u : 0u) |
                   usart::CTSE.value((init.HwFlowCtl & UART_HWCONTROL_CTS) != 0 ? 1u : 0u));
    reg::write(usart::USART_BRR(base), usart::DIV_Mantissa.value(brr >> usart::DIV_Fraction.width) |
                                           usart::DIV_Fraction.value(brr));
    reg::write(usart::USART_CR1(base),
               usart::M.value(init.WordLength) |
                   usart::PCE.value(init.Parity != UART_PARITY_NONE ? 1u : 0u) |
                   usart::PS.value(init.Parity == UART_PARITY_ODD ? 1u : 0u) |
                   usart::TE.value((init.Mode & UART_MODE_TX) != 0 ? 1u : 0u) |
                   usart::RE.value((init.Mode & UART_MODE_RX) != 0 ? 1u : 0u));
    reg::set(usart::USART_CR1(base), usart::UE);

    huart->ErrorCode = 0;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                    std::uint16_t Size, std::uint32_t Timeout) {
    if (huart == nullptr || huart->Instance == nullptr) {
        return HAL_ERROR;
    }
    // An interrupt that finds the port held gives up at once: waiting would never end,
    // since the transfer it interrupted cannot progress until it returns.
    if (huart->gState == HAL_UART_STATE_BUSY_TX || huart->gState == HAL_UART_STATE_BUSY) {
        return HAL_BUSY;
    }
    if (huart->gState != HAL_UART_STATE_READY || pData == nullptr || Size == 0) {
        return HAL_ERROR;
    }
    huart->gState = HAL_UART_STATE_BUSY_TX;
    const std::uint32_t base = huart->Instance->base;
    const bool wide = nine_data_bits(huart->Init);
    const std::uint32_t tickstart = HAL_GetTick();
    const std::uint32_t max_polls = poll_bound(huart);
    HAL_StatusTypeDef status = HAL_OK;
    for (std::uint16_t i = 0; i < Size && status == HAL_OK; ++i) {
        status = wait_flag(usart::USART_SR(base), usart::TXE, true, tickstart, Timeout, max_polls);
        if (status == HAL_OK) {
            std::uint32_t item = pData[0];
            if (wide) {
                item |= static_cast<std::uint32_t>(pData[1]) << 8;
            }
            pData += wide ? 2 : 1;
            reg::write(usart::USART_DR(base), usart::DR.value(item));
        }
    }
    if (status == HAL_OK) {
        // Returning only once the stop bit is out, so the caller may reconfigure or
        // stop the port right after.
        status = wait_flag(usart::USART_SR(base), usart::TC, true, tickstart, Timeout, max_polls);
    }
    huart->gState = HAL_UART_STATE_READY;
    return status;
}
