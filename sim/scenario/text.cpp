/*
 * Turns the text of command-line settings and scenario fields into checked numbers, bytes and enum
 * values. Low-level readers such as scaled_decimal and real return an empty optional for bad text,
 * and the parse functions turn that into an InputError that quotes the input. Frequencies, bit
 * rates and durations all go through scaled_decimal, which works in integers, so a decimal
 * fraction picks up no binary rounding error. No function here keeps state between calls.
 */
#include "sim/scenario/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <sstream>

namespace sim::scenario {

namespace detail {

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads an unsigned decimal and multiplies it by scale without floating point. With scale
// 1000000000, "1.5" gives whole 1 and fraction 5 over divisor 10, so 1000000000 + 500000000.
// Anything finer than one unit is cut off, not rounded: "0.0005" with scale 1000 gives 0. A sign,
// an exponent, a leading or trailing dot, or a result beyond 64 bits gives nullopt.
std::optional<std::uint64_t> scaled_decimal(std::string_view text, std::uint64_t scale) {
    if (text.empty() || !is_digit(text.front())) {
        return std::nullopt;
    }
    std::size_t i = 0;
    unsigned __int128 whole = 0;
    for (; i < text.size() && is_digit(text[i]); i++) {
        whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after each digit so that whole stays within 64 bits; the next step times 10, and
        // the later product with scale, then fit in 128 bits.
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
            // Only the first 18 fraction digits count. Later ones are still checked to be digits
            // but dropped, which keeps fraction below 10^18 and fraction * scale within 128 bits.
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

// scaled_decimal serves only as a syntax check here; its value is thrown away. It keeps out forms
// that std::stod would accept, such as "nan", "inf", "1e5", hex floats, leading spaces or trailing
// text. One leading minus is allowed, but a lone "-" leaves no digits and is refused.
std::optional<double> real(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-') {
        digits.remove_prefix(1);
    }
    if (!scaled_decimal(digits, 1)) {
        return std::nullopt;
    }
    return std::stod(std::string(text));
}

// Reads two digits per byte after an optional 0x, so "0x6869" gives 0x68, 0x69. Empty text, or 0x
// alone, gives no bytes and no error; a caller that needs at least one must check, as
// parse_fsk_sync_word does.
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
        // Both characters must be used up: for "4g" from_chars succeeds with 4 and stops early,
        // and only the pointer shows it.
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

// Accepts plain hertz or a k, kHz, M, MHz or Hz ending in any case. "868.1MHz" becomes "868.1"
// with scale 1000000, giving 868100000.
std::uint32_t parse_frequency(std::string_view text, const std::string& what) {
    std::uint64_t scale = 1;
    std::string_view number = text;
    const std::string l = lower(text);
    if (l.ends_with("mhz") || l.ends_with("m")) {
        scale = 1'000'000;
    } else if (l.ends_with("khz") || l.ends_with("k")) {
        scale = 1'000;
    }
    // The suffix length depends on the scale found above: "MHz" and "kHz" take three characters, a
    // bare "Hz" two, a bare "M" or "k" one. The lowercase copy is as long as the text, so the same
    // count can be cut from the original.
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

// Matches a fixed list rather than computing a number, so "125k", "125kHz" and "125000" all give
// 125000, while "125.0k" or a value between two settings is refused.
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

// Both ends of the range are allowed. No NaN can slip past the comparisons, because real accepts
// only digits, a dot and a minus.
double parse_real_in(std::string_view text, double lo, double hi, const std::string& what) {
    const auto v = real(text);
    if (!v || *v < lo || *v > hi) {
        // A stream prints 300.0 as 300, where std::to_string would give 300.000000.
        std::ostringstream range;
        range << lo << " to " << hi;
        throw InputError(what + ": " + in_quotes(text) + " is not a number from " + range.str());
    }
    return *v;
}

// The result is the number of redundancy bits, 1 to 4, not the denominator: "4/5" and "1" both
// give 1, "4/8" and "4" both give 4.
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
        // Leftover characters, or a hex value too wide for unsigned, leave v empty. A value that
        // fits but exceeds a byte, such as 0x100, is stopped by the range check below.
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

// Reads a number with an optional k, so "4.8k" gives 4 * 1000 + 8 * 1000 / 10 = 4800. The range is
// checked after scaling and includes both ends. The unit text is placed after "is not" in the
// message, so it must carry its own article.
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

// An empty result means "off" and nothing else: text that parses to zero bytes, such as "0x", is
// refused below.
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

// Returns the offset of the first byte of the first bad sequence, counted from 0, or nullopt when
// the whole text is valid. For "ab" followed by a lone 0xC3 it returns 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // These bounds apply to the second byte only; later bytes may always be 0x80 to 0xBF.
        // Narrowing them below shuts out overlong forms (after 0xE0 and 0xF0), surrogates (after
        // 0xED) and code points above U+10FFFF (after 0xF4).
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
        // A sequence cut off by the end of the text is invalid, and this check keeps the loop
        // below from reading past it.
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

// Names an option and its text for error messages. Beyond 40 bytes the text is cut and marked with
// dots, so a long description does not swamp the one-line error.
std::string described(const char* option, std::string_view spec) {
    constexpr std::size_t kShown = 40;
    return std::string(option) + " " +
           (spec.size() <= kShown ? in_quotes(spec) : in_quotes(spec.substr(0, kShown)) + "...");
}

}  // namespace detail

using namespace detail;

// Adds up number and unit pairs from left to right. For "1h30m" the first pass adds 3600 s, the
// second 1800 s, giving 5400 s in nanoseconds.
Nanos parse_duration(std::string_view text) {
    const std::string what = "duration " + in_quotes(text);
    if (text.empty()) {
        throw InputError("empty duration (use e.g. 500ms, 30s, 2m, 18h)");
    }
    // Caught before the loop, where a minus would only look like a missing number and get the
    // general message.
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
        // Takes any run of digits and dots; a malformed one such as "1.2.3" is left for
        // scaled_decimal to refuse.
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
        // The table runs from smallest to largest, so the index must fall strictly at each step.
        // In "1h30m" it goes from 3 to 2; in "1h1h" it stays at 3 and is refused.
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
        // Checked after each part, so the sum stays small and the final cast loses nothing.
        // Exactly 100000h still passes.
        if (total > kLongestDuration) {
            throw InputError(what + " is longer than virtual time can count (at most 100000h)");
        }
    }
    return static_cast<Nanos>(total);
}

std::uint64_t parse_seed(std::string_view text, const std::string& what) {
    const auto v = integer<std::uint64_t>(text);
    if (!v) {
        throw InputError(what + ": " + in_quotes(text) + " is not a seed (an integer >= 0)");
    }
    return *v;
}

// The match is exact, including case, unlike the on/off switches, which are lowercased first.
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

// Case matters here too: "LoRa" is refused, although a peer's modem key accepts it.
Firmware parse_firmware(std::string_view text, const std::string& what) {
    if (text == "lora") {
        return Firmware::LoRa;
    }
    if (text == "fsk") {
        return Firmware::Fsk;
    }
    throw InputError(what + ": " + in_quotes(text) + " is not a firmware (lora or fsk)");
}

}  // namespace sim::scenario
