/*
 * Turns packets into pcapng blocks, building each body as a string of fixed-width fields before
 * handing it to the output file in a single append. The constructor writes the section header and
 * both interface descriptions; write() then refers to those interfaces by position, so their order
 * is part of the format. Block fields are little-endian, while the LoRaTap header inside the
 * packet data is big-endian. Values the header has to clip go through the same helpers in the
 * header and in the comment, so the two agree.
 */
#include "sim/trace/loratap_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sim::trace {

namespace {

// pcapng block types and option codes (pcapng draft, sections 4.1-4.3).
constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D'0D0A;
constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
constexpr std::uint32_t kEnhancedPacketBlock = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B'3C4D;
constexpr std::uint16_t kOptEndOfOpt = 0;
constexpr std::uint16_t kOptComment = 1;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfDescription = 3;
constexpr std::uint16_t kIfTsresol = 9;
// Same number as kIfName without conflict: an option code is interpreted according to the type of
// the block holding it.
constexpr std::uint16_t kEpbFlags = 2;
// epb_flags: bits 0-1 the direction, bit 24 a CRC error (pcapng draft, section 4.3.1).
constexpr std::uint32_t kFlagInbound = 1;
constexpr std::uint32_t kFlagOutbound = 2;
constexpr std::uint32_t kFlagCrcError = 1u << 24;
// Interface ids, in the order their descriptions are written.
constexpr std::uint32_t kLoraInterface = 0;
constexpr std::uint32_t kFskInterface = 1;
constexpr std::uint8_t kNanosecondResolution = 9;  // 10^-9 s

// LoRaTap version 0: RSSI bytes are dBm + 139, SNR is a signed count of 0.25 dB, the
// bandwidth counts 125 kHz steps.
constexpr std::uint8_t kLoraTapVersion = 0;
constexpr std::uint16_t kLoraTapHeaderLength = 15;
constexpr int kRssiOffsetDbm = 139;
constexpr int kSnrMinQuarterDb = -128;  // the signed byte's range: -32 .. +31.75 dB
constexpr int kSnrMaxQuarterDb = 127;
constexpr std::uint32_t kBandwidthStepHz = 125'000;
// The bandwidths Wireshark names (1, 2 and 4 steps); 3 steps is no LoRa bandwidth.
constexpr std::array<std::uint32_t, 3> kNamedBandwidthsHz = {125'000, 250'000, 500'000};

// Appends the low `bytes` bytes, at most 8, and silently drops higher bits: 270 in two bytes
// becomes 0E 01.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Pads by the string's whole length, so `out` has to start on a 32-bit boundary of the block.
// Bodies do: 8 bytes of type and length precede them.
void pad32(std::string& out) {
    while (out.size() % 4 != 0) {
        out += '\0';
    }
}

// Wraps a block body (everything after the length field) with its type and both lengths.
std::string block(std::uint32_t type, const std::string& body) {
    // The 12 bytes are the type and the two copies of the length. The body must already be a
    // multiple of 4, since nothing is padded here: the 16-byte section body gives 28.
    const std::uint32_t total = static_cast<std::uint32_t>(body.size() + 12);
    std::string out;
    put_le(out, type, 4);
    put_le(out, total, 4);
    out += body;
    put_le(out, total, 4);
    return out;
}

void put_option(std::string& out, std::uint16_t code, const std::string& value) {
    put_le(out, code, 2);
    // The length excludes the padding: "fsk" is recorded as 3 and followed by one zero byte. It is
    // a 16-bit field, so a value must stay below 65536 bytes.
    put_le(out, value.size(), 2);
    out += value;
    pad32(out);
}

std::uint8_t rssi_byte(int dbm) {
    // Clamps before narrowing, so an extreme level cannot wrap round: -62 gives 77, -150 gives 0
    // and 130 gives 255.
    return static_cast<std::uint8_t>(std::clamp(dbm + kRssiOffsetDbm, 0, 255));
}

int header_rssi_dbm(int dbm) {
    // The level a reader recovers from the byte; it differs from `dbm` only when clipped, as -150
    // coming back as -139.
    return rssi_byte(dbm) - kRssiOffsetDbm;
}

int header_snr(int quarter_db) {
    return std::clamp(quarter_db, kSnrMinQuarterDb, kSnrMaxQuarterDb);
}

// "9.50", "-14.25": quarter dB as the comment shows it.
std::string quarter_db_text(int q) {
    char text[24];
    // The sign is printed separately because integer division would lose it for small values: -1 /
    // 4 is 0, yet the text must be "-0.25".
    const int magnitude = q < 0 ? -q : q;
    std::snprintf(text, sizeof text, "%s%d.%02d", q < 0 ? "-" : "", magnitude / 4,
                  (magnitude % 4) * 25);
    return text;
}

std::string interface(std::uint16_t link_type, const std::string& name,
                      const std::string& description) {
    std::string body;
    put_le(body, link_type, 2);
    put_le(body, 0, 2);  // reserved
    put_le(body, 0, 4);  // no snapshot length limit
    put_option(body, kIfName, name);
    put_option(body, kIfDescription, description);
    // Without this option readers assume microseconds, and the nanosecond counts stored by write()
    // would read a thousand times too long.
    put_option(body, kIfTsresol, std::string(1, static_cast<char>(kNanosecondResolution)));
    put_option(body, kOptEndOfOpt, "");
    return block(kInterfaceDescriptionBlock, body);
}

// An Unknown direction leaves both direction bits clear. The CRC bit is independent: an inbound
// packet with a bad CRC gives 0x01000001.
std::uint32_t packet_flags(const AirPacket& packet) {
    std::uint32_t flags = packet.bad_crc ? kFlagCrcError : 0;
    if (packet.direction == Direction::Inbound) {
        flags |= kFlagInbound;
    } else if (packet.direction == Direction::Outbound) {
        flags |= kFlagOutbound;
    }
    return flags;
}

std::uint8_t bandwidth_steps(std::uint32_t hz) {
    // Matched exactly before dividing, because division alone would turn 200 kHz into 1 step, a
    // false 125 kHz.
    const bool named = std::find(kNamedBandwidthsHz.begin(), kNamedBandwidthsHz.end(), hz) !=
                       kNamedBandwidthsHz.end();
    return named ? static_cast<std::uint8_t>(hz / kBandwidthStepHz) : 0;
}

}  // namespace

// The fields appended here must add up to kLoraTapHeaderLength, as a reader finds the payload by
// that length.
std::string loratap_header(const AirPacket& packet) {
    std::string out;
    out += static_cast<char>(kLoraTapVersion);
    out += '\0';  // padding
    put_be(out, kLoraTapHeaderLength, 2);
    put_be(out, packet.frequency_hz, 4);
    out += static_cast<char>(bandwidth_steps(packet.bandwidth_hz));
    out += static_cast<char>(packet.spreading_factor);
    // Zero is also the byte for -139 dBm and below; the comment's "unheard" tells the two apart.
    const std::uint8_t rssi = packet.reception ? rssi_byte(packet.reception->rssi_dbm) : 0;
    out += static_cast<char>(rssi);  // packet RSSI
    out += static_cast<char>(rssi);  // maximum RSSI while receiving it
    out += static_cast<char>(rssi);  // current RSSI
    // The board's own signal at its antenna stands far above the noise: the field's top.
    const int snr = !packet.reception                         ? 0
                    : packet.direction == Direction::Outbound ? kSnrMaxQuarterDb
                                                              : packet.reception->snr_quarter_db;
    // Stored as two's complement: -57 quarter dB (-14.25 dB) becomes 0xC7.
    out += static_cast<char>(static_cast<std::uint8_t>(header_snr(snr)));
    out += static_cast<char>(packet.sync_word);
    return out;
}

std::string loratap_comment(const AirPacket& packet) {
    char text[128];
    if (packet.modulation == Modulation::Lora) {
        std::snprintf(text, sizeof text, "lora sf=%u bw=%u cr=4/%u", packet.spreading_factor,
                      packet.bandwidth_hz, packet.coding_rate);
    } else {
        std::snprintf(text, sizeof text, "fsk bitrate=%u fdev=%u", packet.bitrate,
                      packet.frequency_deviation_hz);
    }
    std::string out = text;
    // Leaves before `reception` is dereferenced below.
    if (!packet.reception) {
        return out + " unheard";
    }
    const int dbm = packet.reception->rssi_dbm;
    if (packet.direction == Direction::Outbound) {
        return out + " sent power=" + std::to_string(dbm);
    }
    out += " rssi=" + std::to_string(dbm);
    const bool lora = packet.modulation == Modulation::Lora;
    // Only LoRa packets carry a header, so an FSK level is never clipped and needs no second
    // figure.
    if (lora && header_rssi_dbm(dbm) != dbm) {
        out += " header_rssi=" + std::to_string(header_rssi_dbm(dbm));
    }
    if (lora) {
        const int q = packet.reception->snr_quarter_db;
        out += " snr=" + quarter_db_text(q);
        if (header_snr(q) != q) {
            out += " header_snr=" + quarter_db_text(header_snr(q));
        }
    }
    return out;
}

// The file is opened first, so a failure throws before anything is written. The "lora" description
// precedes "fsk" to match kLoraInterface and kFskInterface.
LoraTapWriter::LoraTapWriter(const std::string& path, const std::string& where) : file_(path) {
    std::string section;
    put_le(section, kByteOrderMagic, 4);
    put_le(section, 1, 2);                  // major version
    put_le(section, 0, 2);                  // minor version
    put_le(section, ~std::uint64_t{0}, 8);  // section length unknown: the file grows
    file_.append(block(kSectionHeaderBlock, section) +
                 interface(kLinkTypeLoRaTap, "lora", "LoRa packets at " + where + " (LoRaTap)") +
                 interface(kLinkTypeFsk, "fsk", "FSK packets at " + where + " (payload bytes)"));
}

void LoraTapWriter::write(const AirPacket& packet) {
    const bool lora = packet.modulation == Modulation::Lora;
    std::string data = lora ? loratap_header(packet) : std::string();
    data.append(packet.payload.begin(), packet.payload.end());
    std::string body;
    put_le(body, lora ? kLoraInterface : kFskInterface, 4);
    // The timestamp is two 32-bit words, high word first, each little-endian, so a single 8-byte
    // put_le would swap them. 5 s is 5,000,000,000 ns: high 1, low 705,032,704.
    put_le(body, packet.at >> 32, 4);
    put_le(body, packet.at & 0xFFFF'FFFF, 4);
    // Counts the LoRaTap header but not the padding: a 10-byte LoRa payload gives 25, then pad32
    // adds 3 zero bytes so the options start aligned.
    put_le(body, data.size(), 4);  // captured length
    put_le(body, data.size(), 4);  // original length
    body += data;
    pad32(body);
    std::string flags;
    put_le(flags, packet_flags(packet), 4);
    put_option(body, kEpbFlags, flags);
    put_option(body, kOptComment, loratap_comment(packet));
    put_option(body, kOptEndOfOpt, "");
    file_.append(block(kEnhancedPacketBlock, body));
    // Reached only if append() did not throw, so a failed packet is not counted.
    ++packets_;
}

}  // namespace sim::trace
