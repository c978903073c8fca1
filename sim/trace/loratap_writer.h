// Capture of the transmissions on the air, one packet each, for Wireshark and tshark.
//
// The file is pcapng with two interfaces, named so tshark shows where each packet belongs
// (frame.interface_name):
//   0 "lora": link type 270 (LoRaTap). Each packet is a LoRaTap version 0 header
//     (frequency, bandwidth, spreading factor, RSSI and SNR at the capturing receiver, sync
//     word) followed by the payload as sent. Version 0 it stays: tshark 4.0 dissects no
//     later version, and reads a version 1 header's extension as payload.
//   1 "fsk": link type 147 (USER0, private use), the payload bytes alone: LoRaTap version 0
//     has no field that says FSK, and a LoRa header with spreading factor 0 would claim a
//     LoRa packet that never was.
// Each packet's pcapng flags (frame.packet_flags) give its direction at the capturing
// board's antenna (inbound: another radio's; outbound: the board's own, with the transmit
// power as its RSSI) and mark a packet sent with a failing CRC (CRC error bit). A packet
// comment (frame.comment) says what the header cannot:
//   "lora sf=7 bw=125000 cr=4/5 rssi=-62 snr=9.50"
//   "lora sf=9 bw=125000 cr=4/5 rssi=-66 snr=51.00 header_snr=31.75"
//   "lora sf=9 bw=125000 cr=4/5 sent power=20"
//   "fsk bitrate=4800 fdev=5000 rssi=-70"
// The LoRaTap fields hold RSSI from -139 to +116 dBm and SNR from -32 to +31.75 dB; a value
// beyond them is written at the nearest end, and the comment gives the exact one beside it
// (header_rssi=, header_snr=). A bandwidth LoRaTap cannot encode (it counts 125 kHz steps
// and Wireshark names only 125, 250 and 500 kHz) is written as 0; the comment has the exact
// one. Packet RSSI is written as dBm + 139 whatever the SNR, the way Wireshark reads it back
// (the format's description has a quarter-dB scale for negative SNR that the dissector does
// not apply).
// Timestamps are virtual time since reset (so the capture starts at 1970-01-01 00:00:00),
// at nanosecond resolution. Each write() lands in the file as one block, so the capture is
// valid up to the last packet whenever the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/trace/output_file.h"
#include "sim/trace/pins.h"

namespace sim::trace {

// pcap link-layer header types: LoRaTap, and the first of the private-use ones (FSK).
inline constexpr std::uint16_t kLinkTypeLoRaTap = 270;
inline constexpr std::uint16_t kLinkTypeFsk = 147;

enum class Modulation : std::uint8_t { Lora, Fsk };

// Seen from the capturing board's antenna.
enum class Direction : std::uint8_t { Unknown, Inbound, Outbound };

// What the capturing antenna saw: another radio's signal (inbound), or the board's own
// transmitter (outbound: rssi_dbm is the transmit power, no SNR).
struct Reception {
    int rssi_dbm;
    int snr_quarter_db;  // signed, 0.25 dB steps, exact (the header clips it; LoRa only)
};

struct AirPacket {
    Nanos at;  // start of the transmission
    Modulation modulation;
    std::uint32_t frequency_hz;
    // LoRa
    std::uint32_t bandwidth_hz = 0;
    std::uint8_t spreading_factor = 0;
    std::uint8_t coding_rate = 0;  // denominator: 5..8 for 4/5..4/8
    std::uint8_t sync_word = 0;
    // FSK
    std::uint32_t bitrate = 0;
    std::uint32_t frequency_deviation_hz = 0;
    std::optional<Reception> reception = {};  // absent: no receiver at the capture point
    std::span<const std::uint8_t> payload = {};
    Direction direction = Direction::Unknown;
    bool bad_crc = false;  // sent with a failing payload CRC
};

// The LoRaTap version 0 header of a LoRa `packet`, 15 bytes, multi-byte fields big-endian.
std::string loratap_header(const AirPacket& packet);
// The packet comment described above.
std::string loratap_comment(const AirPacket& packet);

class LoraTapWriter {
  public:
    // Creates `path` with the section and both interfaces' headers; `where` names the
    // capture point in the interfaces' descriptions ("board a's antenna"). Throws
    // std::system_error.
    explicit LoraTapWriter(const std::string& path,
                           const std::string& where = "the board's antenna");

    // Appends one packet; throws std::system_error if the file cannot be written.
    void write(const AirPacket& packet);
    std::uint64_t packets() const { return packets_; }

  private:
    OutputFile file_;
    std::uint64_t packets_ = 0;
};

}  // namespace sim::trace
