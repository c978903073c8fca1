// FSK peers in --peer descriptions and scenario files: the keys, what they default to,
// and the combinations refused with a message naming the key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario {
namespace {

// All FSK keys are given with values, so each check shows a key reaching its own field. The
// packet's time is the exception: at=1s is there because a payload needs one, and only the payload
// is compared.
TEST(FskPeer, DescriptionGivesEverySetting) {
    const PeerConfig p = parse_peer_spec(
        "modem=fsk,freq=868.3M,bitrate=38.4k,fdev=20k,format=fixed,preamble=4,sync=0x2DD4,"
        "crc=off,power=10,at=1s,hex=0102",
        "peer1");
    EXPECT_EQ(p.modulation, Modulation::Fsk);
    // The suffix scales a decimal number exactly: 868.3M becomes 868,300,000 Hz, and 38.4k below
    // becomes 38,400 bit/s.
    EXPECT_EQ(p.frequency_hz, 868'300'000u);
    EXPECT_EQ(p.fsk.bitrate, 38'400u);
    EXPECT_EQ(p.fsk.fdev_hz, 20'000u);
    EXPECT_FALSE(p.fsk.variable_length);
    EXPECT_EQ(p.fsk.preamble_bytes, 4);
    // A sync word is kept as bytes in the order written, so 0x2DD4 gives 0x2D, then 0xD4.
    EXPECT_EQ(p.fsk.sync_word, (std::vector<std::uint8_t>{0x2D, 0xD4}));
    EXPECT_FALSE(p.fsk.crc_on);
    EXPECT_EQ(p.power_dbm, 10);
    ASSERT_EQ(p.sends.size(), 1u);
    EXPECT_EQ(p.sends[0].payload, (std::vector<std::uint8_t>{0x01, 0x02}));
    // Modem-dependent keys are read by the modem whatever their order.
    const PeerConfig q = parse_peer_spec("sync=0xC194C1,preamble=3,modem=fsk", "peer1");
    // Three bytes fit only an FSK sync word. Taken key by key from the left, sync would meet the
    // LoRa default first and be refused, as the last row of the table below shows.
    EXPECT_EQ(q.fsk.sync_word, (std::vector<std::uint8_t>{0xC1, 0x94, 0xC1}));
    EXPECT_EQ(q.fsk.preamble_bytes, 3);
    // Turning sync off leaves an empty vector, not the default word.
    EXPECT_TRUE(parse_peer_spec("modem=fsk,sync=off", "peer1").fsk.sync_word.empty());
}

TEST(FskPeer, UnsetKeysTakeTheLinkAndTheRadiosDefaults) {
    const PeerConfig p = parse_peer_spec("modem=fsk", "peer1");
    const PeerConfig& link = default_link();
    EXPECT_EQ(p.frequency_hz, link.frequency_hz);
    EXPECT_EQ(p.power_dbm, link.power_dbm);
    // FSK defaults come from a default-constructed FskSettings, while frequency and power come
    // from the link.
    EXPECT_EQ(p.fsk, FskSettings{});
    EXPECT_EQ(p.lora, link.lora) << "an FSK peer leaves the LoRa settings alone";
}

TEST(FskPeer, ScenarioFileGivesTheSameKeys) {
    const Scenario s = parse_scenario(R"({"peers": [
        {"name": "f", "modem": "fsk", "bitrate": 100000, "fdev": "50k", "format": "variable",
         "preamble": 6, "sync": "0xAA55", "crc": false, "echo": true},
        {"name": "l", "header": "implicit", "sf": 6, "ldro": true, "ppm": -2.5}]})");
    ASSERT_EQ(s.peers.size(), 2u);
    const PeerConfig& f = s.peers[0];
    EXPECT_EQ(f.modulation, Modulation::Fsk);
    EXPECT_EQ(f.fsk.bitrate, 100'000u);
    EXPECT_EQ(f.fsk.fdev_hz, 50'000u);
    EXPECT_TRUE(f.fsk.variable_length);
    EXPECT_EQ(f.fsk.preamble_bytes, 6);
    EXPECT_EQ(f.fsk.sync_word, (std::vector<std::uint8_t>{0xAA, 0x55}));
    EXPECT_FALSE(f.fsk.crc_on);
    EXPECT_TRUE(f.echo);
    // This peer has no modem key, so it is a LoRa peer, and SF6 is accepted because its header is
    // implicit.
    const PeerConfig& l = s.peers[1];
    EXPECT_EQ(l.modulation, Modulation::LoRa);
    EXPECT_TRUE(l.lora.implicit_header);
    EXPECT_EQ(l.lora.spreading_factor, 6);
    EXPECT_TRUE(l.lora.low_data_rate_optimize);
    ASSERT_TRUE(l.crystal_ppm.has_value());
    EXPECT_DOUBLE_EQ(*l.crystal_ppm, -2.5);
}

struct BadFsk {
    std::string spec;
    std::string mentions;
};

class BadFskSpec : public ::testing::TestWithParam<BadFsk> {};

TEST_P(BadFskSpec, IsRefusedNamingTheKey) {
    try {
        // If nothing is thrown, FAIL reports the spec and leaves the test; an exception of another
        // type also fails it, since only InputError is caught.
        parse_peer_spec(GetParam().spec, "peer1");
        FAIL() << GetParam().spec << " was accepted";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
    }
}

// The long sync word has nine bytes and is refused. In the last two rows no modem is named, so the
// peer is LoRa: bitrate has no meaning there, and 0xC194C1 is too large for a one-byte LoRa sync
// word.
INSTANTIATE_TEST_SUITE_P(
    Table, BadFskSpec,
    ::testing::Values(
        BadFsk{"modem=ook", "lora or fsk"}, BadFsk{"modem=fsk,bitrate=400k", "bit rate"},
        BadFsk{"modem=fsk,bitrate=fast", "bit rate"}, BadFsk{"modem=fsk,fdev=100", "deviation"},
        BadFsk{"modem=fsk,format=long", "fixed or variable"},
        BadFsk{"modem=fsk,sync=0x010203040506070809", "FSK sync word"},
        BadFsk{"modem=fsk,sync=xyz", "FSK sync word"}, BadFsk{"modem=fsk,preamble=0", "preamble"},
        BadFsk{"modem=fsk,sf=7", "sf is a LoRa setting"},
        BadFsk{"modem=fsk,ldro=on", "ldro is a LoRa setting"},
        BadFsk{"bitrate=4800", "add modem=fsk"}, BadFsk{"sync=0xC194C1", "sync"}));

TEST(FskPeer, ScenarioFileRefusesLoRaKeysOnAnFskPeer) {
    // The two lines cover both directions: a LoRa key on an FSK peer, then an FSK key on a peer
    // that is LoRa by default.
    EXPECT_THROW(parse_scenario(R"({"peers": [{"modem": "fsk", "sf": 7}]})"), InputError);
    EXPECT_THROW(parse_scenario(R"({"peers": [{"fdev": "5k"}]})"), InputError);
}

}  // namespace
}  // namespace sim::scenario
