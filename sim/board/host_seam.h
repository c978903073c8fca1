// The host seam: the far side of the firmware's mmio and core calls (firmware/Hal/mmio.h)
// when the firmware is built for the PC and runs natively on a virtual Board.
//
// Needs: one Board per process and the firmware's vector table `g_pfnVectors`.
// Assumes: a single thread; the firmware is entered through its reset vector by `run` and
// never returns by itself, so the run ends by a non-local jump back into `run`.
// Every register access costs kAccessCycles of HCLK and is an interrupt check point, as
// is every tick poll. Idle waiting is skipped: kIdleRepeats tick polls in a row, or
// kIdleRepeats identical reads of one register with only tick polls between them, jump
// straight to the next scheduled event.
// Does not: model instruction timing of the firmware's own code (only its bus accesses
// and exception entry/return cost time), or survive a firmware that spins without ever
// touching a register or the tick.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/board/board.h"

namespace sim::host {

constexpr unsigned kAccessCycles = 4;           // peripheral load/store over the APB bridge
constexpr unsigned kTickPollCycles = 4;         // the tick read and its compare
constexpr unsigned kExceptionEntryCycles = 12;  // (Cortex-M3: 12-cycle stacking)
constexpr unsigned kExceptionReturnCycles = 12;
constexpr unsigned kIdleRepeats = 3;

struct SeamOutcome {
    RunResult::End end = RunResult::End::TimeReached;
    std::string reason;
};

// Runs the firmware from its reset vector on `board` until `until` or until it halts.
// Call at most once per process: the firmware's statics start zeroed only once.
SeamOutcome run(Board& board, Nanos until);

// Name of an exception as the reason texts use it ("SysTick", "IRQ 23").
std::string exception_name(int exception);

// Check-point observation, for tests that interrupt the firmware at a chosen instant.
// Check points are numbered from 0 in the order they occur in this process; the hook is
// called at the start of each one (before pending exceptions are taken), with its index
// and the virtual time, so an input it drives there is served at that same check point.
// Set it from BoardConfig::setup; an empty function removes it.
using CheckpointHook = std::function<void(std::uint64_t index, Nanos now)>;
void set_checkpoint_hook(CheckpointHook hook);
// Check points passed so far in this process.
std::uint64_t checkpoint_count();

}  // namespace sim::host
