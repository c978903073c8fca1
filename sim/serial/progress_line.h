// One line on standard error showing how far a long run has come: virtual time and speed
// against the wall clock, rewritten in place and cleared at the end.
//
// To use it: call update(virtual_now) as often as convenient (it writes at most every
// kInterval) and finish() when the run ends. Nothing is shown unless the stream is a
// terminal, nor before the run has lasted kDelay, so short runs and logs stay clean.
// The line leaves the cursor at its start, so that other text on the same terminal (the
// console on stdout) can take the line once clear() has erased it, and a process that did
// not draw the line can still erase it (clear_parked()).
#pragma once

#include <string>

#include "sim/serial/wall_clock.h"

namespace sim::serial {

class ProgressLine {
  public:
    static constexpr Nanos kDelay = 2'000'000'000;   // 2 s of wall time
    static constexpr Nanos kInterval = 250'000'000;  // 4 updates a second

    // `fd` is where the line goes (2 for stderr); `terminal` says whether it is one.
    ProgressLine(int fd, bool terminal, WallClock& clock = steady_wall_clock());
    // For stderr, shown only if stderr is a terminal.
    static ProgressLine for_stderr();
    ~ProgressLine();

    void update(Nanos virtual_now);
    // Erases the line if one is shown; the next update due shows it again.
    void clear();
    // Clears the line if one was shown; later updates show nothing.
    void finish();
    // Erases a line that another process may have left at the cursor of `fd` (a terminal);
    // erases nothing when the cursor is after other text.
    static void clear_parked(int fd);

    // The text for a state: "virtual 12.500 s, 3.2x real time".
    static std::string text(Nanos virtual_now, Nanos wall_elapsed);

  private:
    void write_all(const std::string& bytes);

    int fd_;
    bool enabled_;
    WallClock& clock_;
    Nanos wall_start_;
    Nanos next_update_;
    bool shown_ = false;
};

}  // namespace sim::serial
