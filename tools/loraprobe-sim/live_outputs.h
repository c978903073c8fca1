// Outputs the program writes while the board runs (not at the end): the air capture.
//
// They are written from the process that runs the board, one whole record per write, so
// a run stopped by Ctrl-C, SIGTERM or a crash leaves every file valid up to its last
// record.
#pragma once

#include <functional>
#include <string>

#include "sim/board/board.h"
#include "sim/trace/loratap_writer.h"

namespace sim::cli {

struct LiveOutputPaths {
    std::string pcap;  // empty: none
};

// Creates each file now, so that a path that cannot be written is reported before the
// run starts; throws std::runtime_error naming the option and the path.
void check_writable(const LiveOutputPaths& paths);

// A board set-up that attaches the writers, then calls `then` (if any).
std::function<void(Board&)> live_output_setup(const LiveOutputPaths& paths,
                                              std::function<void(Board&)> then);

// The capture record of one transmission as heard at the board's antenna (the board's own
// packets have no reception there: a sender does not hear itself).
trace::AirPacket capture_record(const Transmission& tx, Air& air, int board_port);

}  // namespace sim::cli
