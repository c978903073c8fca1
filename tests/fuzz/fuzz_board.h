// Fuzzing seam at the board boundary: a transceiver that answers every register read and
// every FIFO burst with bytes taken from the fuzz input (a broken or hostile chip), a DIO1
// level and a millisecond tick that the input drives too, and fatal hooks that jump back
// into the harness instead of stopping the board.
//
// Needs: the driver (sx1276.cpp, sx1276-radio.cpp), the timer service (timer.cpp) and the
// board's glue (sx1276-board-glue.cpp, sx1276-board-hooks.cpp) linked beside it;
// the harness sets `chip().input` before every call into the driver.
// Assumes: one input at a time (libFuzzer runs inputs one after another in one thread).
// Does not: model the chip's registers (writes are accepted and forgotten), nor check
// the driver's frames; the sanitizers and the libFuzzer time-out are the oracles.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <csetjmp>
#include <cstdint>

#include "radio.h"
#include "sx1276.h"

namespace fuzzboard {

// Why the driver left through a fatal hook.
enum class Fatal : int { None = 0, ConfigError = 1, ChipError = 2, ErrorHandler = 3 };

struct Chip {
    FuzzedDataProvider* input = nullptr;
    // What a read answers once the input is used up: a dead chip or an open bus.
    std::uint8_t deadBus = 0x00;
    // Reads during SX1276Init come from the input only when this is set, so that most
    // inputs spend their bytes on the operations rather than on start-up.
    bool hostile = true;
    // Interrupts may pre-empt the main loop at bus accesses (see preemptHook).
    bool preemption = false;

    // 1 while a DIO handler runs: the tick stands still there (SysTick is outranked)
    // and DIO handlers never nest.
    int irqDepth = 0;
    // Hold depth of the DIO guard (irq::dio_hold): while it is above 0 an edge only
    // becomes pending, as at the NVIC, and is served when the outermost hold is released
    // or, inside a handler, when that handler returns. Bit n: DIO line n pending.
    std::uint32_t maskDepth = 0;
    std::uint8_t pendingLines = 0;

    std::uint32_t tick = 0;
    bool tickFromInput = true;

    // Where the fatal hooks return to; armed by the harness for each input.
    std::jmp_buf* fatalJump = nullptr;
    Fatal fatal = Fatal::None;
    const char* fatalWhat = nullptr;
    std::int32_t fatalValue = 0;

    // Called by the bus functions in main-loop context: the harness may raise a DIO edge
    // there, as one arriving mid-operation would (served at once, or on release of the
    // guard).
    void (*preemptHook)() = nullptr;
};

Chip& chip();

// Fresh chip for the next input (the board glue keeps the driver's handler table, which
// the driver hands over only in SX1276Init).
void reset(FuzzedDataProvider* input, std::uint32_t startTick);

// Runs the board's dispatch of DIO line `id` (0..5) as the interrupt chain does: in
// interrupt context, with the tick frozen; pending while the DIO guard is held.
void raiseDio(std::uint8_t id);

// Sum of the bus traffic, so that reads are not optimised away; no other use.
std::uint32_t busChecksum();

}  // namespace fuzzboard
