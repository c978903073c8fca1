// Framing of the GDB remote serial protocol: "$payload#xx" with a modulo-256 checksum,
// '}' escapes (byte ^ 0x20) for '#', '$', '}' and '*', '+'/'-' acknowledgements, and the
// out-of-band Ctrl-C (0x03) that interrupts a running target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::probe {

std::uint8_t rsp_checksum(std::string_view payload);
// "$" + escaped payload + "#" + checksum (of the escaped bytes, as sent).
std::string rsp_frame(std::string_view payload);

std::string to_hex(std::string_view bytes);
// Pairs of hex digits to bytes; nullopt if `hex` has odd length or a non-hex character.
std::optional<std::string> from_hex(std::string_view hex);
// A hex number of at most 16 digits; nullopt if empty, too long or not hex.
std::optional<std::uint64_t> parse_hex(std::string_view hex);
// 32-bit value in target (little-endian) byte order as 8 hex digits, and back.
std::string le32_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_le32_hex(std::string_view hex);

// Splits a byte stream from gdb into what it carries.
class RspReader {
  public:
    struct Event {
        enum class Kind : std::uint8_t { Packet, BadChecksum, Interrupt, Ack, Nack };
        Kind kind;
        std::string payload;  // unescaped, for Packet
    };

    // Consumes `bytes`; complete events are appended to `out`, a partial packet is kept.
    void feed(std::string_view bytes, std::vector<Event>& out);

  private:
    enum class State : std::uint8_t { Idle, Payload, Escape, Checksum1, Checksum2 };
    State state_ = State::Idle;
    std::string payload_;
    std::uint8_t sum_ = 0;
    int received_sum_ = 0;
};

}  // namespace sim::probe
