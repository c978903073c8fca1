// The program's output files ("sinks"), one row each in one table: the SPI trace, the air
// log, the capture, the VCD, the console log, the warnings, and the next ones. A row gives the
// option and its help text, how the output goes with several boards (a file per board under a
// derived name, or one file for the air), and whether several boards may share a path that is not a
// regular file (a device, a FIFO); the command line,
// --help, the staging of the files and the same-file checks all come from it. The code of
// each output is one file (sink_NAME.cpp) with the functions its row names. The console on
// stdout is no row: it has no option, and the run session writes it between progress
// lines (run_session.h) or, with several boards, as the combined console (world_run.h).
//
// To add an output: write sink_NAME.cpp (picked up by the build) and give it a row in
// sinks.cpp.
//
// Where the functions run: on_board in the process that runs the board (a host-build
// board runs in a process of its own), on_air where the air runs (the board's own process
// for one board, the simulator's for several), at_world_end in the simulator's process
// when several boards' run has ended. A write error never escapes a sink: it goes to the
// run's SinkHealth, which ends the run at its next watch point and makes the exit status 1.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sim/board/board.h"
#include "sim/trace/output_file.h"
#include "tools/loraprobe-sim/staged_outputs.h"

namespace sim {
class World;
}

namespace sim::cli {

// The first output failure of a run, in memory shared with the processes the run forks
// (host-build boards), so that a failure in any of them, even after its last watch
// point, reaches the simulator's own process.
class SinkHealth {
  public:
    SinkHealth();
    ~SinkHealth();
    SinkHealth(const SinkHealth&) = delete;
    SinkHealth& operator=(const SinkHealth&) = delete;

    // Keeps the first failure (one line); later ones are dropped.
    void fail(std::string_view what);
    std::optional<std::string> failure() const;

  private:
    struct Shared;
    Shared* shared_;
};

// One board's output as its sink is given it.
struct SinkSetup {
    std::string option;  // as messages name it: "--vcd", or "--vcd [a]" with several boards
    std::string path;    // where to write: the staged file, or the device itself
    std::string board;   // the board's name ("board" alone)
    bool timestamps = false;
    Nanos until = 0;  // the end of the run
    SinkHealth* health = nullptr;

    // Runs `io` (which opens or writes the output); a std::system_error becomes the run's
    // failure "<option>: cannot write "<path>": <error>". Returns whether `io` succeeded.
    template <typename Io>
    bool guard(Io&& io) const {
        try {
            io();
            return true;
        } catch (const std::system_error& e) {
            failed(e);
            return false;
        }
    }
    void failed(const std::system_error& e) const;
};

// An output written one record per write(2) as the run goes; after its first error it
// writes no more (the failure is the run's).
class SinkFile {
  public:
    explicit SinkFile(const SinkSetup& setup);
    ~SinkFile();
    SinkFile(const SinkFile&) = delete;
    SinkFile& operator=(const SinkFile&) = delete;
    void append(std::string_view record);

  private:
    SinkSetup setup_;
    std::unique_ptr<trace::OutputFile> file_;  // null once it failed
};

// The air as one board's sink sees it, where the air runs.
struct AirView {
    Air& air;
    int port;                                   // the board's radio; -1 when it has none
    std::function<std::string(int port)> name;  // a sender's name
    Board* board;  // the board itself when it runs here alone (its peers), else null
};

// The air of several boards as a sink sees it when their run has ended.
struct WorldAir {
    World& world;
    const std::vector<std::string>& boards;  // the boards' names
    // The end each transmission announced as it started, by its id (the air's log keeps
    // where it ended).
    const std::map<std::uint64_t, Nanos>& announced_end;
};

// How an output goes with several boards.
enum class PerBoard : std::uint8_t {
    OwnFile,  // one per board: "spi.jsonl" -> "spi.a.jsonl"
    OneFile,  // one for the whole air
};

// With several boards and a path that is no regular file (a device, a FIFO): whether the
// boards share it (each record one write(2): whole lines interleave, never tear) or the
// output is refused (a file format with one header per board cannot take a second
// board's records). /dev/null takes any output.
enum class DeviceSharing : std::uint8_t { Shared, Refused };

struct SinkRow {
    std::string_view option;  // "--spi-trace"; empty for the console, always on stdout
    std::string_view value;   // "FILE"
    std::string_view help;    // help lines beside the option, '\n' between them
    PerBoard boards = PerBoard::OwnFile;
    DeviceSharing device = DeviceSharing::Shared;
    bool several_boards_only = false;  // refused without --board or "boards"
    void (*on_board)(Board& board, const SinkSetup& setup) = nullptr;
    void (*on_air)(const AirView& air, const SinkSetup& setup) = nullptr;
    void (*at_world_end)(const WorldAir& air, const SinkSetup& setup) = nullptr;
};

std::span<const SinkRow> sink_table();
// The row of `option` ("--vcd"), or null.
const SinkRow* find_sink(std::string_view option);
// The outputs' part of --help, one entry per row with an option.
std::string sinks_help();
// "--spi-trace, --pcap, --vcd, --console-log and --warnings": the options of the outputs
// written once per board.
std::string per_board_options();

// "spi.jsonl", "a" -> "spi.a.jsonl"; "out" -> "out.a".
std::string board_path(const std::string& path, const std::string& board);
// The option a board's own output goes under ("--spi-trace [a]"): the key for
// StagedOutputs and the name in its error lines.
std::string board_option(std::string_view option, const std::string& board);

// The files of a run as StagedOutputs takes them, from the outputs asked for (option and
// path; empty paths were not asked for): each once for one board (`boards` empty); with
// several boards, a PerBoard::OwnFile output once per board under derived names and
// options, the others once. A path that is no regular file is not derived from: every
// board writes to it as it is (DeviceSharing::Shared, and /dev/null for any output), or
// the output is refused with a UsageError that says why.
std::vector<NamedPath> output_files(const std::vector<NamedPath>& requested,
                                    const std::vector<std::string>& boards);

struct BoundSink {
    const SinkRow* row;
    SinkSetup setup;
};
// The outputs asked for as one board's sinks get them: `board` is the board's name, or
// empty when it runs alone.
std::vector<BoundSink> bound_sinks(const StagedOutputs& outputs, const std::string& board,
                                   bool timestamps, Nanos until, SinkHealth* health);

}  // namespace sim::cli
