// The air log's JSON Lines.
#include "sim/air/air_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

// Checks the text that air_log_jsonl makes from transmissions and peer receptions built by hand,
// with no air or clock running. The text is split at its newlines and each line is parsed by
// itself, so a record that breaks across lines or is not valid JSON throws and fails the test. The
// checks then compare parsed values, not the order or spacing of the fields.
std::vector<nlohmann::json> lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

TEST(AirLog, ALoRaPacketIsOneLineWithEverythingOnTheAir) {
    Transmission t;
    t.id = 3;
    t.source = 1;
    t.modulation = Modulation::LoRa;
    t.frequency_hz = 470'000'000;
    t.power_dbm = 20;
    t.lora.spreading_factor = 9;
    // The last byte is below 0x10, so the hex text must keep its leading zero: 0f, not f.
    t.payload = {'h', 'e', 'l', 'l', 'o', 0x0F};
    t.start = 2'000'000'000;
    t.end = 2'123'904'000;
    const std::string text = air_log_jsonl({t}, {});
    // Checked on the raw text, because getline gives the same lines with or without a final
    // newline.
    ASSERT_EQ(text.back(), '\n');
    const auto log = lines(text);
    ASSERT_EQ(log.size(), 1u);
    const auto& j = log[0];
    EXPECT_EQ(j["event"], "tx");
    EXPECT_EQ(j["id"], 3);
    // No peer log is passed in, so nothing claims the packet and the sender falls back to the
    // board, although source is 1.
    EXPECT_EQ(j["sender"], "board");
    EXPECT_EQ(j["modulation"], "lora");
    EXPECT_EQ(j["frequency_hz"], 470'000'000u);
    EXPECT_EQ(j["power_dbm"], 20);
    EXPECT_EQ(j["sf"], 9);
    EXPECT_EQ(j["bandwidth_hz"], 125'000);
    EXPECT_EQ(j["coding_rate"], "4/5");
    EXPECT_EQ(j["implicit_header"], false);
    EXPECT_EQ(j["crc_on"], true);
    EXPECT_EQ(j["preamble_symbols"], 8);
    EXPECT_EQ(j["sync_word"], 0x12);
    EXPECT_EQ(j["iq_inverted"], false);
    EXPECT_EQ(j["low_data_rate_optimize"], false);
    EXPECT_EQ(j["payload"], "68656c6c6f0f");
    EXPECT_EQ(j["corrupt_crc"], false);
    EXPECT_EQ(j["start_ns"], 2'000'000'000u);
    EXPECT_EQ(j["end_ns"], 2'123'904'000u);
}

TEST(AirLog, FskAndContinuousWave) {
    Transmission f;
    f.id = 1;
    f.modulation = Modulation::Fsk;
    f.payload = {1};
    f.corrupt_crc = true;
    Transmission cw;
    cw.id = 2;
    cw.modulation = Modulation::ContinuousWave;
    // The end stays 0, which the log writes as null: a wave that has not been stopped.
    cw.start = 5;
    const auto log = lines(air_log_jsonl({f, cw}, {}));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["modulation"], "fsk");
    EXPECT_EQ(log[0]["bitrate"], 4800);
    EXPECT_EQ(log[0]["fdev_hz"], 5000);
    EXPECT_EQ(log[0]["sync_word"], "c194c1");
    EXPECT_EQ(log[0]["preamble_bytes"], 5);
    EXPECT_EQ(log[0]["corrupt_crc"], true);
    EXPECT_EQ(log[1]["modulation"], "cw");
    EXPECT_TRUE(log[1]["end_ns"].is_null()) << "the wave still lasts";
    EXPECT_FALSE(log[1].contains("payload")) << "a carrier has no packet";
}

TEST(AirLog, NamesTheSenderAndMergesReceptionsInTimeOrder) {
    Transmission board_tx;
    board_tx.id = 1;
    board_tx.payload = {'h', 'e', 'l', 'l', 'o'};
    board_tx.frequency_hz = 470'000'000;
    Transmission peer_tx;
    peer_tx.id = 2;
    PeerHeard heard;
    // Both transmissions start at 0, so a reception at 5 has to sort behind them.
    heard.time = 5;
    heard.tx = board_tx;
    heard.crc_ok = false;
    // The third member lists what the peer sent; finding peer_tx there is what names p as its
    // sender.
    const auto log = lines(air_log_jsonl({board_tx, peer_tx}, {PeerLog{"p", {heard}, {peer_tx}}}));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["sender"], "board");
    EXPECT_EQ(log[0]["payload"], "68656c6c6f");
    EXPECT_EQ(log[1]["id"], 2);
    EXPECT_EQ(log[1]["sender"], "p");
    // The reception comes at the end of the packet, after the transmissions that start at 0.
    EXPECT_EQ(log[2]["event"], "rx");
    EXPECT_EQ(log[2]["id"], 1);
    EXPECT_EQ(log[2]["receiver"], "p");
    EXPECT_EQ(log[2]["t_ns"], 5);
    EXPECT_EQ(log[2]["crc_ok"], false);
}

}  // namespace
}  // namespace sim
