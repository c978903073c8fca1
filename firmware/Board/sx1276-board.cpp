// Board support for the SX1276 on this module's peripherals: SPI frames, reset pulse, pin
// set-up, DIO interrupts and the activity lines. What touches no peripheral is in
// sx1276-board-glue.cpp and sx1276-board-hooks.cpp, the console reports of radio errors in
// sx1276-board-errors.cpp; the driver's `Radio` operation table is the driver's
// (Radio/sx1276/sx1276-radio.cpp).
#include "sx1276-board.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "irq_guard.h"
#include "main.h"
#include "stm32f1xx_hal.h"
#include "timer.h"

namespace {

// (datasheet: SPI interface) bit 7 of the address byte selects the direction; bits 6..0
// are the register address.
constexpr std::uint8_t kSpiWriteBit = 0x80;
constexpr std::uint8_t kSpiAddressMask = 0x7F;
// A read clocks this dummy byte out after the address byte.
constexpr std::uint8_t kSpiReadFiller = 0x00;
constexpr std::uint32_t kSpiTimeoutMs = 500;

// (datasheet: manual reset) NRESET low for at least 100 us, then 5 ms before the chip
// accepts SPI access. DelayMs lasts at least what it is given.
constexpr std::uint32_t kResetPulseMs = 1;
constexpr std::uint32_t kResetRecoveryMs = 5;

constexpr std::size_t kDioCount = 6;
// Interrupt number of DIO0..DIO5 (EXTI lines 0..4 have their own vectors; line 5 shares
// the vector of lines 5..9).
constexpr std::array<IRQn_Type, kDioCount> kDioIrq = {EXTI0_IRQn, EXTI1_IRQn, EXTI2_IRQn,
                                                      EXTI3_IRQn, EXTI4_IRQn, EXTI9_5_IRQn};
constexpr std::array<std::uint16_t, kDioCount> kDioPinMask = {GPIO_PIN_0, GPIO_PIN_1, GPIO_PIN_2,
                                                              GPIO_PIN_3, GPIO_PIN_4, GPIO_PIN_5};

// Written only by SX1276IoIrqInit in thread context (after the handler table and the
// interrupt lines); read by the DIO interrupts, which drop edges while it is false.
volatile bool LoRaIOInitFlag = false;

GPIO_PinState level(std::uint8_t state) {
    return state != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // namespace

// Staging areas of every transceiver frame: one address byte plus at most 255 data
// bytes. Used by the main loop and the DIO interrupts (driver handlers) together with
// the chip select and hspi1; each frame holds a DioIrqGuard from staging to copy-out, so
// a DIO interrupt never enters a main-loop frame.
std::uint8_t SPI_WriteBuffer[260];
std::uint8_t SPI_ReadBuffer[260];

namespace {

// One frame, write or read as bit 7 of `first` says: the address byte and `size` data
// bytes staged, sent with the chip selected, and for a read the answer copied out. The
// two directions differ in three places only, so they share one body.
void frame(std::uint8_t first, std::uint8_t* buffer, std::uint8_t size) {
    const bool write = (first & kSpiWriteBit) != 0;
    const irq::DioIrqGuard guard;  // the staging arrays are shared until copied out
    SPI_WriteBuffer[0] = first;
    for (std::size_t i = 0; i < size; ++i) {
        SPI_WriteBuffer[1 + i] = write ? buffer[i] : kSpiReadFiller;
    }
    const auto length = static_cast<std::uint16_t>(size + 1);
    HAL_GPIO_WritePin(kNssPort, kNssPin, GPIO_PIN_RESET);
    // The status is not examined: a broken bus is found by the application's
    // write/read-back self-test.
    if (write) {
        (void)HAL_SPI_Transmit(&hspi1, SPI_WriteBuffer, length, kSpiTimeoutMs);
    } else {
        (void)HAL_SPI_TransmitReceive(&hspi1, SPI_WriteBuffer, SPI_ReadBuffer, length,
                                      kSpiTimeoutMs);
    }
    HAL_GPIO_WritePin(kNssPort, kNssPin, GPIO_PIN_SET);
    if (!write) {
        for (std::size_t i = 0; i < size; ++i) {
            buffer[i] = SPI_ReadBuffer[1 + i];
        }
    }
}

}  // namespace

void SX1276WriteBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size) {
    frame(static_cast<std::uint8_t>(addr | kSpiWriteBit), buffer, size);
}

void SX1276ReadBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size) {
    frame(static_cast<std::uint8_t>(addr & kSpiAddressMask), buffer, size);
}

void SX1276Reset() {
    HAL_GPIO_WritePin(kResetPort, kResetPin, GPIO_PIN_RESET);
    DelayMs(kResetPulseMs);
    HAL_GPIO_WritePin(kResetPort, kResetPin, GPIO_PIN_SET);
    DelayMs(kResetRecoveryMs);
}

void SX1276IoInit() {
    GPIO_InitTypeDef GPIO_InitStruct = {};

    __HAL_RCC_GPIOF_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();

    HAL_GPIO_WritePin(kResetPort, kResetPin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(kNssPort, kNssPin, GPIO_PIN_SET);

    GPIO_InitStruct.Pin = kDioPins & ~kDio1Pin;
    GPIO_InitStruct.Mode = GPIO_MODE_IT_RISING;
    GPIO_InitStruct.Pull = GPIO_PULLDOWN;
    HAL_GPIO_Init(GPIOF, &GPIO_InitStruct);
    // DIO1 carries FifoLevel in FSK: it rises when a reception has bytes to drain and
    // falls when a transmission's FIFO drops to its threshold and wants a refill, so
    // both edges interrupt (the handler acts on the level the activity needs). Refilling
    // at the threshold rather than at FifoEmpty leaves the interrupt FifoThresh byte
    // times instead of one.
    GPIO_InitStruct.Pin = kDio1Pin;
    GPIO_InitStruct.Mode = GPIO_MODE_IT_RISING_FALLING;
    HAL_GPIO_Init(GPIOF, &GPIO_InitStruct);

    GPIO_InitStruct.Pin = kResetPin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOF, &GPIO_InitStruct);

    GPIO_InitStruct.Pin = kNssPin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}

void SX1276IoIrqInit(DioIrqHandler** irqHandlers) {
    if (irqHandlers == nullptr) {
        return;
    }
    SX1276SetDioHandlers(irqHandlers);
    for (std::size_t i = 0; i < kDioCount; ++i) {
        if (irqHandlers[i] != nullptr) {
            HAL_NVIC_SetPriority(kDioIrq[i], DIO_IRQ_PREEMPT_PRIORITY, DIO_IRQ_SUB_PRIORITY);
            HAL_NVIC_EnableIRQ(kDioIrq[i]);
        } else {
            HAL_NVIC_DisableIRQ(kDioIrq[i]);
        }
    }
    // The handler table must be complete before an interrupt can see the flag.
    std::atomic_signal_fence(std::memory_order_release);
    LoRaIOInitFlag = true;
}

void HAL_GPIO_EXTI_Callback(std::uint16_t GPIO_Pin) {
    if (!LoRaIOInitFlag) {
        return;
    }
    for (std::size_t id = 0; id < kDioCount; ++id) {
        if (GPIO_Pin == kDioPinMask[id]) {
            DIO_IRQ_Handler(static_cast<std::uint8_t>(id));
            return;
        }
    }
}

std::uint32_t SX1276GetDioPinState(std::uint8_t dio) {
    if (dio >= kDioCount) {
        return 0;
    }
    return HAL_GPIO_ReadPin(kDioPort, kDioPinMask[dio]) == GPIO_PIN_SET ? 1u : 0u;
}

void SX1276DbgPinTxWrite(std::uint8_t state) {
    HAL_GPIO_WritePin(kActivityPort, kTxActivityPin, level(state));
}

void SX1276DbgPinRxWrite(std::uint8_t state) {
    HAL_GPIO_WritePin(kActivityPort, kRxActivityPin, level(state));
}
