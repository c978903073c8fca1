// What ties a run to the person watching it: USART1 on a pseudo-terminal (--pty) and
// virtual time paced to the wall clock (--realtime). (The progress line belongs to the
// run session, which also writes the console.)
//
// Both act at the run's watch points (BoardConfig::watch), which come at least every kStep
// of virtual time while either is on (a character at 115200 bit/s takes 87 us; a person
// notices 1 ms). They schedule nothing on the board, and a watch point bounds none of the
// emulator's skips of idle time, so what the board does, and the emulator's figures, are
// the same paced or not, however fast or slow the wall clock goes. Without either, the
// watch is left as it is.
// Characters typed on the terminal go to USART1's RX line at the first watch point after
// they arrive, one character time each; what USART1 transmits goes to the terminal as it
// leaves the pin. Pacing sleeps in pieces of at most kPaceSlice of wall time and stops
// sleeping when a stop signal comes, so a long idle stretch still ends at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "sim/board/board.h"
#include "sim/serial/pty_bridge.h"
#include "sim/serial/wall_clock.h"

namespace sim::cli {

struct LiveSession {
    std::shared_ptr<serial::PtyBridge> pty;  // null: no terminal
    std::optional<double> realtime;          // speed factor; unset: as fast as possible
    serial::WallClock* clock = &serial::steady_wall_clock();
};

inline constexpr Nanos kStep = kNsPerMs;
inline constexpr std::chrono::milliseconds kPaceSlice{25};

// Adds the session to `config`'s set-up and watch (after RunSession::install, whose watch it
// wraps); `config.interrupt` is the stop signal it minds while it sleeps.
void install(const LiveSession& session, BoardConfig& config);

}  // namespace sim::cli
