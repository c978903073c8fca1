// A scripted FSK peer and the chip in FSK packet mode on one air, both ways: the chip
// receives the peer's packet into its FIFO with PayloadReady and CrcOk, and the peer
// hears the chip's packet whole. Bit rates are matched by the bit synchronizer's
// tolerance, not to the bit: a peer at 38400 b/s and a chip whose divider gives 38415 b/s
// talk; a peer at twice the chip's rate is heard by nobody. Packets last their bit time
// on the air (6.2, 6.3, 7.2, 15.11).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/air/peer.h"
#include "tests/sx1276/sx1276_rig.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kFrequency = 470'000'000;

struct FskCase {
    const char* name;
    std::uint32_t peer_bitrate;
    std::uint16_t chip_divider;  // RegBitrateMsb:Lsb = 32 MHz / bit rate
    bool fixed_length;
    bool linked;
};

class FskPeerExchange : public ::testing::TestWithParam<FskCase> {};

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// FSK packet mode on the peer's channel: its sync word C1 94 C1, CRC on, start sending as
// soon as the FIFO holds a byte.
void configure_fsk(Rig& r, const FskCase& c, std::size_t fixed_length) {
    r.to_fsk_standby();
    r.set_frequency(kFrequency);
    r.wr(reg::BitrateMsb, static_cast<std::uint8_t>(c.chip_divider >> 8));
    r.wr(reg::BitrateLsb, static_cast<std::uint8_t>(c.chip_divider));
    r.wr(reg::RxBw, 0x01);        // 250 kHz: wide enough for every case's deviation
    r.wr(reg::SyncConfig, 0x92);  // SyncOn, 3 bytes
    r.wr_burst(reg::SyncValue1, {0xC1, 0x94, 0xC1});
    r.wr(reg::PacketConfig1, c.fixed_length ? 0x10 : 0x90);
    r.wr(reg::PayloadLengthFsk, static_cast<std::uint8_t>(fixed_length));
    r.wr(reg::FifoThresh, 0x80);
}

PeerConfig peer_config(const FskCase& c) {
    PeerConfig p;
    p.name = "fsk-peer";
    p.modulation = Modulation::Fsk;
    p.frequency_hz = kFrequency;
    p.fsk.bitrate = c.peer_bitrate;
    p.fsk.fdev_hz = 5000;
    p.fsk.variable_length = !c.fixed_length;
    p.power_dbm = 14;
    p.path_loss_db = 80;
    p.crystal_ppm = 0;
    return p;
}

TEST_P(FskPeerExchange, PeerToChipAndChipToPeer) {
    const FskCase& c = GetParam();
    Rig r(true);
    r.boot();
    const auto hello = bytes("hello");
    configure_fsk(r, c, hello.size());
    PeerConfig pc = peer_config(c);
    pc.sends.push_back(PeerSend{100 * kNsPerMs, hello, false});
    Peer peer(r.sched, *r.air(), pc);

    r.wr(reg::OpMode, 0x05);  // FSK Rx
    r.run_until(500 * kNsPerMs);
    const std::uint8_t flags2 = r.rd(reg::IrqFlags2);
    std::vector<std::uint8_t> expected = hello;
    if (!c.fixed_length) {
        expected.insert(expected.begin(), static_cast<std::uint8_t>(hello.size()));
    }
    if (c.linked) {
        EXPECT_EQ(flags2 & 0x06, 0x06) << "PayloadReady and CrcOk";
        EXPECT_EQ(r.rd_burst(reg::Fifo, expected.size()), expected);
    } else {
        EXPECT_EQ(flags2 & 0x04, 0x00) << "nothing received";
    }

    // Back to standby, the reply into the FIFO, then Tx: the packet starts at once.
    r.wr(reg::OpMode, 0x01);
    const auto reply = bytes("abcde");
    std::vector<std::uint8_t> fifo = reply;
    if (!c.fixed_length) {
        fifo.insert(fifo.begin(), static_cast<std::uint8_t>(reply.size()));
    }
    r.wr_burst(reg::Fifo, fifo);
    r.wr(reg::OpMode, 0x03);
    r.run_until(r.now() + 500 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::IrqFlags2) & 0x08, 0x08) << "PacketSent";
    const PeerLog& log = peer.log();
    if (!c.linked) {
        EXPECT_TRUE(log.heard.empty());
        return;
    }
    ASSERT_EQ(log.heard.size(), 1u);
    EXPECT_EQ(log.heard[0].tx.payload, reply);
    EXPECT_TRUE(log.heard[0].crc_ok);
    // On the air the packet lasts preamble (3, the chip's reset value) + sync (3) +
    // length byte + payload + CRC (2) bytes at the chip's real bit rate.
    const Transmission& t = log.heard[0].tx;
    const std::uint64_t packet_bits = 8 * (3 + 3 + (c.fixed_length ? 0 : 1) + reply.size() + 2);
    const double expected_ns = double(packet_bits) * c.chip_divider * 1e9 / 32e6;
    EXPECT_NEAR(double(t.end - t.start), expected_ns, expected_ns * 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FskPeerExchange,
    ::testing::Values(FskCase{"variable_4800", 4800, 0x1A0B, false, true},
                      FskCase{"fixed_4800", 4800, 0x1A0B, true, true},
                      FskCase{"variable_38400_divider_rounding", 38'400, 833, false, true},
                      FskCase{"fixed_100k", 100'000, 320, true, true},
                      FskCase{"peer_at_twice_the_rate", 9600, 0x1A0B, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::test
