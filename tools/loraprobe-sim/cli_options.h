// Command line of the simulator program `loraprobe-sim`.
//
// Turns what the user typed (options, peer specs, a scenario file) into a BoardConfig,
// through the scenario library, plus the program's own output settings. Everything here
// is pure: no file is written and no board is run, so tests can call it directly.
//
// Errors: every function throws UsageError with one line naming what is wrong (the
// option, the field, the offending text); nothing else escapes for bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/scenario/scenario.h"
#include "tools/loraprobe-sim/staged_outputs.h"

namespace sim::cli {

// Bad input on the command line or in the scenario it names.
using UsageError = scenario::InputError;

struct Options {
    BoardConfig board;  // ready to run (console streaming not yet set)
    bool timestamps = false;
    // One entry per row of the sink table (sinks.h), its option and the path given (empty:
    // not asked for).
    std::vector<NamedPath> outputs;
    bool pty = false;                       // USART1 on a pseudo-terminal
    std::optional<double> realtime;         // pace to the wall clock at this speed factor
    std::string image_path;                 // empty: run the host build of the firmware
    std::string scenario_path;              // empty: none (an input: no output may overwrite it)
    std::optional<std::uint16_t> gdb_port;  // with an image: serve gdb on this port
    // A check mode of the emulated boards: every core stopped and resumed every
    // `emu_pause_every` instructions (0: never), at random 1..k from a non-zero seed.
    std::uint32_t emu_pause_every = 0;
    std::uint64_t emu_pause_seed = 0;
    // Several boards (--board, or a scenario's "boards"): the world to run instead of
    // `board`; each board's files take the output options' names with the board's name.
    std::optional<scenario::WorldPlan> world;

    // The path given for the output `option` ("--vcd"); empty when none was.
    const std::string& output(std::string_view option) const;
};

struct CommandLine {
    std::optional<std::string> help;  // set when --help was asked: print it and exit 0
    Options options;
};

// "2" -> 2.0, "0.5" -> 0.5: a speed factor above 0 and at most 1000. The error names
// `option`.
double parse_speed(const std::string& text, const char* option);

// "3333" -> 3333; "0" asks for any free port. The error names `option`.
std::uint16_t parse_port(const std::string& text, const char* option);

// "7" -> {7, 0}, "7:42" -> {7, 42}: instructions between pauses (at least 1) and the seed of
// a random schedule (0: none). The error names `option`.
std::pair<std::uint32_t, std::uint64_t> parse_pause_schedule(const std::string& text,
                                                             const char* option);

// `args` excludes the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help (options and the scenario format).
std::string help_text();

}  // namespace sim::cli
