// What `loraprobe-sim` tells the user after a run: the JSON Lines traces, the stderr
// summary and the exit status. Pure formatting; the caller writes the text.
#pragma once

#include <string>
#include <vector>

#include "sim/board/board.h"

namespace sim::cli {

enum ExitStatus : int {
    kExitTimeReached = 0,
    kExitError = 1,  // the program itself failed (e.g. a trace file cannot be written)
    kExitHalted = 2,
    kExitCrashed = 3,
    kExitUsage = 64,
};

int exit_status(const RunResult& result);

// One JSON object per line: {"start_ns","end_ns","mosi","miso"}, bytes as hex strings.
std::string spi_trace_jsonl(const std::vector<SpiFrame>& frames);

// "12.345678" (seconds, microsecond resolution).
std::string seconds_text(Nanos t);
// The final stderr lines: one per warning, then
// "loraprobe-sim: <why it ended> at <t> s virtual; <n> datasheet-rule warnings; seed <s>".
std::string summary_text(const RunResult& result);

}  // namespace sim::cli
