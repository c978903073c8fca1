// Capture of the transmissions on the air, one packet each, for Wireshark and tshark.
//
// The file is pcapng with link type 270 (LoRaTap): each packet is a LoRaTap version 0
// header (frequency, bandwidth, spreading factor, RSSI and SNR at the capturing receiver,
// sync word) followed by the payload as sent. LoRaTap version 0 has no coding rate and no
// modulation, and Wireshark dissects no later version, so each packet also carries a pcapng
// packet comment (tshark field frame.comment) with what the header cannot say:
//   "lora sf=7 bw=125000 cr=4/5 rssi=-62 snr=9.50"
//   "fsk bitrate=4800 fdev=5000 rssi=-70"
// FSK transmissions are captured too, so the file holds everything on the air; their
// LoRaTap header has spreading factor 0 (no LoRa packet has it; filter
// `loratap.channel.sf == 0`), bandwidth 0 and sync word 0.
// A bandwidth LoRaTap cannot encode (it counts 125 kHz steps and Wireshark names only
// 125, 250 and 500 kHz) is written as 0; the comment has the exact one. Packet RSSI is
// written as dBm + 139 whatever the SNR, the way Wireshark reads it back (the format's
// description has a quarter-dB scale for negative SNR that the dissector does not apply).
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

// pcap link-layer header type of LoRaTap.
inline constexpr std::uint16_t kLinkTypeLoRaTap = 270;

enum class Modulation : std::uint8_t { Lora, Fsk };

// What the capturing receiver measured; absent when no receiver heard the transmission.
struct Reception {
    int rssi_dbm;
    int snr_quarter_db;  // signed, 0.25 dB steps (LoRa only)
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
    std::optional<Reception> reception = {};
    std::span<const std::uint8_t> payload = {};
};

// The LoRaTap version 0 header for `packet`, 15 bytes, multi-byte fields big-endian.
std::string loratap_header(const AirPacket& packet);
// The packet comment described above.
std::string loratap_comment(const AirPacket& packet);

class LoraTapWriter {
  public:
    // Creates `path` with the section and interface headers; throws std::system_error.
    explicit LoraTapWriter(const std::string& path);

    // Appends one packet; throws std::system_error if the file cannot be written.
    void write(const AirPacket& packet);
    std::uint64_t packets() const { return packets_; }

  private:
    OutputFile file_;
    std::uint64_t packets_ = 0;
};

}  // namespace sim::trace
