/*
 * Converts between payloads and the wire form of the protocol, and between bytes, numbers and hex
 * text. On the way out, rsp_frame escapes the payload first and then sums what it escaped. On the
 * way in, RspReader::feed moves a state machine on by one byte at a time; its state lives in the
 * object, so a packet may be split between calls at any byte. The hex parsers answer malformed
 * input with nullopt.
 */
#include "sim/probe/rsp_packet.h"

namespace sim::probe {

namespace {

constexpr char kEscape = '}';
constexpr std::uint8_t kEscapeXor = 0x20;
constexpr char kInterrupt = 0x03;
constexpr std::string_view kDigits = "0123456789abcdef";

// Gives -1 for a character that is not a hex digit, so callers test the sign before they use the
// result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// '*' is included because in a reply it would start run-length encoding.
bool needs_escape(char c) {
    return c == '#' || c == '$' || c == kEscape || c == '*';
}

}  // namespace

std::uint8_t rsp_checksum(std::string_view payload) {
    std::uint8_t sum = 0;
    for (const char c : payload) {
        // The cast to unsigned comes first because char may be signed; the outer one keeps the sum
        // modulo 256.
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    }
    return sum;
}

std::string rsp_frame(std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 8);
    for (const char c : payload) {
        if (needs_escape(c)) {
            body += kEscape;
            body += static_cast<char>(c ^ kEscapeXor);
        } else {
            body += c;
        }
    }
    // Summed after escaping: the payload "}" becomes "}]", 0x7d + 0x5d = 0xda, and is sent as
    // "$}]#da".
    const std::uint8_t sum = rsp_checksum(body);
    return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 0xF];
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Without this cast a byte of 0x80 or more could be negative and index outside kDigits.
        const auto b = static_cast<std::uint8_t>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    // Empty input passes this test and yields an empty string, not nullopt.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view hex) {
    // Sixteen digits fill 64 bits exactly, so the shift below never loses a digit.
    if (hex.empty() || hex.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : hex) {
        const int v = hex_value(c);
        if (v < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint64_t>(v);
    }
    return value;
}

std::string le32_hex(std::uint32_t value) {
    std::string bytes;
    // Lowest byte first: 0x12345678 becomes "78563412".
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return to_hex(bytes);
}

std::optional<std::uint32_t> parse_le32_hex(std::string_view hex) {
    if (hex.size() != 8) {
        return std::nullopt;
    }
    const auto bytes = from_hex(hex);
    if (!bytes) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    // Starts at the last byte, the most significant: "78563412" takes 0x12 first and ends as
    // 0x12345678.
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>((*bytes)[static_cast<std::size_t>(i)]);
    }
    return value;
}

void RspReader::feed(std::string_view bytes, std::vector<Event>& out) {
    for (const char c : bytes) {
        switch (state_) {
            case State::Idle:
                // Only here do 0x03, '+' and '-' have a meaning of their own; inside a payload
                // they are data, as a binary memory write needs.
                if (c == '$') {
                    payload_.clear();
                    sum_ = 0;
                    state_ = State::Payload;
                } else if (c == kInterrupt) {
                    out.push_back({Event::Kind::Interrupt, {}});
                } else if (c == '+') {
                    out.push_back({Event::Kind::Ack, {}});
                } else if (c == '-') {
                    out.push_back({Event::Kind::Nack, {}});
                }
                // Anything else between packets is line noise and is dropped.
                break;
            case State::Payload:
                if (c == '#') {
                    state_ = State::Checksum1;
                    break;
                }
                // The sum covers the bytes as received, the escape marker included, to match how
                // the sender counts.
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                if (c == kEscape) {
                    state_ = State::Escape;
                } else {
                    payload_ += c;
                }
                break;
            case State::Escape:
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                // Whatever follows the marker is data, so even a '#' here does not end the packet.
                payload_ += static_cast<char>(c ^ kEscapeXor);
                state_ = State::Payload;
                break;
            case State::Checksum1:
                received_sum_ = hex_value(c) << 4;
                // A non-hex digit ends the packet at once; the stale payload_ and received_sum_ do
                // no harm, since the next '$' clears the one and its first checksum digit
                // overwrites the other.
                state_ = hex_value(c) < 0 ? State::Idle : State::Checksum2;
                if (state_ == State::Idle) {
                    out.push_back({Event::Kind::BadChecksum, {}});
                }
                break;
            case State::Checksum2: {
                const int lo = hex_value(c);
                // The sign of lo is tested before it is merged: 0xd0 | 0xa gives 0xda.
                const bool ok = lo >= 0 && (received_sum_ | lo) == sum_;
                out.push_back({ok ? Event::Kind::Packet : Event::Kind::BadChecksum,
                               ok ? std::move(payload_) : std::string()});
                payload_.clear();
                state_ = State::Idle;
                break;
            }
        }
    }
}

}  // namespace sim::probe
