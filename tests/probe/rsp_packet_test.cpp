/*
 * Checks the framing and hex helpers of gdb's remote serial protocol on fixed strings: rsp_frame
 * for output, RspReader for input, and the conversions used for payload fields. The reader keeps
 * its state between feed() calls and appends to the caller's event list, so a case can cut a
 * stream anywhere and compare the whole list at the end.
 */
#include "sim/probe/rsp_packet.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace sim::probe {
namespace {

using Kind = RspReader::Event::Kind;

TEST(RspFrame, ChecksumIsTheByteSumModulo256) {
    // 'O' is 0x4f and 'K' is 0x4b, which add up to 0x9a.
    EXPECT_EQ(rsp_frame("OK"), "$OK#9a");
    EXPECT_EQ(rsp_frame(""), "$#00");
    EXPECT_EQ(rsp_frame("S05"), "$S05#b8");
}

// The twelve escaped bytes sum to 1004, and 1004 mod 256 is 236, or 0xec. The literal is cut after
// \x03 and \x04 because a hex escape swallows following hex digits such as b and c.
TEST(RspFrame, EscapesTheBytesThatFrameAPacket) {
    // '}' then the byte xor 0x20; the checksum covers the escaped bytes as sent.
    EXPECT_EQ(rsp_frame(std::string("a#b$c}d*")),
              "$a}\x03"
              "b}\x04"
              "c}]d}\x0a#" +
                  std::string("ec"));
}

struct ReaderCase {
    const char* name;
    std::vector<std::string> chunks;  // as they arrive from the socket
    std::vector<Kind> kinds;
    std::vector<std::string> payloads;  // of the Packet events, in order
};

// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class RspReaderTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(RspReaderTable, SplitsTheStream) {
    const ReaderCase& c = GetParam();
    RspReader reader;
    std::vector<RspReader::Event> events;
    for (const std::string& chunk : c.chunks) {
        reader.feed(chunk, events);
    }
    std::vector<Kind> kinds;
    std::vector<std::string> payloads;
    for (const auto& e : events) {
        kinds.push_back(e.kind);
        if (e.kind == Kind::Packet) {
            payloads.push_back(e.payload);
        }
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(payloads, c.payloads);
}

// A bad checksum gives an event but no payload, and the next $ starts afresh. Meaningless bytes
// between frames, such as xyz, give no event.
INSTANTIATE_TEST_SUITE_P(
    Streams, RspReaderTable,
    testing::Values(
        ReaderCase{"one_packet", {"$g#67"}, {Kind::Packet}, {"g"}},
        ReaderCase{"split_everywhere",
                   {"+$", "m2000", "0000,4#", "4", "f"},
                   {Kind::Ack, Kind::Packet},
                   {"m20000000,4"}},
        ReaderCase{"ctrl_c_between_packets", {"$c#63\x03"}, {Kind::Packet, Kind::Interrupt}, {"c"}},
        ReaderCase{"bad_checksum", {"$g#00$g#67"}, {Kind::BadChecksum, Kind::Packet}, {"g"}},
        ReaderCase{"non_hex_checksum", {"$g#zz"}, {Kind::BadChecksum}, {}},
        ReaderCase{"nack_and_noise", {"-xyz+"}, {Kind::Nack, Kind::Ack}, {}},
        ReaderCase{"escaped_binary",
                   {rsp_frame(std::string("X0,2:}#", 7))},
                   {Kind::Packet},
                   {std::string("X0,2:}#", 7)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RspHex, RoundTripsAndRejectsWhatIsNotHex) {
    EXPECT_EQ(to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(from_hex("007fFF"), std::string("\x00\x7f\xff", 3));
    EXPECT_EQ(from_hex("0"), std::nullopt);
    EXPECT_EQ(from_hex("0g"), std::nullopt);
    EXPECT_EQ(parse_hex("8000010"), 0x800'0010u);
    EXPECT_EQ(parse_hex(""), std::nullopt);
    // Seventeen digits are more than 64 bits can hold.
    EXPECT_EQ(parse_hex("12345678123456789"), std::nullopt);
    // Lowest byte first: 0x08000010 is the bytes 10 00 00 08.
    EXPECT_EQ(le32_hex(0x0800'0010), "10000008");
    EXPECT_EQ(parse_le32_hex("10000008"), 0x0800'0010u);
    EXPECT_EQ(parse_le32_hex("100000"), std::nullopt);
}

}  // namespace
}  // namespace sim::probe
