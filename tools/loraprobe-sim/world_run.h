// Several boards on one air (--board, or a scenario's "boards"): the world, its boards
// (the ARM image emulated in this process, or the host build in a process each), the
// combined console on stdout and each board's own outputs.
//
// The combined console holds whole lines, each "[name] " after the timestamp (with
// --timestamps); each board's own files take the names of the options with the board's
// name before the extension: --spi-trace spi.jsonl gives spi.a.jsonl, spi.b.jsonl. The air
// log and the air capture of the whole air are one file each: every board's
// transmissions (sender: the board's name) and what each peer heard; each board's pcap
// view gives every packet with its level at that board's antenna.
#pragma once

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/scenario/scenario.h"

namespace sim::cli {

struct WorldOutputs {
    bool timestamps = false;
    std::string spi_trace;  // per board, derived names; empty: none
    std::string pcap;       // per board, derived names
    std::string console;    // per board, derived names
    std::string air_log;    // one file
};

struct WorldEnd {
    std::vector<std::string> names;
    std::vector<RunResult> results;
};

// The program's exit status for the whole world: the worst of the boards' (0 only when
// every board reached the time limit).
int world_exit_status(const WorldEnd& end);
// Every board's summary lines, each naming the board ("loraprobe-sim: [b] halted: ...").
std::string world_summary_text(const WorldEnd& end);

// "spi.jsonl", "a" -> "spi.a.jsonl"; "out" -> "out.a".
std::string board_path(const std::string& path, const std::string& board);

// Runs the plan to its end; the combined console goes to `console_fd` as the boards run.
// Throws std::runtime_error when an image cannot be read or a process cannot be started.
WorldEnd run_world(const scenario::WorldPlan& plan, const WorldOutputs& outputs, int console_fd);

}  // namespace sim::cli
