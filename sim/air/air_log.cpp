#include "sim/air/air_log.h"

#include <nlohmann/json.hpp>

namespace sim {

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

nlohmann::ordered_json settings_json(const Transmission& tx) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    switch (tx.modulation) {
        case Modulation::LoRa:
            s["spreading_factor"] = tx.lora.spreading_factor;
            s["bandwidth_hz"] = tx.lora.bandwidth_hz;
            s["coding_rate"] = "4/" + std::to_string(tx.lora.coding_rate + 4);
            s["implicit_header"] = tx.lora.implicit_header;
            s["crc_on"] = tx.lora.crc_on;
            s["preamble_symbols"] = tx.lora.preamble_symbols;
            s["sync_word"] = tx.lora.sync_word;
            s["iq_inverted"] = tx.lora.iq_inverted;
            s["low_data_rate_optimize"] = tx.lora.low_data_rate_optimize;
            break;
        case Modulation::Fsk:
            s["bitrate"] = tx.fsk.bitrate;
            s["fdev_hz"] = tx.fsk.fdev_hz;
            s["sync_word_hex"] = hex(tx.fsk.sync_word);
            s["variable_length"] = tx.fsk.variable_length;
            s["crc_on"] = tx.fsk.crc_on;
            s["preamble_bytes"] = tx.fsk.preamble_bytes;
            break;
        case Modulation::ContinuousWave:
            break;
    }
    return s;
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
    return "unknown";
}

nlohmann::ordered_json to_json(const Transmission& tx) {
    nlohmann::ordered_json j;
    j["time_ns"] = tx.start;
    if (tx.modulation == Modulation::ContinuousWave && tx.end == 0) {
        j["end_ns"] = nullptr;
    } else {
        j["end_ns"] = tx.end;
    }
    j["event"] = "air";
    j["id"] = tx.id;
    j["source"] = tx.source;
    j["modulation"] = modulation_name(tx.modulation);
    j["frequency_hz"] = tx.frequency_hz;
    j["power_dbm"] = tx.power_dbm;
    j["settings"] = settings_json(tx);
    j["payload_hex"] = hex(tx.payload);
    j["payload_bytes"] = tx.payload.size();
    j["corrupt_crc"] = tx.corrupt_crc;
    return j;
}

}  // namespace

std::string to_json_line(const Transmission& tx) {
    return to_json(tx).dump();
}

std::string to_json_line(const Transmission& tx, std::string_view source_name) {
    nlohmann::ordered_json j = to_json(tx);
    j["source_name"] = std::string(source_name);
    return j.dump();
}

}  // namespace sim
