// The air capture's record of one transmission (see sim/trace/loratap_writer.h).
#pragma once

#include "sim/air/air.h"
#include "sim/trace/loratap_writer.h"

namespace sim::cli {

// The capture record of `tx` as heard at the board's antenna (the board's own packets
// have no reception there: a sender does not hear itself). `board_port`: the board's air
// port, -1 when it has no transceiver.
trace::AirPacket capture_record(const Transmission& tx, Air& air, int board_port);

}  // namespace sim::cli
