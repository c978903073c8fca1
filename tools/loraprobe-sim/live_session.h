// What ties a run to the person watching it: USART1 on a pseudo-terminal (--pty), virtual
// time paced to the wall clock (--realtime), and the progress line on a terminal.
//
// All three need the run to come up for air now and then, so the set-up schedules one
// recurring event on the board: every kFineStep of virtual time with a terminal or
// pacing (a character at 115200 bit/s takes 87 us; a person notices 1 ms), every
// kCoarseStep for the progress line alone (so an idle board still skips most ticks).
// Characters typed on the terminal go to USART1's RX line in order, one character time
// each; what USART1 transmits goes to the terminal as it leaves the pin.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "sim/board/board.h"
#include "sim/serial/pty_bridge.h"

namespace sim::cli {

struct LiveSession {
    std::shared_ptr<serial::PtyBridge> pty;  // null: no terminal
    std::optional<double> realtime;          // speed factor; unset: as fast as possible
    bool progress = false;                   // the progress line (shown only on a terminal)
};

inline constexpr Nanos kFineStep = kNsPerMs;
inline constexpr Nanos kCoarseStep = 100 * kNsPerMs;

// A board set-up that attaches the session, then calls `then` (if any). `until` is the
// run's end (the progress line is cleared there).
std::function<void(Board&)> live_session_setup(const LiveSession& session, Nanos until,
                                               std::function<void(Board&)> then);

}  // namespace sim::cli
