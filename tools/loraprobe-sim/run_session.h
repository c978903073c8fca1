// What the program does in the process that runs the board: the console on stdout, the
// outputs of the sink table (sinks.h) attached to the board and its air, the progress line
// on a terminal, and the watch that decides at each watch point whether the run goes on.
//
// The run ends early, at the next watch point, when a stop signal arrived (the handler
// of stop_signals.h), when stdout's reader went away (EPIPE: as if by SIGPIPE), or when
// the console or an output cannot be written (End::Failed, naming the option and the
// error). Each file then holds every record up to the last event; nothing is buffered.
// Watch points come about every kWatchWall of wall time (the virtual stride adapts), so
// a stop takes effect within a few tens of milliseconds; where they fall changes nothing
// the run shows (the runners pause there, and neither skips less for it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sim/board/board.h"
#include "sim/board/console_stream.h"
#include "sim/serial/progress_line.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

class RunSession {
  public:
    static constexpr std::chrono::milliseconds kWatchWall{25};

    // `health` outlives the run and is shared with the board's process. `clock`: the wall
    // clock the watch points and the progress line follow.
    RunSession(std::vector<BoundSink> sinks, SinkHealth& health, bool timestamps,
               const volatile int* interrupt,
               serial::WallClock& clock = serial::steady_wall_clock());

    // Attaches the console and the sinks to `board` (the board process's set-up step).
    void attach(Board& board);
    // The watch of BoardConfig::watch.
    WatchStep watch(Nanos now);
    // Erases the progress line at the end of the run (in the program's own process, which
    // may not be the one that drew it).
    void end_progress();

    // Wires attach() and watch() into `config` (before the run; keeps its own set-up).
    static void install(const std::shared_ptr<RunSession>& session, BoardConfig& config);

  private:
    void fail(const std::string& what);

    std::vector<BoundSink> sinks_;
    SinkHealth& health_;
    bool timestamps_;
    const volatile int* interrupt_;
    std::unique_ptr<ConsoleStream> console_;
    // Drawn at watch points where the console is at a line's start (when stdout is a
    // terminal, possibly the same one), erased before the console starts a line.
    std::unique_ptr<serial::ProgressLine> progress_;
    bool stdout_is_terminal_ = false;
    bool console_at_line_start_ = true;
    serial::WallClock& clock_;
    Nanos stride_ = kNsPerMs;
    Nanos last_wall_ = 0;
};

}  // namespace sim::cli
