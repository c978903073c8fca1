// What ties a run to the person watching it: USART1 on a pseudo-terminal (--pty) and
// virtual time paced to the wall clock (--realtime). (The progress line belongs to the
// run session, which also writes the console.)
//
// Both need the run to come up for air now and then, so the set-up schedules one
// recurring event on the board, every kStep of virtual time (a character at 115200 bit/s
// takes 87 us; a person notices 1 ms). Without either, nothing is scheduled and an idle
// board skips its ticks as usual.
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
};

inline constexpr Nanos kStep = kNsPerMs;

// A board set-up that attaches the session, then calls `then` (if any). `until` is the
// run's end.
std::function<void(Board&)> live_session_setup(const LiveSession& session, Nanos until,
                                               std::function<void(Board&)> then);

}  // namespace sim::cli
