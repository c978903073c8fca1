// The board as a hostile chip sees it: bus reads, the DIO levels and the passing of time
// come from the fuzz input; writes and pin hooks are accepted and dropped. The `Radio`
// table is the driver's (Radio/sx1276/sx1276-radio.cpp); single-register access, DIO
// dispatch and the antenna/oscillator hooks are the board's own (Board/sx1276-board-glue.cpp,
// sx1276-board-hooks.cpp).
#include "fuzz_board.h"

#include <cstdlib>

#include "irq_guard.h"
#include "main.h"
#include "sx1276-board.h"
#include "timer.h"

namespace fuzzboard {
namespace {

Chip gChip;
std::uint32_t gBusSum = 0;

bool inputLeft() {
    return gChip.input != nullptr && gChip.input->remaining_bytes() != 0;
}

std::uint8_t chipByte() {
    if (!gChip.hostile || !inputLeft()) {
        return gChip.deadBus;
    }
    return gChip.input->ConsumeIntegral<std::uint8_t>();
}

// Mostly 0..3 ms per look at the tick (busy loops see the same tick many times on the
// real core), sometimes a jump of up to 16 s (a long pre-emption); 1 ms once the input
// is used up, so bounded waits end and only unbounded ones hang.
std::uint32_t tickStep() {
    if (!gChip.tickFromInput || !inputLeft()) {
        return 1;
    }
    const auto b = gChip.input->ConsumeIntegral<std::uint8_t>();
    constexpr std::uint8_t kJumpFrom = 0xF0;
    constexpr std::uint32_t kJumpMs = 1000;
    if (b < kJumpFrom) {
        return b & 0x03u;
    }
    return static_cast<std::uint32_t>(b - kJumpFrom + 1) * kJumpMs;
}

[[noreturn]] void fatal(Fatal why, const char* what, std::int32_t value) {
    gChip.fatal = why;
    gChip.fatalWhat = what;
    gChip.fatalValue = value;
    // An interrupt that ended in a fatal hook never returns to the code it pre-empted.
    gChip.irqDepth = 0;
    gChip.maskDepth = 0;
    gChip.pendingLines = 0;
    if (gChip.fatalJump == nullptr) {
        std::abort();  // only reachable outside the harness: nowhere to return to
    }
    std::longjmp(*gChip.fatalJump, static_cast<int>(why));
}

void maybePreempt() {
    // Also while the guard is held: the edge then waits, pending, for the release.
    if (gChip.preemption && gChip.irqDepth == 0 && gChip.preemptHook != nullptr) {
        gChip.preemptHook();
    }
}

}  // namespace

Chip& chip() {
    return gChip;
}

void reset(FuzzedDataProvider* input, std::uint32_t startTick) {
    gChip = Chip{};
    gChip.input = input;
    gChip.tick = startTick;
}

// Serves pending lines, lowest line first (the lower EXTI vector wins at equal
// priority), while nothing holds them off.
void servePending() {
    while (gChip.pendingLines != 0 && gChip.irqDepth == 0 && gChip.maskDepth == 0) {
        const auto id = static_cast<std::uint8_t>(__builtin_ctz(gChip.pendingLines));
        gChip.pendingLines = static_cast<std::uint8_t>(gChip.pendingLines & ~(1u << id));
        ++gChip.irqDepth;
        DIO_IRQ_Handler(id);
        --gChip.irqDepth;
    }
}

void raiseDio(std::uint8_t id) {
    // One priority for all lines: an edge inside a handler waits for it to return.
    gChip.pendingLines = static_cast<std::uint8_t>(gChip.pendingLines | (1u << id));
    servePending();
}

}  // namespace fuzzboard

// ------------------------------------------------------------------ DIO guard

// The NVIC of the real guard reduced to what the driver can observe: held lines stay
// pending and are served on the outermost release.
namespace irq {

void dio_hold() {
    ++fuzzboard::chip().maskDepth;
}

void dio_release() {
    fuzzboard::Chip& c = fuzzboard::chip();
    if (c.maskDepth == 0) {
        return;  // unbalanced release: nothing to give back
    }
    if (--c.maskDepth == 0) {
        fuzzboard::servePending();
    }
}

std::uint32_t dio_hold_depth() {
    return fuzzboard::chip().maskDepth;
}

}  // namespace irq

namespace fuzzboard {

std::uint32_t busChecksum() {
    return gBusSum;
}

}  // namespace fuzzboard

using fuzzboard::chip;

// ------------------------------------------------------------------ time base

// The host seam's idle hint: nothing here skips time.
extern "C" void lp_host_tick_idle(std::uint32_t) {}

std::uint32_t HAL_GetTick() {
    if (chip().irqDepth == 0) {
        chip().tick += fuzzboard::tickStep();
    }
    return chip().tick;
}

// ------------------------------------------------------------------ bus

void SX1276WriteBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size) {
    fuzzboard::maybePreempt();
    std::uint32_t sum = addr;
    for (std::uint8_t i = 0; i < size; ++i) {
        sum += buffer[i];  // the whole source must be readable (ASan checks the range)
    }
    fuzzboard::gBusSum += sum;
}

void SX1276ReadBuffer(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size) {
    fuzzboard::maybePreempt();
    for (std::uint8_t i = 0; i < size; ++i) {
        buffer[i] = fuzzboard::chipByte();  // the whole destination must be writable
    }
    fuzzboard::gBusSum += addr;
}

void SX1276Reset() {}
void SX1276IoInit() {}

void SX1276IoIrqInit(DioIrqHandler** irqHandlers) {
    if (irqHandlers != nullptr) {
        SX1276SetDioHandlers(irqHandlers);  // dispatched by the board's DIO_IRQ_Handler
    }
}

// ------------------------------------------------------------------ hooks

std::uint32_t SX1276GetDioPinState(std::uint8_t /*dio*/) {
    return fuzzboard::chipByte() & 1u;
}

void SX1276DbgPinTxWrite(std::uint8_t /*state*/) {}
void SX1276DbgPinRxWrite(std::uint8_t /*state*/) {}

// The firmware stops in both; here they hand control back to the harness, which ends the
// input as the board would have ended its run.
void SX1276OnConfigError(const char* what, std::int32_t value) {
    fuzzboard::fatal(fuzzboard::Fatal::ConfigError, what, value);
}

void SX1276OnChipError(const char* what) {
    fuzzboard::fatal(fuzzboard::Fatal::ChipError, what, 0);
}

void Error_Handler() {
    fuzzboard::fatal(fuzzboard::Fatal::ErrorHandler, "Error_Handler", 0);
}
