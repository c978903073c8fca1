// Time on air of a packet as the channel carries it: integer arithmetic, exact to the
// nanosecond for bandwidths that divide 10^9 (125/250/500 kHz); others round up. Both
// throw std::invalid_argument for settings the chip cannot send (SF outside 6..12, coding
// rate outside 1..4, zero bandwidth or bitrate). Every radio on the air (the transceiver
// model, the scripted peers) takes its packets' lengths from here.
#pragma once

#include <cstddef>

#include "sim/air/air.h"
#include "sim/time/scheduler.h"

namespace sim {

// Time on air of a LoRa packet (datasheet formula), in nanoseconds.
Nanos lora_time_on_air(const LoRaSettings& s, std::size_t payload_bytes);
// Time on air of an FSK packet: preamble, sync word, length byte, payload, CRC.
Nanos fsk_time_on_air(const FskSettings& s, std::size_t payload_bytes);

}  // namespace sim
