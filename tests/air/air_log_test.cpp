// The air log's JSON Lines.
#include "sim/air/air_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

TEST(AirLog, ALoRaPacketIsOneObjectWithEverythingOnTheAir) {
    Transmission t;
    t.id = 3;
    t.source = 1;
    t.modulation = Modulation::LoRa;
    t.frequency_hz = 470'000'000;
    t.power_dbm = 20;
    t.lora.spreading_factor = 9;
    t.payload = {'h', 'e', 'l', 'l', 'o', 0x0F};
    t.start = 2'000'000'000;
    t.end = 2'123'904'000;
    const std::string line = to_json_line(t);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["time_ns"], 2'000'000'000u);
    EXPECT_EQ(j["end_ns"], 2'123'904'000u);
    EXPECT_EQ(j["id"], 3);
    EXPECT_EQ(j["source"], 1);
    EXPECT_EQ(j["modulation"], "lora");
    EXPECT_EQ(j["frequency_hz"], 470'000'000u);
    EXPECT_EQ(j["power_dbm"], 20);
    EXPECT_EQ(j["payload_hex"], "68656C6C6F0F");
    EXPECT_EQ(j["payload_bytes"], 6);
    EXPECT_EQ(j["corrupt_crc"], false);
    const auto& s = j["settings"];
    EXPECT_EQ(s["spreading_factor"], 9);
    EXPECT_EQ(s["bandwidth_hz"], 125'000);
    EXPECT_EQ(s["coding_rate"], "4/5");
    EXPECT_EQ(s["implicit_header"], false);
    EXPECT_EQ(s["crc_on"], true);
    EXPECT_EQ(s["preamble_symbols"], 8);
    EXPECT_EQ(s["sync_word"], 0x12);
    EXPECT_EQ(s["iq_inverted"], false);
    EXPECT_EQ(s["low_data_rate_optimize"], false);
}

TEST(AirLog, FskAndContinuousWave) {
    Transmission f;
    f.modulation = Modulation::Fsk;
    f.payload = {1};
    f.corrupt_crc = true;
    const auto jf = nlohmann::json::parse(to_json_line(f));
    EXPECT_EQ(jf["modulation"], "fsk");
    EXPECT_EQ(jf["settings"]["bitrate"], 4800);
    EXPECT_EQ(jf["settings"]["fdev_hz"], 5000);
    EXPECT_EQ(jf["settings"]["sync_word_hex"], "C194C1");
    EXPECT_EQ(jf["settings"]["preamble_bytes"], 5);
    EXPECT_EQ(jf["corrupt_crc"], true);

    Transmission cw;
    cw.modulation = Modulation::ContinuousWave;
    cw.start = 5;
    const auto jc = nlohmann::json::parse(to_json_line(cw, "board"));
    EXPECT_EQ(jc["modulation"], "cw");
    EXPECT_TRUE(jc["end_ns"].is_null()) << "the wave still lasts";
    EXPECT_TRUE(jc["settings"].is_object());
    EXPECT_TRUE(jc["settings"].empty());
    EXPECT_EQ(jc["payload_hex"], "");
    EXPECT_EQ(jc["source_name"], "board");
    cw.end = 9;
    EXPECT_EQ(nlohmann::json::parse(to_json_line(cw))["end_ns"], 9);
}

}  // namespace
}  // namespace sim
