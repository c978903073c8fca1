// The air capture's record of one transmission (see sim/trace/loratap_writer.h).
#pragma once

#include "sim/air/air.h"
#include "sim/trace/loratap_writer.h"

namespace sim::cli {

// The capture record of `tx` as seen at the board's antenna: another radio's packet at the
// level the air gives it there (inbound), the board's own one at its transmit power
// (outbound). `board_port`: the board's air port, -1 when it has no transceiver (nothing is
// seen: no level, no direction).
trace::AirPacket capture_record(const Transmission& tx, Air& air, int board_port);

}  // namespace sim::cli
