// What the program does in the process that runs the board: the console on stdout, the
// SPI trace and the air log streamed to their files one whole line per write(2), and the
// watch that decides at each watch point whether the run goes on.
//
// The run ends early, at the next watch point, when a stop signal arrived (the handler
// of stop_signals.h), when stdout's reader went away (EPIPE: as if by SIGPIPE), or when
// the console or an output cannot be written (End::Failed, naming the option and the
// error). Each file then holds every line up to the last event; nothing is buffered.
// Watch points come about every kWatchWall of wall time (the virtual stride adapts), so
// a stop takes effect within a few tens of milliseconds.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/board/board.h"
#include "sim/board/console_stream.h"
#include "sim/trace/output_file.h"

namespace sim::cli {

struct SessionPaths {
    std::string spi_trace;  // where to write (a staged file); empty: none
    std::string air_log;
};

class RunSession {
  public:
    static constexpr std::chrono::milliseconds kWatchWall{25};

    RunSession(SessionPaths paths, bool timestamps, const volatile int* interrupt);

    // Attaches the console, the writers and their observers to `board` (the board
    // process's set-up step).
    void attach(Board& board);
    // The watch of BoardConfig::watch.
    WatchStep watch(Nanos now);

    // Wires attach() and watch() into `config` (before the run; keeps its own set-up).
    static void install(const std::shared_ptr<RunSession>& session, BoardConfig& config);

  private:
    struct Output {
        std::string option;
        std::unique_ptr<trace::OutputFile> file;
    };
    void write(Output& out, std::string_view line);
    void fail(const std::string& what);

    SessionPaths paths_;
    bool timestamps_;
    const volatile int* interrupt_;
    std::unique_ptr<ConsoleStream> console_;
    Output spi_{"--spi-trace", nullptr};
    Output air_{"--air-log", nullptr};
    std::map<std::uint64_t, Nanos> announced_end_;  // transmissions on the air
    std::optional<std::string> failure_;
    Nanos stride_ = kNsPerMs;
    std::chrono::steady_clock::time_point last_wall_{};
};

}  // namespace sim::cli
