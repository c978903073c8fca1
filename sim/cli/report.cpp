/*
 * Turns a finished RunResult into what the program hands back: one JSON object per line for SPI
 * frames and for transmissions, the closing text for the terminal, and the process exit status.
 * The functions only read their arguments and keep no state between calls, so their order does not
 * matter. Both JSON writers use ordered_json, which makes the keys appear in the order they are
 * assigned here.
 */
#include "sim/cli/report.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

namespace sim::cli {

namespace {

// Two lowercase digits per byte, high nibble first: 0x1F becomes "1f". An empty vector gives an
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
    return "?";
}

}  // namespace

int exit_status(const RunResult& result) {
    switch (result.end) {
        case RunResult::End::TimeReached:
            return kExitTimeReached;
        case RunResult::End::Halted:
            return kExitHalted;
        case RunResult::End::Crashed:
            return kExitCrashed;
    }
    // Reached only by a value outside the enumerators, which then counts as a crash and not as a
    // normal end.
    return kExitCrashed;
}

std::string spi_trace_jsonl(const std::vector<SpiFrame>& frames) {
    std::string out;
    for (const SpiFrame& f : frames) {
        nlohmann::ordered_json line;
        line["start_ns"] = f.start;
        line["end_ns"] = f.end;
        line["mosi"] = hex(f.mosi);
        line["miso"] = hex(f.miso);
        // dump() without an indent stays on one line and escapes line breaks inside strings, so
        // each newline in the output ends exactly one record.
        out += line.dump() + "\n";
    }
    return out;
}

std::string air_log_jsonl(const RunResult& result) {
    // Ownership is worked out by id: the peers' sent lists fill this map, and a transmission whose
    // id is in none of them is logged as "board". This relies on ids being unique across the board
    // and the peers; for a repeated id the last peer in the list would win.
    std::map<std::uint64_t, std::string> sender;
    for (const PeerLog& peer : result.peer_logs) {
        for (const Transmission& tx : peer.sent) {
            sender[tx.id] = peer.name;
        }
    }
    std::string out;
    for (const Transmission& tx : result.air_log) {
        nlohmann::ordered_json line;
        line["id"] = tx.id;
        const auto it = sender.find(tx.id);
        line["sender"] = it == sender.end() ? "board" : it->second;
        line["modulation"] = modulation_name(tx.modulation);
        line["frequency_hz"] = tx.frequency_hz;
        line["power_dbm"] = tx.power_dbm;
        if (tx.modulation == Modulation::LoRa) {
            line["sf"] = tx.lora.spreading_factor;
            line["bandwidth_hz"] = tx.lora.bandwidth_hz;
            // The field holds only the part added to the denominator: 1 gives "4/5" and 4 gives
            // "4/8".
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
            // Here the key holds a hex string of the sync bytes, while the LoRa branch stores its
            // field unconverted, so a reader of the log must look at "modulation" first.
            line["sync_word"] = hex(tx.fsk.sync_word);
            line["variable_length"] = tx.fsk.variable_length;
            line["crc_on"] = tx.fsk.crc_on;
            line["preamble_bytes"] = tx.fsk.preamble_bytes;
        }
        // A plain carrier has no data, so its line omits these keys instead of showing them empty.
        if (tx.modulation != Modulation::ContinuousWave) {
            line["payload"] = hex(tx.payload);
            line["corrupt_crc"] = tx.corrupt_crc;
        }
        line["start_ns"] = tx.start;
        // A continuous wave still on the air at the end of the run has no end yet.
        if (tx.end != 0) {
            line["end_ns"] = tx.end;
        } else {
            // Null keeps the key present on every line and cannot be mistaken for a real time of
            // 0.
            line["end_ns"] = nullptr;
        }
        out += line.dump() + "\n";
    }
    return out;
}

// Integer arithmetic cuts to whole microseconds without rounding: 1234567890 ns gives "1.234567".
// The zero padding matters, since 1000005000 ns must read "1.000005" and not "1.5".
std::string seconds_text(Nanos t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(t / kNsPerS),
                  static_cast<unsigned long long>((t % kNsPerS) / kNsPerUs));
    return buf;
}

std::string summary_text(const RunResult& result) {
    std::string out;
    for (const Warning& w : result.warnings) {
        out += "loraprobe-sim: warning at " + seconds_text(w.time) + " s: " + w.text + "\n";
    }
    // A reason supplied by the run takes precedence; the fixed texts below only fill in for an
    // empty one.
    std::string why = result.reason;
    if (why.empty()) {
        switch (result.end) {
            case RunResult::End::TimeReached:
                why = "time limit reached";
                break;
            case RunResult::End::Halted:
                why = "board halted";
                break;
            case RunResult::End::Crashed:
                why = "run crashed";
                break;
        }
    }
    // Keep the summary on one line whatever the reason text holds.
    for (char& c : why) {
        // Replaced one for one, so "\r\n" turns into two spaces.
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    const std::size_t n = result.warnings.size();
    out += "loraprobe-sim: " + why + " at " + seconds_text(result.end_time) + " s virtual; " +
           std::to_string(n) + " datasheet-rule warnings\n";
    return out;
}

}  // namespace sim::cli
