// HAL SPI and UART flag waits on a peripheral that never answers: in thread mode the
// tick-measured time-out ends them; inside an exception handler, where the tick stands
// still, a poll count does. The peripherals and the core registers are a test model behind
// the host build's mmio seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "stm32f1xx_hal.h"

std::uint32_t SystemCoreClock = 48'000'000;

namespace {

constexpr std::uint32_t kIcsr = 0xE000ED04u;
constexpr std::uint32_t kSpi1Sr = 0x40013008u;
constexpr std::uint32_t kUsart1Sr = 0x40013800u;
constexpr std::uint32_t kExti0Exception = 22;  // IRQ 6 + 16
constexpr std::uint32_t kSpiTxeRxne = 0x3u;    // SPI_SR: TXE, RXNE; BSY (bit 7) clear
constexpr std::uint32_t kUsartTxeTc = 0xC0u;   // USART_SR: TXE, TC

std::uint32_t g_tick = 0;
bool g_tick_runs = false;
std::uint32_t g_vectactive = 0;
std::map<std::uint32_t, std::uint32_t> g_regs;
std::uint64_t g_status_polls = 0;

}  // namespace

std::uint32_t HAL_GetTick() {
    return g_tick_runs ? g_tick++ : g_tick;
}

extern "C" std::uint32_t lp_host_mmio_read32(std::uint32_t address) {
    if (address == kIcsr) {
        return g_vectactive;  // VECTACTIVE in bits 8..0
    }
    if (address == kSpi1Sr || address == kUsart1Sr) {
        ++g_status_polls;
    }
    return g_regs[address];
}

extern "C" void lp_host_mmio_write32(std::uint32_t address, std::uint32_t value) {
    if (address != kSpi1Sr && address != kUsart1Sr) {
        g_regs[address] = value;
    }
}

void HAL_SPI_MspInit(SPI_HandleTypeDef*) {}
void HAL_UART_MspInit(UART_HandleTypeDef*) {}
std::uint32_t HAL_RCC_GetPCLK1Freq() {
    return SystemCoreClock / 2;
}
std::uint32_t HAL_RCC_GetPCLK2Freq() {
    return SystemCoreClock;
}

namespace {

SPI_HandleTypeDef spi_handle() {
    SPI_HandleTypeDef h{};
    h.Instance = SPI1;
    h.Init.Mode = SPI_MODE_MASTER;
    h.Init.Direction = SPI_DIRECTION_2LINES;
    h.Init.DataSize = SPI_DATASIZE_8BIT;
    h.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
    h.State = HAL_SPI_STATE_READY;
    return h;
}

UART_HandleTypeDef uart_handle() {
    UART_HandleTypeDef h{};
    h.Instance = USART1;
    h.Init.BaudRate = 115200;
    h.Init.WordLength = UART_WORDLENGTH_8B;
    h.gState = HAL_UART_STATE_READY;
    return h;
}

class HalWait : public ::testing::Test {
  protected:
    void SetUp() override {
        g_tick = 1000;
        g_tick_runs = false;
        g_vectactive = 0;
        g_regs.clear();
        g_status_polls = 0;
    }
};

// (SPI at 6 MHz: 8 bits of 8 bus clocks, a bus clock at most 16 core cycles, times 10,
// for 16-bit items) Generous next to the 64 core cycles one byte takes here, and finite.
constexpr std::uint64_t kSpiPollBound = 10ull * 16 * 8 * 16;
// (115200 baud: 2 frames of 12 bits of 417 core cycles, times 10)
constexpr std::uint64_t kUartPollBound = 10ull * 2 * 12 * (48'000'000 / 115200 + 1);

TEST_F(HalWait, SpiThatNeverAnswersInsideAHandlerGivesUpAfterTheBoundedPolls) {
    g_vectactive = kExti0Exception;
    SPI_HandleTypeDef h = spi_handle();
    std::uint8_t byte = 0x42;
    EXPECT_EQ(HAL_SPI_Transmit(&h, &byte, 1, 500), HAL_TIMEOUT);
    EXPECT_GE(g_status_polls, kSpiPollBound);
    EXPECT_LE(g_status_polls, kSpiPollBound + 2);
    EXPECT_EQ(h.State, HAL_SPI_STATE_READY) << "the handle is given back";
}

TEST_F(HalWait, SpiThatNeverAnswersInThreadModeRunsToTheTickTimeOut) {
    g_tick_runs = true;
    SPI_HandleTypeDef h = spi_handle();
    std::uint8_t byte = 0x42;
    const std::uint32_t start = g_tick;
    EXPECT_EQ(HAL_SPI_Transmit(&h, &byte, 1, 500), HAL_TIMEOUT);
    EXPECT_GE(g_tick - start, 500u) << "ended by the tick, not by a poll count";
}

TEST_F(HalWait, HealthySpiInsideAHandlerCompletes) {
    g_vectactive = kExti0Exception;
    g_regs[kSpi1Sr] = kSpiTxeRxne;
    SPI_HandleTypeDef h = spi_handle();
    std::uint8_t tx[3] = {0x01, 0x00, 0x00};
    std::uint8_t rx[3] = {};
    EXPECT_EQ(HAL_SPI_TransmitReceive(&h, tx, rx, 3, 500), HAL_OK);
}

TEST_F(HalWait, UartThatNeverAnswersInsideAHandlerGivesUpAfterTheBoundedPolls) {
    g_vectactive = kExti0Exception;
    UART_HandleTypeDef h = uart_handle();
    const std::uint8_t c = 'x';
    EXPECT_EQ(HAL_UART_Transmit(&h, &c, 1, 100), HAL_TIMEOUT);
    EXPECT_GE(g_status_polls, kUartPollBound);
    EXPECT_LE(g_status_polls, kUartPollBound + 2);
    EXPECT_EQ(h.gState, HAL_UART_STATE_READY);
}

TEST_F(HalWait, HealthyUartInsideAHandlerCompletes) {
    g_vectactive = kExti0Exception;
    g_regs[kUsart1Sr] = kUsartTxeTc;
    UART_HandleTypeDef h = uart_handle();
    const std::uint8_t line[] = {'o', 'k', '\r', '\n'};
    EXPECT_EQ(HAL_UART_Transmit(&h, line, sizeof line, 100), HAL_OK);
}

}  // namespace
