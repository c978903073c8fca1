#include "sim/scenario/scenario.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sim/scenario/bounded_read.h"

namespace sim::scenario {

// scenarios/default.json, built in (default_scenario.cpp.in).
extern const std::string_view kDefaultScenarioJson;

namespace {

using Json = nlohmann::json;

// Where the parser is in the document, as the other errors name a place
// ("peers[0].freq"): the keys and array indices down to the value being read.
class JsonPlace {
  public:
    bool follow(Json::parse_event_t event, const Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                levels_.push_back({event == Json::parse_event_t::array_start, {}, 0});
                break;
            case Json::parse_event_t::key:
                levels_.back().key = parsed.get<std::string>();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                levels_.pop_back();
                next_element();
                break;
            case Json::parse_event_t::value:
                next_element();
                break;
        }
        return true;
    }
    std::string text() const {
        std::string out;
        for (const Level& level : levels_) {
            out += level.array ? "[" + std::to_string(level.index) + "]"
                               : (out.empty() ? "" : ".") + level.key;
        }
        return out.empty() ? "scenario" : out;
    }

  private:
    struct Level {
        bool array;
        std::string key;
        std::size_t index;
    };
    void next_element() {
        if (!levels_.empty() && levels_.back().array) {
            ++levels_.back().index;
        }
    }
    std::vector<Level> levels_;
};

Json parse_json(std::string_view text) {
    JsonPlace place;
    try {
        return Json::parse(text, [&place](int, Json::parse_event_t event, Json& parsed) {
            return place.follow(event, parsed);
        });
    } catch (const Json::parse_error& e) {
        throw InputError(std::string("invalid JSON: ") + e.what());
    } catch (const Json::exception& e) {
        // A number beyond what a double holds (1e9999) is read before any key sees it.
        throw InputError(place.text() + ": " + e.what());
    }
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A non-negative decimal "123" or "12.5" scaled by `scale` (exact integer arithmetic,
// fraction digits beyond the scale's resolution are dropped). Returns nullopt on garbage
// or overflow.
std::optional<std::uint64_t> scaled_decimal(std::string_view text, std::uint64_t scale) {
    if (text.empty() || !is_digit(text.front())) {
        return std::nullopt;
    }
    std::size_t i = 0;
    unsigned __int128 whole = 0;
    for (; i < text.size() && is_digit(text[i]); i++) {
        whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
        if (whole > std::numeric_limits<std::uint64_t>::max()) {
            return std::nullopt;
        }
    }
    unsigned __int128 value = whole * scale;
    if (i < text.size()) {
        if (text[i] != '.' || i + 1 == text.size()) {
            return std::nullopt;
        }
        unsigned __int128 divisor = 1;
        unsigned __int128 fraction = 0;
        for (i++; i < text.size(); i++) {
            if (!is_digit(text[i])) {
                return std::nullopt;
            }
            if (divisor < static_cast<unsigned __int128>(1'000'000'000'000'000'000ULL)) {
                fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
                divisor *= 10;
            }
        }
        value += fraction * scale / divisor;
    }
    if (value > std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

template <typename T>
std::optional<T> integer(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> real(std::string_view text) {
    // Plain decimal only ("80", "92.5", "-3"): no exponents, no hex, no inf/nan.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-') {
        digits.remove_prefix(1);
    }
    if (!scaled_decimal(digits, 1)) {
        return std::nullopt;
    }
    return std::stod(std::string(text));
}

std::vector<std::uint8_t> parse_hex(std::string_view text, const std::string& what) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.size() % 2 != 0) {
        throw InputError(what + ": " + in_quotes(text) + " has an odd number of hex digits");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t byte = 0;
        auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (ec != std::errc{} || ptr != text.data() + i + 2) {
            throw InputError(what + ": " + in_quotes(text.substr(i, 2)) + " is not a hex byte");
        }
        bytes.push_back(byte);
    }
    return bytes;
}

void check_payload_size(const std::vector<std::uint8_t>& payload, const std::string& what) {
    if (payload.size() > kMaxPayloadBytes) {
        throw InputError(what + ": payload is " + std::to_string(payload.size()) +
                         " bytes; a packet holds at most 255 (one length byte)");
    }
}

std::uint32_t parse_frequency(std::string_view text, const std::string& what) {
    std::uint64_t scale = 1;
    std::string_view number = text;
    const std::string l = lower(text);
    if (l.ends_with("mhz") || l.ends_with("m")) {
        scale = 1'000'000;
    } else if (l.ends_with("khz") || l.ends_with("k")) {
        scale = 1'000;
    }
    if (l.ends_with("hz")) {
        number.remove_suffix(scale == 1 ? 2 : 3);
    } else if (scale != 1) {
        number.remove_suffix(1);
    }
    const auto hz = scaled_decimal(number, scale);
    // (datasheet: the SX1276 synthesiser covers 137 MHz to 1020 MHz)
    if (!hz || *hz < 137'000'000 || *hz > 1'020'000'000) {
        throw InputError(what + ": " + in_quotes(text) +
                         " is not a frequency from 137 MHz to 1020 MHz (e.g. 470000000 or 470M)");
    }
    return static_cast<std::uint32_t>(*hz);
}

std::uint32_t parse_bandwidth(std::string_view text, const std::string& what) {
    // (datasheet: the LoRa modem's bandwidth settings)
    struct Bw {
        std::string_view name;
        std::uint32_t hz;
    };
    static constexpr std::array<Bw, 10> kTable = {{{"7.8k", 7'800},
                                                   {"10.4k", 10'400},
                                                   {"15.6k", 15'600},
                                                   {"20.8k", 20'800},
                                                   {"31.25k", 31'250},
                                                   {"41.7k", 41'700},
                                                   {"62.5k", 62'500},
                                                   {"125k", 125'000},
                                                   {"250k", 250'000},
                                                   {"500k", 500'000}}};
    std::string l = lower(text);
    if (l.ends_with("hz")) {
        l.resize(l.size() - 2);
    }
    for (const Bw& bw : kTable) {
        if (l == bw.name || l == std::to_string(bw.hz)) {
            return bw.hz;
        }
    }
    throw InputError(what + ": " + in_quotes(text) +
                     " is not a LoRa bandwidth (7.8k 10.4k 15.6k 20.8k 31.25k 41.7k 62.5k "
                     "125k 250k 500k)");
}

template <typename T>
T parse_int_in(std::string_view text, T lo, T hi, const std::string& what) {
    const auto v = integer<long long>(text);
    if (!v || *v < lo || *v > hi) {
        throw InputError(what + ": " + in_quotes(text) + " is not a whole number from " +
                         std::to_string(lo) + " to " + std::to_string(hi));
    }
    return static_cast<T>(*v);
}

double parse_real_in(std::string_view text, double lo, double hi, const std::string& what) {
    const auto v = real(text);
    if (!v || *v < lo || *v > hi) {
        std::ostringstream range;
        range << lo << " to " << hi;
        throw InputError(what + ": " + in_quotes(text) + " is not a number from " + range.str());
    }
    return *v;
}

std::uint8_t parse_coding_rate(std::string_view text, const std::string& what) {
    static constexpr std::array<std::string_view, 4> kNames = {"4/5", "4/6", "4/7", "4/8"};
    for (std::size_t i = 0; i < kNames.size(); i++) {
        if (text == kNames[i] || text == std::to_string(i + 1)) {
            return static_cast<std::uint8_t>(i + 1);
        }
    }
    throw InputError(what + ": " + in_quotes(text) + " is not a coding rate (4/5, 4/6, 4/7, 4/8)");
}

std::uint8_t parse_sync_word(std::string_view text, const std::string& what) {
    std::optional<unsigned> v;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        unsigned value = 0;
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data() + 2, end, value, 16);
        if (ec == std::errc{} && ptr == end) {
            v = value;
        }
    } else {
        v = integer<unsigned>(text);
    }
    if (!v || *v > 0xFF) {
        throw InputError(what + ": " + in_quotes(text) + " is not a sync word (0x00 to 0xFF)");
    }
    return static_cast<std::uint8_t>(*v);
}

bool parse_switch(std::string_view text, const std::string& what) {
    const std::string l = lower(text);
    if (l == "on" || l == "true" || l == "yes" || l == "1") {
        return true;
    }
    if (l == "off" || l == "false" || l == "no" || l == "0") {
        return false;
    }
    throw InputError(what + ": " + in_quotes(text) + " is not on or off");
}

// A number with an optional k (x1000) suffix, e.g. "4800", "38.4k", within [lo, hi].
std::uint32_t parse_kilo(std::string_view text, std::uint32_t lo, std::uint32_t hi,
                         const std::string& what, const char* unit) {
    std::string_view number = text;
    std::uint64_t scale = 1;
    if (!number.empty() && (number.back() == 'k' || number.back() == 'K')) {
        number.remove_suffix(1);
        scale = 1'000;
    }
    const auto v = scaled_decimal(number, scale);
    if (!v || *v < lo || *v > hi) {
        throw InputError(what + ": " + in_quotes(text) + " is not " + unit + " from " +
                         std::to_string(lo) + " to " + std::to_string(hi) + " (e.g. 4800 or 4.8k)");
    }
    return static_cast<std::uint32_t>(*v);
}

// An FSK sync word: 1 to 8 bytes in hex ("0xC194C1"), or "off" for none.
std::vector<std::uint8_t> parse_fsk_sync_word(std::string_view text, const std::string& what) {
    if (lower(text) == "off") {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = parse_hex(text, what);
    } catch (const InputError&) {
        bytes.clear();
    }
    if (bytes.empty() || bytes.size() > 8) {
        throw InputError(what + ": " + in_quotes(text) +
                         " is not an FSK sync word (1 to 8 bytes in hex, e.g. 0xC194C1, or off)");
    }
    return bytes;
}

// Keys whose meaning depends on the modem (given in any order), and which modem-specific
// keys were given, judged once the whole peer is read (finish_peer).
struct ModemKeys {
    std::optional<std::pair<std::string, std::string>> sync;      // value, what
    std::optional<std::pair<std::string, std::string>> preamble;  // value, what
    std::vector<std::string> lora_only;
    std::vector<std::string> fsk_only;
};

constexpr std::string_view kLoRaOnlyKeys[] = {"sf", "bw", "cr", "iq", "header", "ldro"};
constexpr std::string_view kFskOnlyKeys[] = {"bitrate", "fdev", "format"};

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included), or nullopt.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (c < 0x80) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        if (i + length > text.size()) {
            return i;
        }
        for (std::size_t k = 1; k < length; k++) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
                return i;
            }
        }
        i += length;
    }
    return std::nullopt;
}

// Peer settings shared by the --peer syntax and scenario files. Returns false when the
// key is not a link setting.
bool apply_link_setting(PeerConfig& peer, const std::string& key, std::string_view value,
                        const std::string& what, ModemKeys& modem) {
    if (std::find(std::begin(kLoRaOnlyKeys), std::end(kLoRaOnlyKeys), key) !=
        std::end(kLoRaOnlyKeys)) {
        modem.lora_only.push_back(key);
    }
    if (std::find(std::begin(kFskOnlyKeys), std::end(kFskOnlyKeys), key) !=
        std::end(kFskOnlyKeys)) {
        modem.fsk_only.push_back(key);
    }
    if (key == "name") {
        if (value.empty()) {
            throw InputError(what + ": empty name");
        }
        // Names go into JSON logs, which hold text: refused here rather than replaced or
        // dropped later, so every runner and every output treats a name alike.
        if (const auto bad = first_invalid_utf8(value)) {
            throw InputError(what + ": not UTF-8 text (byte " + std::to_string(*bad + 1) +
                             " of the name)");
        }
        peer.name = value;
    } else if (key == "modem") {
        const std::string l = lower(value);
        if (l != "lora" && l != "fsk") {
            throw InputError(what + ": " + in_quotes(value) + " is not lora or fsk");
        }
        peer.modulation = l == "fsk" ? Modulation::Fsk : Modulation::LoRa;
    } else if (key == "freq") {
        peer.frequency_hz = parse_frequency(value, what);
    } else if (key == "sf") {
        peer.lora.spreading_factor = parse_int_in<std::uint8_t>(value, 6, 12, what);
    } else if (key == "bw") {
        peer.lora.bandwidth_hz = parse_bandwidth(value, what);
    } else if (key == "cr") {
        peer.lora.coding_rate = parse_coding_rate(value, what);
    } else if (key == "preamble") {
        modem.preamble = {std::string(value), what};
    } else if (key == "sync") {
        modem.sync = {std::string(value), what};
    } else if (key == "bitrate") {
        // (datasheet: FSK bit rates up to 300 kb/s; the 16-bit divider reaches down to
        // 32 MHz / 65535, about 490 b/s)
        peer.fsk.bitrate = parse_kilo(value, 500, 300'000, what, "a bit rate in b/s");
    } else if (key == "fdev") {
        peer.fsk.fdev_hz = parse_kilo(value, 600, 200'000, what, "a frequency deviation in Hz");
    } else if (key == "format") {
        const std::string l = lower(value);
        if (l != "fixed" && l != "variable") {
            throw InputError(what + ": " + in_quotes(value) + " is not fixed or variable");
        }
        peer.fsk.variable_length = l == "variable";
    } else if (key == "iq") {
        const std::string l = lower(value);
        if (l != "normal" && l != "inverted") {
            throw InputError(what + ": " + in_quotes(value) + " is not normal or inverted");
        }
        peer.lora.iq_inverted = l == "inverted";
    } else if (key == "power") {
        peer.power_dbm = parse_int_in<int>(value, -30, 30, what);
    } else if (key == "loss") {
        peer.path_loss_db = parse_real_in(value, 0.0, 300.0, what);
    } else if (key == "header") {
        const std::string l = lower(value);
        if (l != "explicit" && l != "implicit") {
            throw InputError(what + ": " + in_quotes(value) + " is not explicit or implicit");
        }
        peer.lora.implicit_header = l == "implicit";
    } else if (key == "ldro") {
        peer.lora.low_data_rate_optimize = parse_switch(value, what);
    } else if (key == "ppm") {
        peer.crystal_ppm = parse_real_in(value, -100.0, 100.0, what);
    } else if (key == "echo") {
        peer.echo = parse_switch(value, what);
    } else {
        return false;
    }
    return true;
}

// A payload CRC on or off, for whichever modem the peer uses.
void set_crc(PeerConfig& peer, bool on) {
    peer.lora.crc_on = on;
    peer.fsk.crc_on = on;
}

// Low data rate optimisation follows from the symbol time like on the chip
// (datasheet: mandated when the symbol lasts more than 16 ms).
void derive_low_data_rate(LoRaSettings& s) {
    const std::uint64_t symbol_us =
        (std::uint64_t{1} << s.spreading_factor) * 1'000'000 / s.bandwidth_hz;
    s.low_data_rate_optimize = symbol_us > 16'000;
}

// Settings that follow from others, the keys whose meaning depends on the modem, and
// combinations no radio can send.
void finish_peer(PeerConfig& peer, const ModemKeys& modem, bool ldro_given,
                 const std::string& what) {
    const bool fsk = peer.modulation == Modulation::Fsk;
    const auto& wrong = fsk ? modem.lora_only : modem.fsk_only;
    if (!wrong.empty()) {
        throw InputError(what + ": " + wrong.front() + " is " + (fsk ? "a LoRa" : "an FSK") +
                         " setting; this peer is " + (fsk ? "FSK" : "LoRa (add modem=fsk)"));
    }
    if (modem.sync) {
        const auto& [value, sync_what] = *modem.sync;
        if (fsk) {
            peer.fsk.sync_word = parse_fsk_sync_word(value, sync_what);
        } else {
            peer.lora.sync_word = parse_sync_word(value, sync_what);
        }
    }
    if (modem.preamble) {
        const auto& [value, preamble_what] = *modem.preamble;
        if (fsk) {
            // (datasheet: RegPreambleMsb/Lsb count preamble bytes)
            peer.fsk.preamble_bytes = parse_int_in<std::uint16_t>(value, 1, 65535, preamble_what);
        } else {
            // (datasheet: LoRa preamble length register holds 6 to 65535 symbols)
            peer.lora.preamble_symbols =
                parse_int_in<std::uint16_t>(value, 6, 65535, preamble_what);
        }
    }
    if (fsk) {
        return;
    }
    if (!ldro_given) {
        derive_low_data_rate(peer.lora);
    }
    if (peer.lora.spreading_factor == 6 && !peer.lora.implicit_header) {
        throw InputError(what + ": SF6 works only with header=implicit (datasheet)");
    }
}

constexpr std::string_view kPeerKeys =
    "name, at, payload, hex, modem, freq, sf, bw, cr, preamble, sync, crc, iq, header, ldro, "
    "bitrate, fdev, format, power, loss, ppm, echo, echo_delay";

std::string scalar_text(const Json& value, const std::string& what) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "true" : "false";
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return value.dump();
    }
    if (value.is_number_float()) {
        std::ostringstream out;
        out.precision(15);
        out << value.get<double>();
        return out.str();
    }
    throw InputError(what + ": expected a string or a number, got " +
                     std::string(value.type_name()));
}

void expect_object(const Json& value, const std::string& what,
                   const std::vector<std::string_view>& keys) {
    if (!value.is_object()) {
        throw InputError(what + ": expected an object, got " + std::string(value.type_name()));
    }
    for (const auto& [key, unused] : value.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            std::string known;
            for (std::string_view k : keys) {
                known += (known.empty() ? "" : ", ") + std::string(k);
            }
            throw InputError(what + ": unknown key " + in_quotes(key) + " (known: " + known + ")");
        }
    }
}

bool json_bool(const Json& value, const std::string& what) {
    if (!value.is_boolean()) {
        throw InputError(what + ": expected true or false");
    }
    return value.get<bool>();
}

Nanos json_duration(const Json& value, const std::string& what) {
    if (!value.is_string()) {
        throw InputError(what + ": expected a duration string such as \"5s\" or \"250ms\"");
    }
    try {
        return parse_duration(value.get<std::string>());
    } catch (const InputError& e) {
        throw InputError(what + ": " + e.what());
    }
}

}  // namespace

std::uint64_t parse_seed(std::string_view text, const std::string& what) {
    const auto v = integer<std::uint64_t>(text);
    if (!v) {
        throw InputError(what + ": " + in_quotes(text) + " is not a seed (an integer >= 0)");
    }
    return *v;
}

ChipFault parse_chip(std::string_view text, const std::string& what) {
    if (text == "ok") {
        return ChipFault::None;
    }
    if (text == "absent") {
        return ChipFault::Absent;
    }
    if (text == "miso-high") {
        return ChipFault::MisoStuckHigh;
    }
    if (text == "held-in-reset") {
        return ChipFault::HeldInReset;
    }
    throw InputError(what + ": " + in_quotes(text) + " is not one of ok, absent, miso-high");
}

namespace {

PeerSend json_send(const Json& value, const std::string& what) {
    expect_object(value, what, {"at", "payload", "hex", "bad_crc"});
    if (!value.contains("at")) {
        throw InputError(what + ": missing \"at\"");
    }
    if (value.contains("payload") == value.contains("hex")) {
        throw InputError(what + ": give exactly one of \"payload\" (text) or \"hex\"");
    }
    PeerSend send;
    send.at = json_duration(value["at"], what + ".at");
    if (value.contains("payload")) {
        if (!value["payload"].is_string()) {
            throw InputError(what + ".payload: expected a string");
        }
        const std::string text = value["payload"].get<std::string>();
        send.payload.assign(text.begin(), text.end());
    } else {
        if (!value["hex"].is_string()) {
            throw InputError(what + ".hex: expected a string of hex digits");
        }
        send.payload = parse_hex(value["hex"].get<std::string>(), what + ".hex");
    }
    check_payload_size(send.payload, what);
    if (value.contains("bad_crc")) {
        send.corrupt_crc = json_bool(value["bad_crc"], what + ".bad_crc");
    }
    return send;
}

// The peer settings a scenario may give; a peer takes the rest from the link. The link
// names every one of kLinkKeys but the loss; a peer may also give kPeerSettingKeys.
const std::vector<std::string_view> kLinkKeys = {"freq", "sf", "bw",    "cr",   "preamble",  "sync",
                                                 "crc",  "iq", "power", "loss", "echo_delay"};
const std::vector<std::string_view> kPeerSettingKeys = {"modem",   "header", "ldro",  "ppm",
                                                        "bitrate", "fdev",   "format"};

// Applies the settings in `value` (an object already checked for unknown keys) to `peer`.
void apply_json_settings(const Json& value, const std::string& what, PeerConfig& peer) {
    ModemKeys modem;
    for (const auto& [key, field] : value.items()) {
        const std::string field_what = what + "." + key;
        if (key == "sends") {
            if (!field.is_array()) {
                throw InputError(field_what + ": expected an array");
            }
            for (std::size_t i = 0; i < field.size(); i++) {
                peer.sends.push_back(
                    json_send(field[i], field_what + "[" + std::to_string(i) + "]"));
            }
        } else if (key == "crc") {
            set_crc(peer, json_bool(field, field_what));
        } else if (key == "ldro") {
            modem.lora_only.push_back(key);
            peer.lora.low_data_rate_optimize = json_bool(field, field_what);
        } else if (key == "echo") {
            peer.echo = json_bool(field, field_what);
        } else if (key == "echo_delay") {
            peer.echo_delay = json_duration(field, field_what);
        } else {
            apply_link_setting(peer, key, scalar_text(field, field_what), field_what, modem);
        }
    }
    finish_peer(peer, modem, value.contains("ldro"), what);
    std::stable_sort(peer.sends.begin(), peer.sends.end(),
                     [](const PeerSend& a, const PeerSend& b) { return a.at < b.at; });
}

// A peer starts from `link` and takes what `value` gives.
PeerConfig json_peer(const Json& value, const std::string& what, const PeerConfig& link,
                     std::string name) {
    std::vector<std::string_view> keys(kLinkKeys);
    keys.insert(keys.end(), kPeerSettingKeys.begin(), kPeerSettingKeys.end());
    keys.insert(keys.end(), {"name", "echo", "sends"});
    expect_object(value, what, keys);
    PeerConfig peer = link;
    peer.name = std::move(name);
    apply_json_settings(value, what, peer);
    return peer;
}

// The link in the default scenario names every setting but the loss: nothing falls back
// to the channel's zeroes unnoticed, and a peer without a loss of its own takes the
// board's path loss, so the board's setting is not silently overridden by a default.
PeerConfig json_link(const Json& value, const std::string& what) {
    expect_object(value, what, kLinkKeys);
    for (std::string_view key : kLinkKeys) {
        if (key != "loss" && !value.contains(key)) {
            throw InputError(what + ": missing " + in_quotes(key));
        }
    }
    PeerConfig link;
    apply_json_settings(value, what, link);
    return link;
}

struct Defaults {
    PeerConfig link;
    PeerConfig peer;
};

Defaults parse_defaults(std::string_view json_text) {
    const Json root = parse_json(json_text);
    expect_object(root, "default scenario", {"link", "default_peer"});
    if (!root.contains("link") || !root.contains("default_peer")) {
        throw InputError("default scenario: needs \"link\" and \"default_peer\"");
    }
    Defaults defaults;
    defaults.link = json_link(root["link"], "link");
    defaults.peer = json_peer(root["default_peer"], "default_peer", defaults.link, "default-peer");
    return defaults;
}

const Defaults& defaults() {
    // Parsed once; the text is built into the program, so a fault here is a build fault
    // and reported as such the first time anything asks for a default.
    static const Defaults parsed = [] {
        try {
            return parse_defaults(kDefaultScenarioJson);
        } catch (const InputError& e) {
            throw InputError(std::string("scenarios/default.json: ") + e.what());
        }
    }();
    return parsed;
}

// A description typed on the command line, as errors name it ("--peer \"at=5s,...\""): long
// payloads would drown the message; the start of the description identifies it.
std::string described(const char* option, std::string_view spec) {
    constexpr std::size_t kShown = 40;
    return std::string(option) + " " +
           (spec.size() <= kShown ? in_quotes(spec) : in_quotes(spec.substr(0, kShown)) + "...");
}

// The "key=value,..." items of a description, each key lower-cased and given at most once,
// handed to `apply(key, value, what)` in order. Returns the keys seen.
template <typename Apply>
std::set<std::string> for_each_setting(std::string_view spec, const std::string& where,
                                       const char* kind, Apply apply) {
    if (spec.empty()) {
        throw InputError(where + ": empty " + kind + " description");
    }
    std::set<std::string> seen;
    std::string_view rest = spec;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            throw InputError(where + ": " + in_quotes(item) + " is not key=value");
        }
        const std::string key = lower(item.substr(0, eq));
        const std::string what = where + ": " + key;
        if (!seen.insert(key).second) {
            throw InputError(what + " given twice");
        }
        apply(key, item.substr(eq + 1), what);
    }
    return seen;
}

constexpr std::string_view kBoardKeys = "name, boot_at, image, loss, ppm, seed, x, y, z";

// One key of a board description (--board or a scenario's "boards" entry). Returns false
// for a key that is not a board setting.
bool apply_board_setting(BoardSpec& board, const std::string& key, std::string_view value,
                         const std::string& what) {
    if (key == "name") {
        if (value.empty()) {
            throw InputError(what + ": empty name");
        }
        board.name = value;
    } else if (key == "boot_at") {
        try {
            board.boot_at = parse_duration(value);
        } catch (const InputError& e) {
            throw InputError(what + ": " + e.what());
        }
    } else if (key == "image") {
        if (value.empty()) {
            throw InputError(what + ": empty image path");
        }
        board.image = value;
    } else if (key == "loss") {
        board.path_loss_db = parse_real_in(value, 0.0, 300.0, what);
    } else if (key == "ppm") {
        board.crystal_ppm = parse_real_in(value, -100.0, 100.0, what);
    } else if (key == "seed") {
        board.seed = parse_seed(value, what);
    } else if (key == "x" || key == "y" || key == "z") {
        // (a radio on Earth: within 100,000 km of the origin is generous)
        if (!board.position) {
            board.position = std::array<double, 3>{0.0, 0.0, 0.0};
        }
        (*board.position)[static_cast<std::size_t>(key[0] - 'x')] =
            parse_real_in(value, -1e8, 1e8, what);
    } else {
        return false;
    }
    return true;
}

BoardSpec json_board(const Json& value, const std::string& what) {
    expect_object(value, what, {"name", "boot_at", "image", "loss", "ppm", "seed", "position"});
    if (!value.contains("name")) {
        throw InputError(what + ": missing \"name\"");
    }
    BoardSpec board;
    for (const auto& [key, field] : value.items()) {
        const std::string field_what = what + "." + key;
        if (key == "position") {
            if (!field.is_array() || field.size() < 2 || field.size() > 3) {
                throw InputError(field_what + ": expected [x, y] or [x, y, z] in metres");
            }
            for (std::size_t i = 0; i < field.size(); ++i) {
                apply_board_setting(board, std::string(1, static_cast<char>('x' + i)),
                                    scalar_text(field[i], field_what), field_what);
            }
        } else if (key == "boot_at") {
            board.boot_at = json_duration(field, field_what);
        } else {
            apply_board_setting(board, key, scalar_text(field, field_what), field_what);
        }
    }
    return board;
}

PathLossModel json_path_loss(const Json& value) {
    expect_object(value, "path_loss", {"model", "exponent", "reference_m"});
    PathLossModel model;
    if (value.contains("model")) {
        const std::string name = scalar_text(value["model"], "path_loss.model");
        if (name == "free-space") {
            model.kind = PathLossModel::Kind::FreeSpace;
        } else if (name == "log-distance") {
            model.kind = PathLossModel::Kind::LogDistance;
        } else {
            throw InputError("path_loss.model: " + in_quotes(name) +
                             " is not free-space or log-distance");
        }
    }
    if (value.contains("exponent")) {
        model.exponent = parse_real_in(scalar_text(value["exponent"], "path_loss.exponent"), 1.0,
                                       8.0, "path_loss.exponent");
    }
    if (value.contains("reference_m")) {
        model.reference_m =
            parse_real_in(scalar_text(value["reference_m"], "path_loss.reference_m"), 0.001, 1e6,
                          "path_loss.reference_m");
    }
    if (model.kind == PathLossModel::Kind::FreeSpace &&
        (value.contains("exponent") || value.contains("reference_m"))) {
        throw InputError("path_loss: exponent and reference_m belong to the log-distance model");
    }
    return model;
}

LinkLoss json_link_loss(const Json& value, const std::string& what) {
    expect_object(value, what, {"between", "loss"});
    const Json& between = value.contains("between") ? value["between"] : Json();
    if (!between.is_array() || between.size() != 2 || !between[0].is_string() ||
        !between[1].is_string()) {
        throw InputError(what + ".between: expected two radio names");
    }
    if (!value.contains("loss")) {
        throw InputError(what + ": missing \"loss\"");
    }
    LinkLoss link;
    link.a = between[0].get<std::string>();
    link.b = between[1].get<std::string>();
    if (link.a == link.b) {
        throw InputError(what + ".between: a radio has no link to itself");
    }
    link.loss_db =
        parse_real_in(scalar_text(value["loss"], what + ".loss"), 0.0, 300.0, what + ".loss");
    return link;
}

// The world part of a scenario: boards, path-loss model, explicit links.
void parse_world(const Json& root, Scenario& scenario) {
    if (root.contains("boards")) {
        const Json& boards = root["boards"];
        if (!boards.is_array() || boards.empty()) {
            throw InputError("boards: expected a non-empty array");
        }
        for (std::size_t i = 0; i < boards.size(); i++) {
            scenario.boards.push_back(json_board(boards[i], "boards[" + std::to_string(i) + "]"));
        }
    }
    if (root.contains("path_loss")) {
        scenario.path_loss = json_path_loss(root["path_loss"]);
    }
    if (root.contains("links")) {
        const Json& links = root["links"];
        if (!links.is_array()) {
            throw InputError("links: expected an array");
        }
        for (std::size_t i = 0; i < links.size(); i++) {
            scenario.links.push_back(json_link_loss(links[i], "links[" + std::to_string(i) + "]"));
        }
    }
    if (scenario.boards.empty() && (root.contains("path_loss") || root.contains("links"))) {
        throw InputError("path_loss and links describe a world of \"boards\"");
    }
}

}  // namespace

Nanos parse_duration(std::string_view text) {
    const std::string what = "duration " + in_quotes(text);
    if (text.empty()) {
        throw InputError("empty duration (use e.g. 500ms, 30s, 2m, 18h)");
    }
    if (text.front() == '-') {
        throw InputError(what + " is negative; times count from power-on");
    }
    struct Unit {
        std::string_view name;
        Nanos ns;
    };
    // "ms" before "m" so that milliseconds are not read as minutes.
    static constexpr std::array<Unit, 4> kUnits = {
        {{"ms", kNsPerMs}, {"s", kNsPerS}, {"m", 60 * kNsPerS}, {"h", 3600 * kNsPerS}}};
    unsigned __int128 total = 0;
    std::string_view rest = text;
    // Each unit once, largest first ("1h30m"): "1h1h" or "30s1h" is a typo, not a sum.
    std::optional<std::ptrdiff_t> previous_unit;  // index in kUnits, smallest first
    while (!rest.empty()) {
        std::size_t n = 0;
        while (n < rest.size() && (is_digit(rest[n]) || rest[n] == '.')) {
            n++;
        }
        const std::string_view number = rest.substr(0, n);
        rest.remove_prefix(n);
        const Unit* unit = nullptr;
        for (const Unit& u : kUnits) {
            if (rest.starts_with(u.name)) {
                unit = &u;
                break;
            }
        }
        if (number.empty() || unit == nullptr) {
            throw InputError(what + " is not a duration (use e.g. 500ms, 30s, 2m, 18h)");
        }
        rest.remove_prefix(unit->name.size());
        const std::ptrdiff_t unit_index = unit - kUnits.begin();
        if (previous_unit && unit_index >= *previous_unit) {
            throw InputError(what +
                             " repeats a unit or puts a larger one after a smaller one "
                             "(write e.g. 1h30m)");
        }
        previous_unit = unit_index;
        const auto part = scaled_decimal(number, unit->ns);
        if (!part) {
            throw InputError(what + " is not a duration (use e.g. 500ms, 30s, 2m, 18h)");
        }
        total += *part;
        if (total > kLongestDuration) {
            throw InputError(what + " is longer than virtual time can count (at most 100000h)");
        }
    }
    return static_cast<Nanos>(total);
}

PeerConfig parse_peer_spec(std::string_view spec, std::string_view default_name) {
    const std::string where = described("--peer", spec);
    PeerConfig peer = default_link();
    peer.name = default_name;
    std::optional<Nanos> at;
    std::optional<std::vector<std::uint8_t>> payload;
    bool bad_crc = false;
    ModemKeys modem;
    const std::set<std::string> seen = for_each_setting(
        spec, where, "peer",
        [&](const std::string& key, std::string_view value, const std::string& what) {
            if (key == "at") {
                try {
                    at = parse_duration(value);
                } catch (const InputError& e) {
                    throw InputError(what + ": " + e.what());
                }
            } else if (key == "payload") {
                payload = std::vector<std::uint8_t>(value.begin(), value.end());
            } else if (key == "hex") {
                payload = parse_hex(value, what);
            } else if (key == "crc") {
                const std::string l = lower(value);
                if (l == "bad") {
                    bad_crc = true;
                } else {
                    set_crc(peer, parse_switch(value, what + " (on, off or bad)"));
                }
            } else if (key == "echo_delay") {
                try {
                    peer.echo_delay = parse_duration(value);
                } catch (const InputError& e) {
                    throw InputError(what + ": " + e.what());
                }
            } else if (!apply_link_setting(peer, key, value, what, modem)) {
                throw InputError(where + ": unknown key " + in_quotes(key) +
                                 " (known: " + std::string(kPeerKeys) + ")");
            }
        });
    if (seen.contains("payload") && seen.contains("hex")) {
        throw InputError(where + ": give payload or hex, not both");
    }
    if (at.has_value() != payload.has_value()) {
        throw InputError(where + (at ? ": 'at' needs a payload= or hex="
                                     : ": a payload needs 'at' (when to send it)"));
    }
    if (bad_crc && !payload) {
        throw InputError(where + ": crc=bad needs a packet to send");
    }
    if (payload) {
        check_payload_size(*payload, where);
        peer.sends.push_back(PeerSend{*at, *payload, bad_crc});
    }
    finish_peer(peer, modem, seen.contains("ldro"), where);
    return peer;
}

Firmware parse_firmware(std::string_view text, const std::string& what) {
    if (text == "lora") {
        return Firmware::LoRa;
    }
    if (text == "fsk") {
        return Firmware::Fsk;
    }
    throw InputError(what + ": " + in_quotes(text) + " is not a firmware (lora or fsk)");
}

Scenario parse_scenario(std::string_view json_text) {
    const Json root = parse_json(json_text);
    expect_object(root, "scenario",
                  {"firmware", "until", "seed", "default_peer", "board", "peers", "boards",
                   "path_loss", "links"});
    Scenario scenario;
    parse_world(root, scenario);
    if (root.contains("firmware")) {
        if (!root["firmware"].is_string()) {
            throw InputError("firmware: expected \"lora\" or \"fsk\"");
        }
        scenario.firmware = parse_firmware(root["firmware"].get<std::string>(), "firmware");
    }
    if (root.contains("seed")) {
        scenario.seed = parse_seed(scalar_text(root["seed"], "seed"), "seed");
    }
    if (root.contains("until")) {
        scenario.until = json_duration(root["until"], "until");
    }
    if (root.contains("default_peer")) {
        scenario.default_peer = json_bool(root["default_peer"], "default_peer");
    }
    if (root.contains("board")) {
        const Json& board = root["board"];
        expect_object(board, "board",
                      {"chip", "crystal_fail", "cal_stuck", "path_loss_db", "chip_version",
                       "tx_never_ends", "crystal_ppm"});
        if (board.contains("chip")) {
            if (!board["chip"].is_string()) {
                throw InputError(
                    "board.chip: expected \"ok\", \"absent\", \"miso-high\" or "
                    "\"held-in-reset\"");
            }
            scenario.chip_fault = parse_chip(board["chip"].get<std::string>(), "board.chip");
        }
        if (board.contains("crystal_fail")) {
            scenario.crystal_fail = json_bool(board["crystal_fail"], "board.crystal_fail");
        }
        if (board.contains("cal_stuck")) {
            scenario.cal_stuck = json_bool(board["cal_stuck"], "board.cal_stuck");
        }
        if (board.contains("chip_version")) {
            scenario.chip_version = parse_sync_word(
                scalar_text(board["chip_version"], "board.chip_version"), "board.chip_version");
        }
        if (board.contains("tx_never_ends")) {
            scenario.tx_never_ends = json_bool(board["tx_never_ends"], "board.tx_never_ends");
        }
        if (board.contains("crystal_ppm")) {
            scenario.crystal_ppm =
                parse_real_in(scalar_text(board["crystal_ppm"], "board.crystal_ppm"), -100.0, 100.0,
                              "board.crystal_ppm");
        }
        if (board.contains("path_loss_db")) {
            scenario.board_path_loss_db =
                parse_real_in(scalar_text(board["path_loss_db"], "board.path_loss_db"), 0.0, 300.0,
                              "board.path_loss_db");
        }
    }
    if (root.contains("peers")) {
        const Json& peers = root["peers"];
        if (!peers.is_array()) {
            throw InputError("peers: expected an array");
        }
        for (std::size_t i = 0; i < peers.size(); i++) {
            scenario.peers.push_back(json_peer(peers[i], "peers[" + std::to_string(i) + "]",
                                               default_link(),
                                               "scenario-peer" + std::to_string(i + 1)));
        }
    }
    return scenario;
}

Scenario load_scenario(const std::string& path) {
    std::string text;
    try {
        text = read_bounded(path, kMaxScenarioBytes);
    } catch (const std::runtime_error& e) {
        throw InputError("--scenario: " + std::string(e.what()));
    }
    try {
        return parse_scenario(text);
    } catch (const InputError& e) {
        throw InputError("scenario " + path + ": " + e.what());
    }
}

const PeerConfig& default_link() {
    return defaults().link;
}

PeerConfig default_peer() {
    return defaults().peer;
}

BoardConfig board_config(const Scenario& scenario) {
    BoardConfig board;
    board.until = scenario.until.value_or(kDefaultUntil);
    board.chip_fault = scenario.chip_fault.value_or(ChipFault::None);
    board.mcu.hse_fails = scenario.crystal_fail.value_or(false);
    board.calibration_never_ends = scenario.cal_stuck.value_or(false);
    board.seed = scenario.seed.value_or(board.seed);
    board.chip_version = scenario.chip_version.value_or(board.chip_version);
    board.chip_tx_never_ends = scenario.tx_never_ends.value_or(false);
    board.chip_crystal_ppm = scenario.crystal_ppm;
    if (scenario.board_path_loss_db) {
        board.board_path_loss_db = *scenario.board_path_loss_db;
    }
    if (scenario.default_peer.value_or(true)) {
        board.peers.push_back(default_peer());
    }
    board.peers.insert(board.peers.end(), scenario.peers.begin(), scenario.peers.end());
    return board;
}

}  // namespace sim::scenario

namespace sim::scenario {

BoardSpec parse_board_spec(std::string_view spec) {
    const std::string where = described("--board", spec);
    BoardSpec board;
    for_each_setting(spec, where, "board",
                     [&](const std::string& key, std::string_view value, const std::string& what) {
                         if (!apply_board_setting(board, key, value, what)) {
                             throw InputError(where + ": unknown key " + in_quotes(key) +
                                              " (known: " + std::string(kBoardKeys) + ")");
                         }
                     });
    if (board.name.empty()) {
        throw InputError(where + ": needs name=");
    }
    return board;
}

double path_loss_db(const PathLossModel& model, double distance_m, std::uint32_t frequency_hz) {
    constexpr double kSpeedOfLight = 299'792'458.0;  // m/s
    constexpr double kPi = 3.14159265358979323846;
    const double reference =
        model.kind == PathLossModel::Kind::LogDistance ? model.reference_m : 1.0;
    const double exponent = model.kind == PathLossModel::Kind::LogDistance ? model.exponent : 2.0;
    const double at_reference =
        20.0 * std::log10(4.0 * kPi * reference * frequency_hz / kSpeedOfLight);
    const double d = std::max(distance_m, reference);
    return at_reference + 10.0 * exponent * std::log10(d / reference);
}

WorldPlan world_plan(const Scenario& scenario) {
    WorldPlan plan;
    const BoardConfig common = board_config(scenario);
    plan.seed = common.seed;
    plan.until = common.until;
    plan.peers = common.peers;
    std::set<std::string> names;
    for (const PeerConfig& peer : plan.peers) {
        names.insert(peer.name);
    }
    for (std::size_t i = 0; i < scenario.boards.size(); ++i) {
        const BoardSpec& spec = scenario.boards[i];
        if (!names.insert(spec.name).second) {
            throw InputError("boards: two radios are called " + in_quotes(spec.name));
        }
        WorldBoardConfig board;
        board.name = spec.name;
        board.power_on = spec.boot_at;
        board.config = common;
        board.config.peers.clear();
        board.config.seed = spec.seed.value_or(common.seed + i);
        if (spec.path_loss_db) {
            board.config.board_path_loss_db = *spec.path_loss_db;
        }
        if (spec.crystal_ppm) {
            board.config.chip_crystal_ppm = spec.crystal_ppm;
        }
        plan.boards.push_back(board);
        plan.images.push_back(spec.image);
    }
    std::set<std::pair<std::string, std::string>> given;
    for (const LinkLoss& link : scenario.links) {
        for (const std::string& name : {link.a, link.b}) {
            if (!names.contains(name)) {
                throw InputError("links: no radio is called " + in_quotes(name));
            }
        }
        given.insert(std::minmax(link.a, link.b));
        plan.links.push_back(link);
    }
    const std::uint32_t frequency = default_link().frequency_hz;
    for (std::size_t i = 0; i < scenario.boards.size(); ++i) {
        for (std::size_t j = i + 1; j < scenario.boards.size(); ++j) {
            const BoardSpec& a = scenario.boards[i];
            const BoardSpec& b = scenario.boards[j];
            if (!a.position || !b.position || given.contains(std::minmax(a.name, b.name))) {
                continue;
            }
            double squared = 0;
            for (std::size_t k = 0; k < 3; ++k) {
                const double d = (*a.position)[k] - (*b.position)[k];
                squared += d * d;
            }
            plan.links.push_back(
                {a.name, b.name, path_loss_db(scenario.path_loss, std::sqrt(squared), frequency)});
        }
    }
    return plan;
}

}  // namespace sim::scenario
