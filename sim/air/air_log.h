// The air log as JSON Lines: every transmission, and what each scripted peer made of it,
// merged in time order (a transmission at its start, a reception at the end of the packet).
//
// "tx" lines: "id", "sender" (the peer's name, or "board"), "modulation" ("lora", "fsk",
// "cw"), "frequency_hz", "power_dbm", the modem settings of that modulation, "payload"
// (lower-case hex) and "corrupt_crc" for packets, "start_ns", "end_ns" (null while a
// continuous wave lasts). "rx" lines: "id", "receiver", "t_ns", "rssi_dbm", "snr_db",
// "crc_ok", "payload". Needs nlohmann-json (private to the library).
#pragma once

#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/peer.h"

namespace sim {

// Streamed as the run goes, one line each (ended by a newline): a transmission as it
// starts ("end_ns" the planned end, null for a continuous wave), a transmission that ended
// otherwise than announced ("event":"tx_end", "id", "end_ns": a continuous wave stopped, a
// packet cut short), what a peer received.
std::string air_tx_line(const Transmission& tx, const std::string& sender);
std::string air_tx_end_line(const Transmission& tx);
std::string air_rx_line(const std::string& receiver, const PeerHeard& heard);

// A whole collected log, one line per event, each ended by a newline.
std::string air_log_jsonl(const std::vector<Transmission>& air_log,
                          const std::vector<PeerLog>& peer_logs);

}  // namespace sim
