// Time on air of LoRa and FSK packets, in integer nanoseconds.
#include "sim/air/time_on_air.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// Rounds up so that a packet never leaves the air before its last bit.
std::uint64_t div_ceil(std::uint64_t num, std::uint64_t den) {
    return (num + den - 1) / den;
}

// RegPayloadLength is 8 bits wide (datasheet).
constexpr std::size_t kMaxLoRaPayload = 255;

}  // namespace

Nanos lora_time_on_air(const LoRaSettings& s, std::size_t payload_bytes) {
    const int sf = s.spreading_factor;
    if (sf < 6 || sf > 12) {
        throw std::invalid_argument("time on air: LoRa spreading factor " + std::to_string(sf) +
                                    " outside 6..12");
    }
    if (s.bandwidth_hz == 0) {
        throw std::invalid_argument("time on air: LoRa bandwidth of 0 Hz");
    }
    if (s.coding_rate < 1 || s.coding_rate > 4) {
        throw std::invalid_argument("time on air: LoRa coding rate " +
                                    std::to_string(s.coding_rate) + " outside 1..4 (4/5..4/8)");
    }
    if (payload_bytes > kMaxLoRaPayload) {
        throw std::invalid_argument("time on air: LoRa payload of " +
                                    std::to_string(payload_bytes) +
                                    " bytes; a packet carries at most 255");
    }
    // Datasheet: n_payload = 8 + max(ceil((8PL - 4SF + 28 + 16CRC - 20IH) / (4(SF - 2DE)))
    // * (CR + 4), 0), and the preamble lasts n_preamble + 4.25 symbols.
    const std::int64_t numerator = 8 * static_cast<std::int64_t>(payload_bytes) - 4 * sf + 28 +
                                   (s.crc_on ? 16 : 0) - (s.implicit_header ? 20 : 0);
    const std::int64_t denominator = 4 * (sf - (s.low_data_rate_optimize ? 2 : 0));
    const std::int64_t blocks = numerator > 0 ? (numerator + denominator - 1) / denominator : 0;
    const std::uint64_t payload_symbols =
        8 + static_cast<std::uint64_t>(blocks) * (static_cast<std::uint64_t>(s.coding_rate) + 4);
    // Counted in quarter symbols so the 4.25 stays an integer (17 quarters).
    const std::uint64_t quarter_symbols =
        4 * std::uint64_t{s.preamble_symbols} + 17 + 4 * payload_symbols;
    if (Air::lora_bandwidth_code(s.bandwidth_hz)) {
        // The chip's bandwidths are 500 kHz / divider: the symbol time is exact.
        return quarter_symbols * Air::lora_symbol_time(s) / 4;
    }
    // One symbol is 2^SF chips of 1/BW seconds. At most about 2^18 quarter symbols *
    // 2^12 * 10^9 < 2^61: no overflow.
    const std::uint64_t chips_x4 = quarter_symbols << sf;
    return div_ceil(chips_x4 * kNsPerS, 4 * std::uint64_t{s.bandwidth_hz});
}

Nanos fsk_time_on_air(const FskSettings& s, std::size_t payload_bytes) {
    if (s.bitrate == 0) {
        throw std::invalid_argument("time on air: FSK bitrate of 0 bit/s");
    }
    const std::uint64_t bytes = std::uint64_t{s.preamble_bytes} + s.sync_word.size() +
                                (s.variable_length ? 1 : 0) + payload_bytes + (s.crc_on ? 2 : 0);
    if (bytes > std::numeric_limits<std::uint64_t>::max() / (8 * kNsPerS)) {
        throw std::invalid_argument("time on air: FSK packet of " + std::to_string(bytes) +
                                    " bytes is beyond any time the simulation can count");
    }
    return div_ceil(bytes * 8 * kNsPerS, s.bitrate);
}

}  // namespace sim
