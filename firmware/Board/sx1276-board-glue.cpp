// The part of the board support that touches no peripheral: single-register access over
// the frame functions, the DIO0/DIO1 levels by name, and the dispatch of a DIO line to the
// driver's handler. The driver's test boards link it beside their own frames, pins and
// interrupts, so what they exercise is this code and not a copy of it.
#include <cstddef>
#include <cstdint>

#include "sx1276-board.h"

namespace {

constexpr std::size_t kDioCount = 6;

// The driver's DIO handlers, indexed by DIO number. Written only by SX1276SetDioHandlers
// in thread context before the board lets a DIO interrupt through; read by the DIO
// interrupts.
DioIrqHandler* DIOx_IRQ_Function[kDioCount];

}  // namespace

void SX1276Write(std::uint32_t addr, std::uint8_t data) {
    SX1276WriteBuffer(addr, &data, 1);
}

std::uint8_t SX1276Read(std::uint32_t addr) {
    std::uint8_t data = 0;
    SX1276ReadBuffer(addr, &data, 1);
    return data;
}

void SX1276SetDioHandlers(DioIrqHandler** irqHandlers) {
    for (std::size_t i = 0; i < kDioCount; ++i) {
        DIOx_IRQ_Function[i] = irqHandlers[i];
    }
}

void DIO_IRQ_Handler(std::uint8_t id) {
    if (id >= kDioCount) {
        return;
    }
    DioIrqHandler* handler = DIOx_IRQ_Function[id];
    if (handler != nullptr) {
        handler(nullptr);
    }
}

std::uint32_t SX1276GetDio0PinState() {
    return SX1276GetDioPinState(0);
}

std::uint32_t SX1276GetDio1PinState() {
    return SX1276GetDioPinState(1);
}
