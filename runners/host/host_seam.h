// The host seam: the far side of the firmware's mmio and core calls (firmware/Hal/mmio.h)
// when the firmware is built for the PC and runs natively on a virtual Board.
//
// Needs: one Board per process and the firmware's vector table `g_pfnVectors`.
// Assumes: a single thread; the firmware is entered through its reset vector by `run` and
// never returns by itself, so the run ends by a non-local jump back into `run`.
// Every register access costs kAccessCycles of HCLK and is an interrupt check point, as
// is every tick poll. Idle waiting is skipped: kIdleRepeats tick polls in a row, or
// kIdleRepeats identical reads of one register each separated from the last by tick polls
// only (at least one), jump straight to the next scheduled event. Reads with no tick poll
// between them never count: the firmware may be working between them (reading the active
// exception once per printed character), and a flag wait without a time-out is stepped.
// Where the firmware says it waits for the n-th tick from now (core::tick_idle) and its
// wait is the only one reading the tick (one poll between two hints), the n - 1 ticks
// before it pass at once, up to the next event of any model: their handler runs back to
// back (it only counts) and time jumps to the last tick period.
// Does not: model instruction timing of the firmware's own code (only its bus accesses
// and exception entry/return cost time), or survive a firmware that spins without ever
// touching a register or the tick.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/board/board.h"

namespace sim::host {

constexpr unsigned kAccessCycles = 4;    // peripheral load/store over the APB bridge
constexpr unsigned kTickPollCycles = 4;  // the tick read and its compare
constexpr unsigned kIdleRepeats = 3;

struct SeamOutcome {
    RunResult::End end = RunResult::End::TimeReached;
    std::string reason;
    int stop_signal = 0;
};

// A bound on the board's time set from outside (the end of a world step, sim/world): the
// board never runs past `horizon`; standing at it, the seam calls `pass`, which returns the
// next bound (after handing the board what reached it meanwhile) and says in `woken`
// whether anything did. An idle jump ends at a bound where something reached the board, so
// the code sees it at once; at any other it goes on, so where the bounds fall changes
// nothing the code does. An exception from `pass` ends the run as crashed; `pass`
// returning nullopt (the world ended, early or not) ends it there as its time reached.
struct TimeGate {
    Nanos horizon = 0;
    std::function<std::optional<Nanos>(Nanos reached)> pass;
    bool woken = true;
};

// Runs the firmware from its reset vector on `board` until `until`, until it halts, or
// until `watch` (see BoardConfig::watch; may be empty) ends it. Call at most once per
// process: the firmware's statics start zeroed only once. `skip_idle_ticks` allows the
// whole-period skips (results are the same without). `gate` (may be null) bounds the
// board's time from outside.
SeamOutcome run(Board& board, Nanos until, bool skip_idle_ticks = true,
                std::function<WatchStep(Nanos)> watch = {}, TimeGate* gate = nullptr);

// While the code waits for the tick with a known deadline (a software timer's next expiry,
// a delay; see core::tick_idle) and the seam is letting that wait pass: when the wait ends.
// Until then the code does nothing unless an interrupt comes (from a model's event, or
// from what the world delivers at the time gate). nullopt otherwise.
std::optional<Nanos> code_wait_ends();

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
