// Text to values for scenario files and command-line descriptions: numbers with units,
// radio settings in the forms users write them, and the "key=value,..." descriptions.
// Every parser throws InputError naming `what` and quoting the offending text.
// Internal to the scenario library.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario::detail {

std::string in_quotes(std::string_view text);
std::string lower(std::string_view text);
bool is_digit(char c);

// A non-negative decimal "123" or "12.5" scaled by `scale` (exact integer arithmetic,
// fraction digits beyond the scale's resolution are dropped). Returns nullopt on garbage
// or overflow.
std::optional<std::uint64_t> scaled_decimal(std::string_view text, std::uint64_t scale);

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

// Plain decimal only ("80", "92.5", "-3"): no exponents, no hex, no inf/nan.
std::optional<double> real(std::string_view text);

template <typename T>
T parse_int_in(std::string_view text, T lo, T hi, const std::string& what) {
    const auto v = integer<long long>(text);
    if (!v || *v < lo || *v > hi) {
        throw InputError(what + ": " + in_quotes(text) + " is not a whole number from " +
                         std::to_string(lo) + " to " + std::to_string(hi));
    }
    return static_cast<T>(*v);
}

double parse_real_in(std::string_view text, double lo, double hi, const std::string& what);

std::vector<std::uint8_t> parse_hex(std::string_view text, const std::string& what);
void check_payload_size(const std::vector<std::uint8_t>& payload, const std::string& what);
std::uint32_t parse_frequency(std::string_view text, const std::string& what);
std::uint32_t parse_bandwidth(std::string_view text, const std::string& what);
std::uint8_t parse_coding_rate(std::string_view text, const std::string& what);
std::uint8_t parse_sync_word(std::string_view text, const std::string& what);
bool parse_switch(std::string_view text, const std::string& what);
// A number with an optional k (x1000) suffix, e.g. "4800", "38.4k", within [lo, hi].
std::uint32_t parse_kilo(std::string_view text, std::uint32_t lo, std::uint32_t hi,
                         const std::string& what, const char* unit);
// An FSK sync word: 1 to 8 bytes in hex ("0xC194C1"), or "off" for none.
std::vector<std::uint8_t> parse_fsk_sync_word(std::string_view text, const std::string& what);

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included), or nullopt.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// A description typed on the command line, as errors name it ("--peer \"at=5s,...\""): long
// payloads would drown the message; the start of the description identifies it.
std::string described(const char* option, std::string_view spec);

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

}  // namespace sim::scenario::detail
