// The air log as JSON Lines: one object per transmission, for the simulator's traces.
//
// Each line holds: "time_ns" (start), "end_ns" (null while a continuous wave lasts), "id",
// "source" (port id), "modulation" ("lora", "fsk", "cw"), "frequency_hz", "power_dbm",
// "settings" (the modem settings of that modulation; empty for a continuous wave),
// "payload_hex" (upper-case, no separators), "payload_bytes" and "corrupt_crc".
// Needs nlohmann-json (private to the library). The returned text has no newline: the
// writer ends each line.
#pragma once

#include <string>
#include <string_view>

#include "sim/air/air.h"

namespace sim {

std::string to_json_line(const Transmission& tx);
// The same, with "source_name" naming the sender (a peer's name, "board").
std::string to_json_line(const Transmission& tx, std::string_view source_name);

}  // namespace sim
