// JSON form of a RunResult. Bytes (console, SPI, payloads) travel as upper-case hex so the
// text stays valid UTF-8 whatever the firmware printed.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim/board/board.h"

namespace sim {

namespace {

using nlohmann::json;

// Two digits per byte, high nibble first: 0x4F gives "4F", and an empty vector gives an empty
// string. from_hex reverses this exactly.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Inverse of to_hex that also takes lower-case digits. Text of odd length or with any other
// character throws std::invalid_argument, so a damaged field never yields a shortened byte list.
std::vector<std::uint8_t> from_hex(const std::string& text) {
    // This check is also what lets the loop below read text[i + 1] without running past the last
    // digit.
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9')
            return static_cast<std::uint8_t>(c - '0');
        if (c >= 'A' && c <= 'F')
            return static_cast<std::uint8_t>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f')
            return static_cast<std::uint8_t>(c - 'a' + 10);
        throw std::invalid_argument(std::string("not a hex digit: ") + c);
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The shift binds tighter than the OR, so for "4F" this is 4 << 4 = 0x40, then 0x40 | 0xF
        // = 0x4F.
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    return out;
}

// Each inner pair begins with a string, which makes the JSON library build an object instead of an
// array of arrays. The keys must stay in step with lora_from, which requires every one of them.
json lora_json(const LoRaSettings& s) {
    return {{"sf", s.spreading_factor},
            {"bw_hz", s.bandwidth_hz},
            {"cr", s.coding_rate},
            {"implicit_header", s.implicit_header},
            {"crc_on", s.crc_on},
            {"preamble", s.preamble_symbols},
            {"sync_word", s.sync_word},
            {"iq_inverted", s.iq_inverted},
            {"ldro", s.low_data_rate_optimize}};
}

// at() throws on a missing key, so a setting left out of the text is an error and does not
// silently keep its default.
LoRaSettings lora_from(const json& j) {
    LoRaSettings s;
    s.spreading_factor = j.at("sf").get<std::uint8_t>();
    s.bandwidth_hz = j.at("bw_hz").get<std::uint32_t>();
    s.coding_rate = j.at("cr").get<std::uint8_t>();
    s.implicit_header = j.at("implicit_header").get<bool>();
    s.crc_on = j.at("crc_on").get<bool>();
    s.preamble_symbols = j.at("preamble").get<std::uint16_t>();
    s.sync_word = j.at("sync_word").get<std::uint8_t>();
    s.iq_inverted = j.at("iq_inverted").get<bool>();
    s.low_data_rate_optimize = j.at("ldro").get<bool>();
    return s;
}

// Unlike the LoRa sync word, which is a single number, this one is a byte string and travels as
// hex.
json fsk_json(const FskSettings& s) {
    return {{"bitrate", s.bitrate},
            {"fdev_hz", s.fdev_hz},
            {"sync_word", to_hex(s.sync_word)},
            {"variable_length", s.variable_length},
            {"crc_on", s.crc_on},
            {"preamble_bytes", s.preamble_bytes}};
}

FskSettings fsk_from(const json& j) {
    FskSettings s;
    s.bitrate = j.at("bitrate").get<std::uint32_t>();
    s.fdev_hz = j.at("fdev_hz").get<std::uint32_t>();
    s.sync_word = from_hex(j.at("sync_word").get<std::string>());
    s.variable_length = j.at("variable_length").get<bool>();
    s.crc_on = j.at("crc_on").get<bool>();
    s.preamble_bytes = j.at("preamble_bytes").get<std::uint16_t>();
    return s;
}

// Both the LoRa and the FSK settings are written whatever the modulation is, which lets tx_from
// read both without looking at the modulation first. The same form serves the air log and the
// peers' heard and sent lists.
json tx_json(const Transmission& t) {
    return {{"id", t.id},
            {"source", t.source},
            {"modulation", static_cast<int>(t.modulation)},
            {"frequency_hz", t.frequency_hz},
            {"power_dbm", t.power_dbm},
            {"lora", lora_json(t.lora)},
            {"fsk", fsk_json(t.fsk)},
            {"payload", to_hex(t.payload)},
            {"corrupt_crc", t.corrupt_crc},
            {"start", t.start},
            {"end", t.end}};
}

Transmission tx_from(const json& j) {
    Transmission t;
    t.id = j.at("id").get<std::uint64_t>();
    t.source = j.at("source").get<int>();
    t.modulation = static_cast<Modulation>(j.at("modulation").get<int>());
    t.frequency_hz = j.at("frequency_hz").get<std::uint32_t>();
    t.power_dbm = j.at("power_dbm").get<int>();
    t.lora = lora_from(j.at("lora"));
    t.fsk = fsk_from(j.at("fsk"));
    t.payload = from_hex(j.at("payload").get<std::string>());
    t.corrupt_crc = j.at("corrupt_crc").get<bool>();
    t.start = j.at("start").get<Nanos>();
    t.end = j.at("end").get<Nanos>();
    return t;
}

}  // namespace

// Keys written here are read back by run_result_from_json; a new RunResult field has to be added
// to both or it is lost on the way.
std::string to_json(const RunResult& r) {
    json j;
    // The numeric value goes into the text, so reordering RunResult::End changes the meaning of
    // results already written.
    j["end"] = static_cast<int>(r.end);
    j["reason"] = r.reason;
    j["stop_signal"] = r.stop_signal;
    j["end_time"] = r.end_time;
    // The console is a string of char, copied to unsigned bytes first so that values above 0x7F
    // index the digit table correctly in to_hex.
    j["console"] = to_hex(std::vector<std::uint8_t>(r.console.begin(), r.console.end()));
    j["console_times"] = r.console_times;
    // Set to an empty array before the loop: with no warnings the key is still present as [],
    // which the reader's at() needs. The other lists below follow the same pattern.
    j["warnings"] = json::array();
    for (const Warning& w : r.warnings) {
        j["warnings"].push_back({{"time", w.time}, {"text", w.text}});
    }
    j["spi_frames"] = json::array();
    for (const SpiFrame& f : r.spi_frames) {
        j["spi_frames"].push_back({{"start", f.start},
                                   {"end", f.end},
                                   {"mosi", to_hex(f.mosi)},
                                   {"miso", to_hex(f.miso)}});
    }
    j["air_log"] = json::array();
    for (const Transmission& t : r.air_log) {
        j["air_log"].push_back(tx_json(t));
    }
    j["peer_logs"] = json::array();
    for (const PeerLog& p : r.peer_logs) {
        json heard = json::array();
        for (const PeerHeard& h : p.heard) {
            heard.push_back({{"time", h.time},
                             {"tx", tx_json(h.tx)},
                             {"rssi_dbm", h.rssi_dbm},
                             {"snr_db", h.snr_db},
                             {"crc_ok", h.crc_ok},
                             {"payload", to_hex(h.payload)}});
        }
        json sent = json::array();
        for (const Transmission& t : p.sent) {
            sent.push_back(tx_json(t));
        }
        j["peer_logs"].push_back({{"name", p.name}, {"heard", heard}, {"sent", sent}});
    }
    j["stack_high_water_bytes"] = r.stack_high_water_bytes;
    j["seed"] = r.seed;
    // Replace invalid UTF-8 in free texts (chip warnings quote what they saw).
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Malformed JSON, a missing required key, a wrong type or bad hex leaves by exception, so the
// caller gets either a whole result or none.
RunResult run_result_from_json(const std::string& text) {
    const json j = json::parse(text);
    RunResult r;
    const int end = j.at("end").get<int>();
    // Checked while still an int, before the cast to the enum: 0 (TimeReached) to 4 (Failed) pass,
    // while -1 or 5 throws. Failed has to stay the last enumerator, or the bound must move with
    // it.
    if (end < 0 || end > static_cast<int>(RunResult::End::Failed)) {
        throw std::invalid_argument("run result: unknown end " + std::to_string(end));
    }
    r.end = static_cast<RunResult::End>(end);
    r.reason = j.at("reason").get<std::string>();
    // value() falls back to 0 when the key is absent, the same default as in RunResult, so such a
    // text still loads.
    r.stop_signal = j.value("stop_signal", 0);
    r.end_time = j.at("end_time").get<Nanos>();
    // Absent in results written before the emulator reported it.
    r.stack_high_water_bytes = j.value("stack_high_water_bytes", std::uint32_t{0});
    // The type of the default decides the type read, hence std::uint64_t{1}: a plain 1 would read
    // the seed as an int and cut large seeds.
    r.seed = j.value("seed", std::uint64_t{1});
    // Going through bytes and assigning by iterators keeps zero bytes in the console, where a C
    // string would end at the first one.
    const auto console = from_hex(j.at("console").get<std::string>());
    r.console.assign(console.begin(), console.end());
    r.console_times = j.at("console_times").get<std::vector<Nanos>>();
    for (const json& w : j.at("warnings")) {
        // Values are matched to the members by position, so the order here must follow the
        // declaration of Warning; the same holds for SpiFrame below.
        r.warnings.push_back({w.at("time").get<Nanos>(), w.at("text").get<std::string>()});
    }
    for (const json& f : j.at("spi_frames")) {
        r.spi_frames.push_back({f.at("start").get<Nanos>(), f.at("end").get<Nanos>(),
                                from_hex(f.at("mosi").get<std::string>()),
                                from_hex(f.at("miso").get<std::string>())});
    }
    for (const json& t : j.at("air_log")) {
        r.air_log.push_back(tx_from(t));
    }
    for (const json& p : j.at("peer_logs")) {
        // Fresh for each peer, so nothing heard or sent by one carries over to the next.
        PeerLog log;
        log.name = p.at("name").get<std::string>();
        for (const json& h : p.at("heard")) {
            log.heard.push_back({h.at("time").get<Nanos>(), tx_from(h.at("tx")),
                                 h.at("rssi_dbm").get<double>(), h.at("snr_db").get<double>(),
                                 h.at("crc_ok").get<bool>(),
                                 from_hex(h.at("payload").get<std::string>())});
        }
        for (const json& t : p.at("sent")) {
            log.sent.push_back(tx_from(t));
        }
        // Moved, not copied, since the heard and sent lists can hold many payloads; log is not
        // used again in this pass.
        r.peer_logs.push_back(std::move(log));
    }
    return r;
}

}  // namespace sim
