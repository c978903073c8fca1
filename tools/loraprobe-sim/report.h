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
// Air log: a transmission as it starts ("sender" names the peer, or "board"; "end_ns" the
// planned end, null for a continuous wave), a transmission that ended otherwise than
// announced (cut short, a continuous wave stopped), what a peer received.
std::string air_tx_line(const Transmission& tx, const std::string& sender);
std::string air_tx_end_line(const Transmission& tx);
std::string air_rx_line(const std::string& receiver, const PeerHeard& heard);
// The whole air log of a collected result, in time order.
std::string air_log_jsonl(const RunResult& result);

// "12.345678" (seconds, microsecond resolution).
std::string seconds_text(Nanos t);
// The final stderr lines: one per warning, then
// "loraprobe-sim: <why it ended> at <t> s virtual; <n> datasheet-rule warnings".
std::string summary_text(const RunResult& result);

}  // namespace sim::cli
