#include "sim/scenario/peers.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sim/scenario/text.h"

namespace sim::scenario {

// scenarios/default.json, built in (default_scenario.cpp.in).
extern const std::string_view kDefaultScenarioJson;

using namespace detail;

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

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

}  // namespace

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

const PeerConfig& default_link() {
    return defaults().link;
}

PeerConfig default_peer() {
    return defaults().peer;
}

}  // namespace sim::scenario
