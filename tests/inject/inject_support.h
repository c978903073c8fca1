// Interrupt injection on the virtual board: find the check points each main-loop
// operation of the test application passes, then deliver one DIO event at exactly one of
// them per fresh board, and judge the run.
//
// Needs: the firmware library and the host runner linked in (one child process per run);
// the check-point hook of the host seam and the board's torn-frame warnings.
// Assumes: the firmware is deterministic, so a run that injects nothing passes the same
// check points at the same virtual times as the recording run up to the injection.
// Does not: inject events the hardware could not produce at that instant (a packet whose
// reception the chip had already abandoned is still sent, and counted as not received).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace sim::inject {

enum class Scenario : std::uint8_t {
    Script,     // the ten steps as they are
    TxTimeout,  // DIO0 not connected: every send ends in the transmit time-out recovery
};

enum class Event : std::uint8_t {
    RxDone,   // a peer packet with a good CRC ends at the check point
    RxError,  // a peer packet with a failing CRC ends at the check point
    TxDone,   // a rising edge on DIO0 while the driver counts a transmission as running
};

const char* name(Scenario s);
const char* name(Event e);

// Check points [first, last] of one main-loop operation.
struct Window {
    std::string name;  // "step 0" .. "step 9", "tx time-out recovery"
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool found = false;
    std::uint64_t size() const { return found ? last - first + 1 : 0; }
};

struct Recording {
    Scenario scenario = Scenario::Script;
    RunResult result;
    Nanos until = 0;
    std::vector<Window> windows;  // steps 0..9, then the recovery (TxTimeout scenario)
    std::uint64_t times_from = 0;
    std::vector<Nanos> times;           // virtual time of check point times_from + n
    std::vector<std::uint8_t> txing;    // the driver's state was RF_TX_RUNNING there
    std::vector<std::uint8_t> chip_tx;  // the chip was in transmit mode there
    const Window* window(const std::string& name) const;
    Nanos time_of(std::uint64_t index) const;
    // The last recorded check point at or before `t` (the first recorded one if none is).
    std::uint64_t last_point_at_or_before(Nanos t) const;
    // Whether `e` is something the hardware can raise at check point `index`.
    bool can_raise(Event e, std::uint64_t index) const;
};

// One run without injection, recording the windows and the time of every check point
// from the start of step 0 on.
Recording record(Scenario scenario);

struct Outcome {
    RunResult result;  // console, console times, warnings and end only
    Nanos stop = 0;    // the run's virtual end
    std::uint64_t index = 0;
    bool raised = false;       // the chip (or the pin) raised the event
    std::uint64_t landed = 0;  // check point at which it was raised
    bool exact = false;        // ... and that check point is at the recorded time
};

// What a forked run records about its injection.
struct Mark {
    bool raised = false;       // the chip (or the pin) raised the event
    bool exact = false;        // ... at the check point chosen for it
    std::uint64_t landed = 0;  // check point at which it was raised
};

// One forked run: its console after the fork (console_from bytes came before it), its chip
// warnings and how it ended, and its mark.
struct ForkedRun {
    RunResult result;
    std::uint64_t console_from = 0;
    Mark mark;
};

// Child k of a forked run, once, right after the fork; and at every check point after it.
using ForkArm = std::function<void(std::size_t k, Board& board)>;
using ForkStep =
    std::function<void(std::size_t k, Board& board, std::uint64_t index, Nanos now, Mark& mark)>;

// One fresh board per child without running each from reset: `config` runs up to check
// point `fork_index`, then forks `children` processes one after another, each going on
// from there (arm, then step at each check point) until `stop`. Results in child order.
std::vector<ForkedRun> run_forked(BoardConfig config, std::uint64_t fork_index,
                                  std::size_t children, Nanos stop, const ForkArm& arm,
                                  const ForkStep& step);

// The injected packet's payload and its dump line.
const std::vector<std::uint8_t>& injected_payload();

// One fresh board per point (run_forked): the board runs up to shortly before the window
// (and before the injected packet starts), then each child injects at its point and stops
// at stop_time. The results come in the order of `points`.
std::vector<Outcome> inject(const Recording& rec, const Window& w, Event e,
                            const std::vector<std::uint64_t>& points);

// Where the runs of window `w` stop: 500 ms after the end of the next step (the script
// went on and every report of the event is out), or after `w` when no step follows.
Nanos stop_time(const Recording& rec, const Window& w);

// What went wrong in an injection run, one text per defect, each starting with its
// category: "torn SPI frame", "console", "lost event", "double report", "script",
// "chip warning", "run end". `abandons_reception`: the operation at the injection point
// ends reception on purpose (a send, sleep, the continuous wave: half duplex), so a packet
// that completes while it runs may be dropped; it must still never be misreported or
// reported twice, and nothing else may be lost.
std::vector<std::string> judge(const Recording& rec, Event e, const Outcome& out,
                               bool abandons_reception = false);

// The check points of `w` one run each, or every stride-th (first and last always in).
// LORAPROBE_INJECT_STRIDE overrides the stride chosen from `max_runs`.
std::vector<std::uint64_t> sample(const Window& w, std::uint64_t max_runs);

}  // namespace sim::inject
