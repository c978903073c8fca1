// What `loraprobe-sim` tells the user after a run: the JSON Lines traces, the stderr
// summary and the exit status. Pure formatting; the caller writes the text.
#pragma once

#include <string>
#include <vector>

#include "sim/board/board.h"

namespace sim::cli {

// Exit statuses of the program (also in --help and the README).
enum ExitStatus : int {
    kExitTimeReached = 0,
    kExitError = 1,   // the host side failed: an output could not be written, the
                      // simulator's run process crashed, the image could not be read
    kExitHalted = 2,  // the firmware halted for good (Error_Handler, a fault loop, ...)
    kExitLockup = 3,  // the core cannot go on (lockup, a fault it cannot take)
    kExitUsage = 64,
    kExitSignalBase = 128,  // + N: stopped by signal N (SIGPIPE: stdout's reader went away)
};

int exit_status(const RunResult& result);

// One JSON object per line, each line ending in "\n". SPI trace: one frame.
std::string spi_trace_line(const SpiFrame& frame);
std::string spi_trace_jsonl(const std::vector<SpiFrame>& frames);

// "12.345678" (seconds, microsecond resolution).
std::string seconds_text(Nanos t);
// The final stderr lines: one per warning, then
// "loraprobe-sim: <why it ended> at <t> s virtual; <n> datasheet-rule warnings; seed <s>".
std::string summary_text(const RunResult& result);

}  // namespace sim::cli
