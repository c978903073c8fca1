// What the program does in the process that runs the board: the console on stdout, the
// SPI trace and the air log streamed to their files one whole line per write(2), the air
// capture one whole packet per write(2), the progress line on a terminal, and the watch
// that decides at each watch point whether the run goes on.
//
// The run ends early, at the next watch point, when a stop signal arrived (the handler
// of stop_signals.h), when stdout's reader went away (EPIPE: as if by SIGPIPE), or when
// the console or an output cannot be written (End::Failed, naming the option and the
// error). Each file then holds every line up to the last event; nothing is buffered.
// Watch points come about every kWatchWall of wall time (the virtual stride adapts), so
// a stop takes effect within a few tens of milliseconds; where they fall changes nothing
// the run shows (the runners pause there, and neither skips less for it).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/board/board.h"
#include "sim/board/console_stream.h"
#include "sim/serial/progress_line.h"
#include "sim/trace/loratap_writer.h"
#include "sim/trace/output_file.h"

namespace sim::cli {

struct SessionPaths {
    std::string spi_trace;  // where to write (a staged file); empty: none
    std::string air_log;
    std::string pcap;
};

class RunSession {
  public:
    static constexpr std::chrono::milliseconds kWatchWall{25};

    // `clock`: the wall clock the watch points and the progress line follow.
    RunSession(SessionPaths paths, bool timestamps, const volatile int* interrupt,
               serial::WallClock& clock = serial::steady_wall_clock());

    // Attaches the console, the writers and their observers to `board` (the board
    // process's set-up step).
    void attach(Board& board);
    // The watch of BoardConfig::watch.
    WatchStep watch(Nanos now);
    // Erases the progress line at the end of the run (in the program's own process, which
    // may not be the one that drew it).
    void end_progress();

    // Wires attach() and watch() into `config` (before the run; keeps its own set-up).
    static void install(const std::shared_ptr<RunSession>& session, BoardConfig& config);

  private:
    struct Output {
        std::string option;
        std::unique_ptr<trace::OutputFile> file;
    };
    // Runs `io` (which opens or writes the output of `option` at `path`); a failure ends
    // the run at the next watch point, naming both. Returns whether `io` succeeded.
    template <typename Io>
    bool guarded(const std::string& option, const std::string& path, Io&& io);
    void write(Output& out, std::string_view line);
    void attach_air_log(Board& board);
    void attach_capture(Board& board);
    void fail(const std::string& what);

    SessionPaths paths_;
    bool timestamps_;
    const volatile int* interrupt_;
    std::unique_ptr<ConsoleStream> console_;
    // Drawn at watch points where the console is at a line's start (when stdout is a
    // terminal, possibly the same one), erased before the console starts a line.
    std::unique_ptr<serial::ProgressLine> progress_;
    bool stdout_is_terminal_ = false;
    bool console_at_line_start_ = true;
    Output spi_{"--spi-trace", nullptr};
    Output air_{"--air-log", nullptr};
    std::unique_ptr<trace::LoraTapWriter> pcap_;
    std::optional<std::string> failure_;
    serial::WallClock& clock_;
    Nanos stride_ = kNsPerMs;
    Nanos last_wall_ = 0;
};

}  // namespace sim::cli
