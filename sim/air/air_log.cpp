/*
 * Turns transmissions and receptions into JSON Lines text. Each formatter builds one ordered
 * object, so keys come out in the order they are set, and returns it dumped with a trailing
 * newline. The collector at the end runs two of the formatters over finished logs, pairs each line
 * with its time and sorts the pairs. Nothing is kept between calls.
 */
#include "sim/air/air_log.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace sim {

namespace {

// Writes two digits per byte, high nibble first, so 0x0A becomes "0a". An empty vector gives an
// empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

const char* modulation_name(Modulation m) {
    switch (m) {
        case Modulation::LoRa:
            return "lora";
        case Modulation::Fsk:
            return "fsk";
        case Modulation::ContinuousWave:
            return "cw";
    }
    // Reached when no case matches, so the caller still gets a printable string.
    return "?";
}

}  // namespace

std::string air_tx_line(const Transmission& tx, const std::string& sender) {
    nlohmann::ordered_json line;
    line["event"] = "tx";
    line["id"] = tx.id;
    line["sender"] = sender;
    line["modulation"] = modulation_name(tx.modulation);
    line["frequency_hz"] = tx.frequency_hz;
    line["power_dbm"] = tx.power_dbm;
    if (tx.modulation == Modulation::LoRa) {
        line["sf"] = tx.lora.spreading_factor;
        line["bandwidth_hz"] = tx.lora.bandwidth_hz;
        // The stored rate is what is added to four: 1 is written as "4/5" and 4 as "4/8".
        line["coding_rate"] = "4/" + std::to_string(4 + tx.lora.coding_rate);
        line["implicit_header"] = tx.lora.implicit_header;
        line["crc_on"] = tx.lora.crc_on;
        line["preamble_symbols"] = tx.lora.preamble_symbols;
        line["sync_word"] = tx.lora.sync_word;
        line["iq_inverted"] = tx.lora.iq_inverted;
        line["low_data_rate_optimize"] = tx.lora.low_data_rate_optimize;
    } else if (tx.modulation == Modulation::Fsk) {
        line["bitrate"] = tx.fsk.bitrate;
        line["fdev_hz"] = tx.fsk.fdev_hz;
        // A byte sequence here, hence hex text; the LoRa branch puts its field under the same key
        // unconverted, so readers must look at "modulation" first.
        line["sync_word"] = hex(tx.fsk.sync_word);
        line["variable_length"] = tx.fsk.variable_length;
        line["crc_on"] = tx.fsk.crc_on;
        line["preamble_bytes"] = tx.fsk.preamble_bytes;
    }
    if (tx.modulation != Modulation::ContinuousWave) {
        line["payload"] = hex(tx.payload);
        line["corrupt_crc"] = tx.corrupt_crc;
    }
    line["start_ns"] = tx.start;
    // A continuous wave has no end until it is stopped.
    if (tx.end != 0) {
        line["end_ns"] = tx.end;
    } else {
        line["end_ns"] = nullptr;
    }
    return line.dump() + "\n";
}

std::string air_tx_end_line(const Transmission& tx) {
    nlohmann::ordered_json line;
    line["event"] = "tx_end";
    line["id"] = tx.id;
    line["end_ns"] = tx.end;
    return line.dump() + "\n";
}

std::string air_rx_line(const std::string& receiver, const PeerHeard& heard) {
    nlohmann::ordered_json line;
    line["event"] = "rx";
    line["id"] = heard.tx.id;
    line["receiver"] = receiver;
    line["t_ns"] = heard.time;
    line["rssi_dbm"] = heard.rssi_dbm;
    line["snr_db"] = heard.snr_db;
    line["crc_ok"] = heard.crc_ok;
    line["payload"] = hex(heard.payload);
    return line.dump() + "\n";
}

std::string air_log_jsonl(const std::vector<Transmission>& air_log,
                          const std::vector<PeerLog>& peer_logs) {
    // The id is the link between the air's log and the peers' own logs. A transmission whose id no
    // peer recorded is put down to the board.
    std::map<std::uint64_t, std::string> sender;
    for (const PeerLog& peer : peer_logs) {
        for (const Transmission& tx : peer.sent) {
            sender[tx.id] = peer.name;
        }
    }
    // Transmissions and the peers' reception outcomes, merged in time order (a
    // transmission at its start, a reception at the end of the packet).
    std::vector<std::pair<Nanos, std::string>> events;
    for (const Transmission& tx : air_log) {
        const auto it = sender.find(tx.id);
        events.emplace_back(tx.start, air_tx_line(tx, it == sender.end() ? "board" : it->second));
    }
    for (const PeerLog& peer : peer_logs) {
        for (const PeerHeard& heard : peer.heard) {
            events.emplace_back(heard.time, air_rx_line(peer.name, heard));
        }
    }
    // Stable, so events at the same time stay in the order they were added: transmissions before
    // receptions, and receptions in peer order. A packet starting at 50 is listed before a
    // reception that ends at 50.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [time, text] : events) {
        out += text;
    }
    return out;
}

}  // namespace sim
