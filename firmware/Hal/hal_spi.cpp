// SPI master, polled.
#include "hal_internal.h"
#include "stm32f1xx_hal.h"

namespace {

using hal_detail::wait_flag;

// 8-bit frames only: nothing on this board speaks 16-bit frames, and the transfers move
// bytes.
bool valid_init(const SPI_InitTypeDef& init) {
    return init.Mode <= SPI_MODE_MASTER && init.Direction <= SPI_DIRECTION_1LINE &&
           init.DataSize == SPI_DATASIZE_8BIT && init.CLKPolarity <= SPI_POLARITY_HIGH &&
           init.CLKPhase <= SPI_PHASE_2EDGE && init.NSS <= SPI_NSS_HARD_OUTPUT &&
           init.BaudRatePrescaler <= SPI_BAUDRATEPRESCALER_256 &&
           init.FirstBit <= SPI_FIRSTBIT_LSB && init.TIMode == SPI_TIMODE_DISABLE &&
           init.CRCCalculation <= SPI_CRCCALCULATION_ENABLE &&
           init.CRCPolynomial <= spi::CRCPOLY.extract(~0u);
}

// Claims the handle for one transfer; HAL_BUSY when a transfer already holds it. An
// interrupt that pre-empts between the test and the claim runs its own transfer to
// completion and hands the handle back before this one continues.
HAL_StatusTypeDef claim(SPI_HandleTypeDef* hspi) {
    if (hspi == nullptr || hspi->Instance == nullptr) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_BUSY) {
        return HAL_BUSY;
    }
    if (hspi->State != HAL_SPI_STATE_READY) {
        return HAL_ERROR;
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    return HAL_OK;
}

// Inside an exception handler the tick cannot end a flag wait, so it is bounded in polls
// too: each wait covers at most one data item of at most 16 bits, each bit 2^(BR+1) bus
// clocks (reference manual: SPI_CR1 BR), and a bus clock at most 16 core cycles (the
// largest APB divider). In thread mode the tick-measured time-out alone applies.
constexpr std::uint32_t kMaxItemBits = 16;
constexpr std::uint32_t kMaxCorePerBusClock = 16;

std::uint32_t poll_bound(const SPI_HandleTypeDef* hspi) {
    if (!hal_detail::tick_stands_still()) {
        return hal_detail::kNoPollBound;
    }
    const std::uint32_t bus_clocks_per_bit = 2u << hspi->Init.BaudRatePrescaler;
    return hal_detail::kPollMargin * kMaxItemBits * bus_clocks_per_bit * kMaxCorePerBusClock;
}

// One full-duplex exchange per data item: write when TXE, collect when RXNE. Waiting for
// each received item before sending the next keeps the receive register from overrunning
// whatever the caller's speed.
HAL_StatusTypeDef exchange(SPI_HandleTypeDef* hspi, const std::uint8_t* tx, std::uint8_t* rx,
                           std::uint16_t size, std::uint32_t timeout) {
    const std::uint32_t base = hspi->Instance->base;
    const std::uint32_t tickstart = HAL_GetTick();
    const std::uint32_t max_polls = poll_bound(hspi);

    if (!reg::is_set(spi::SPI_CR1(base), spi::SPE)) {
        reg::set(spi::SPI_CR1(base), spi::SPE);
    }
    // A byte left over from an earlier aborted transfer must not be taken for ours.
    if (reg::is_set(spi::SPI_SR(base), spi::RXNE)) {
        (void)reg::read(spi::SPI_DR(base));
    }
    for (std::uint16_t i = 0; i < size; ++i) {
        if (wait_flag(spi::SPI_SR(base), spi::TXE, true, tickstart, timeout, max_polls) != HAL_OK) {
            return HAL_TIMEOUT;
        }
        reg::write(spi::SPI_DR(base), spi::DR.value(tx[i]));
        if (wait_flag(spi::SPI_SR(base), spi::RXNE, true, tickstart, timeout, max_polls) !=
            HAL_OK) {
            return HAL_TIMEOUT;
        }
        const std::uint32_t received = reg::get(spi::SPI_DR(base), spi::DR);
        if (rx != nullptr) {
            rx[i] = static_cast<std::uint8_t>(received);
        }
    }
    // (reference manual: BSY clears when the last frame has left the shift register;
    // only then may the chip select rise.)
    if (wait_flag(spi::SPI_SR(base), spi::BSY, false, tickstart, timeout, max_polls) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    const std::uint32_t sr = reg::read(spi::SPI_SR(base));
    if ((sr & (spi::OVR.mask() | spi::MODF.mask())) != 0) {
        // (reference manual: OVR clears by reading DR then SR.)
        (void)reg::read(spi::SPI_DR(base));
        (void)reg::read(spi::SPI_SR(base));
        hspi->ErrorCode = HAL_SPI_ERROR_FLAG;
        return HAL_ERROR;
    }
    return HAL_OK;
}

HAL_StatusTypeDef transfer(SPI_HandleTypeDef* hspi, const std::uint8_t* tx, std::uint8_t* rx,
                           std::uint16_t size, std::uint32_t timeout) {
    const HAL_StatusTypeDef claimed = claim(hspi);
    if (claimed != HAL_OK) {
        return claimed;
    }
    HAL_StatusTypeDef status = HAL_ERROR;
    if (tx != nullptr && size != 0 && hspi->Init.Mode == SPI_MODE_MASTER &&
        hspi->Init.Direction == SPI_DIRECTION_2LINES) {
        status = exchange(hspi, tx, rx, size, timeout);
    }
    hspi->State = HAL_SPI_STATE_READY;
    return status;
}

}  // namespace

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    if (hspi == nullptr || hspi->Instance == nullptr) {
        return HAL_ERROR;
    }
    // A copy taken before any register access: the compiler can then fold a caller's
    // constant settings into the register values (a register write might, as far as it
    // knows, change the handle).
    const SPI_InitTypeDef init = hspi->Init;
    if (!valid_init(init)) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    const std::uint32_t base = hspi->Instance->base;

    reg::clear(spi::SPI_CR1(base), spi::SPE);
    const bool master = init.Mode == SPI_MODE_MASTER;
    const bool soft_nss = init.NSS == SPI_NSS_SOFT;
    // (reference manual: a master with software NSS needs SSI high, or it sees a mode
    // fault and drops out of master mode.)
    reg::write(spi::SPI_CR1(base),
               spi::CPHA.value(init.CLKPhase) | spi::CPOL.value(init.CLKPolarity) |
                   spi::MSTR.value(master ? 1u : 0u) | spi::BR.value(init.BaudRatePrescaler) |
                   spi::LSBFIRST.value(init.FirstBit) | spi::SSM.value(soft_nss ? 1u : 0u) |
                   spi::SSI.value(soft_nss && master ? 1u : 0u) |
                   spi::RXONLY.value(init.Direction == SPI_DIRECTION_2LINES_RXONLY ? 1u : 0u) |
                   spi::BIDIMODE.value(init.Direction == SPI_DIRECTION_1LINE ? 1u : 0u) |
                   spi::DFF.value(init.DataSize) | spi::CRCEN.value(init.CRCCalculation));
    reg::write(spi::SPI_CR2(base), spi::SSOE.value(init.NSS == SPI_NSS_HARD_OUTPUT ? 1u : 0u));
    reg::write(spi::SPI_CRCPR(base), spi::CRCPOLY.value(init.CRCPolynomial));
    reg::clear(spi::SPI_I2SCFGR(base), spi::I2SMOD);

    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, std::uint8_t* pData, std::uint16_t Size,
                                   std::uint32_t Timeout) {
    return transfer(hspi, pData, nullptr, Size, Timeout);
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, std::uint8_t* pTxData,
                                          std::uint8_t* pRxData, std::uint16_t Size,
                                          std::uint32_t Timeout) {
    if (pRxData == nullptr) {
        return HAL_ERROR;
    }
    return transfer(hspi, pTxData, pRxData, Size, Timeout);
}
