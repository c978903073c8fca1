// Time on air: the datasheet LoRa formula (chip-facts 7.3) and the FSK frame length, exact
// to the nanosecond.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "sim/air/peer.h"

namespace sim {
namespace {

// The two bools sit side by side, header mode first and CRC second, and swapping them still
// compiles. `cr` runs from 1 for 4/5 to 4 for 4/8. `ldro` is passed explicitly and not derived
// from the spreading factor and bandwidth, so each row has to set it.
LoRaSettings lora(std::uint8_t sf, std::uint32_t bw, std::uint8_t cr, bool implicit, bool crc,
                  std::uint16_t preamble, bool ldro) {
    LoRaSettings s;
    s.spreading_factor = sf;
    s.bandwidth_hz = bw;
    s.coding_rate = cr;
    s.implicit_header = implicit;
    s.crc_on = crc;
    s.preamble_symbols = preamble;
    s.low_data_rate_optimize = ldro;
    return s;
}

struct LoRaCase {
    const char* name;
    LoRaSettings settings;
    std::size_t payload;
    // Written as literals or as chips times chip length, independent of the function under test.
    Nanos expected_ns;
};

void PrintTo(const LoRaCase& c, std::ostream* os) {
    *os << c.name;
}

class LoRaTimeOnAir : public ::testing::TestWithParam<LoRaCase> {};

// The comparison is exact. For SF7 with 20 bytes, ceil(176 / 28) = 7 blocks of 5 symbols plus 8
// make 43; with 12.25 of preamble that is 55.25 symbols of 1.024 ms, or 56.576 ms. The 41.7 kHz
// row needs this strictness: dividing 5152 chips by 41667 Hz would come out about 1 us short of
// the expected value.
TEST_P(LoRaTimeOnAir, MatchesDatasheetFormula) {
    const LoRaCase& c = GetParam();
    EXPECT_EQ(lora_time_on_air(c.settings, c.payload), c.expected_ns) << "row " << c.name;
}

// Chips of 8 us at 125 kHz, 4 us at 250 kHz, 2 us at 500 kHz.
INSTANTIATE_TEST_SUITE_P(
    Table, LoRaTimeOnAir,
    ::testing::Values(
        // chip-facts 7.3 worked examples
        LoRaCase{"sf7_bw125_pl20", lora(7, 125'000, 1, false, true, 8, false), 20, 56'576'000},
        LoRaCase{"sf9_bw125_pl13", lora(9, 125'000, 1, false, true, 8, false), 13, 164'864'000},
        // the link test's packet: 15488 chips, 123.904 ms
        LoRaCase{"sf9_test_packet_pl5", lora(9, 125'000, 1, false, true, 8, false), 5,
                 15'488 * 8'000},
        LoRaCase{"sf7_pl10", lora(7, 125'000, 1, false, true, 8, false), 10, 41'216'000},
        LoRaCase{"sf12_pl255_ldro", lora(12, 125'000, 1, false, true, 8, true), 255, 9'019'392'000},
        // 103424 chips each
        LoRaCase{"sf12_pl5_bw250_ldro", lora(12, 250'000, 1, false, true, 8, true), 5, 413'696'000},
        LoRaCase{"sf12_pl5_bw500", lora(12, 500'000, 1, false, true, 8, false), 5, 206'848'000},
        // SF6: the datasheet formula as it stands, (8 + 4.25 + 18) symbols of 64 chips
        LoRaCase{"sf6_implicit_pl5", lora(6, 125'000, 1, true, true, 8, false), 5, 1'936 * 8'000},
        // the max(..., 0) clamp: 8 payload symbols only
        LoRaCase{"sf12_implicit_pl0_nocrc", lora(12, 125'000, 1, true, false, 8, true), 0,
                 82'944 * 8'000},
        LoRaCase{"sf7_pl20_cr48", lora(7, 125'000, 4, false, true, 8, false), 20, 78'080'000},
        LoRaCase{"sf7_pl20_preamble_12", lora(7, 125'000, 1, false, true, 12, false), 20,
                 56'576'000 + 4 * 1'024'000},
        // 41.7 kHz is 500 kHz / 12: 5152 chips of exactly 24 us (chip-facts 15.8)
        LoRaCase{"sf7_pl10_bw41_7k_exact", lora(7, 41'667, 1, false, true, 8, false), 10,
                 123'648'000},
        // a bandwidth that is not one of the chip's is counted in hertz: 5152 chips at 100 kHz
        LoRaCase{"sf7_pl10_bw100k_in_hertz", lora(7, 100'000, 1, false, true, 8, false), 10,
                 51'520'000}),
    [](const auto& info) { return std::string(info.param.name); });

struct FskCase {
    const char* name;
    FskSettings settings;
    // Payload bytes only; preamble, sync word, length byte and CRC are added from the settings.
    std::size_t payload;
    Nanos expected_ns;
};

void PrintTo(const FskCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the number of sync bytes affects the time, so they all get the same filler value.
// `variable` adds one length byte to the frame and `crc` adds two bytes.
FskSettings fsk(std::uint32_t bitrate, std::uint16_t preamble, std::size_t sync_bytes,
                bool variable, bool crc) {
    FskSettings s;
    s.bitrate = bitrate;
    s.preamble_bytes = preamble;
    s.sync_word.assign(sync_bytes, 0xC1);
    s.variable_length = variable;
    s.crc_on = crc;
    return s;
}

class FskTimeOnAir : public ::testing::TestWithParam<FskCase> {};

// Frame bytes times eight, divided by the bit rate. The fixed-length row without CRC drops three
// bytes: 5 + 3 + 10 = 18 bytes, 144 bits, 30 ms at 4800 b/s.
TEST_P(FskTimeOnAir, CountsEveryByteOfTheFrame) {
    const FskCase& c = GetParam();
    EXPECT_EQ(fsk_time_on_air(c.settings, c.payload), c.expected_ns) << "row " << c.name;
}

// The 255-byte row is 4 + 2 + 1 + 255 + 2 = 264 bytes, or 2112 bits, which at 50 kb/s is 42.24 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, FskTimeOnAir,
    ::testing::Values(
        // 5 + 3 + 1 + 10 + 2 bytes = 168 bits
        FskCase{"br4800_var_pl10_crc", fsk(4800, 5, 3, true, true), 10, 35'000'000},
        FskCase{"br4800_fixed_pl10_nocrc", fsk(4800, 5, 3, false, false), 10, 30'000'000},
        FskCase{"br50000_sync2_pl255", fsk(50'000, 4, 2, true, true), 255, 42'240'000},
        // 96 bits at 57.6 kb/s rounds up
        FskCase{"br57600_rounds_up", fsk(57'600, 5, 3, true, true), 1, 1'666'667}),
    [](const auto& info) { return std::string(info.param.name); });

// Every row starts from `good` and changes one thing, so a throw can be put down to that value.
// The rows sit just outside the accepted ranges: 6 to 12 for the spreading factor, 1 to 4 for the
// coding rate and at most 255 payload bytes.
TEST(TimeOnAirErrors, SettingsTheChipCannotSendAreRefused) {
    const LoRaSettings good = lora(9, 125'000, 1, false, true, 8, false);
    struct Row {
        const char* name;
        LoRaSettings s;
        std::size_t payload;
    };
    LoRaSettings sf5 = good;
    sf5.spreading_factor = 5;
    LoRaSettings sf13 = good;
    sf13.spreading_factor = 13;
    LoRaSettings bw0 = good;
    bw0.bandwidth_hz = 0;
    LoRaSettings cr0 = good;
    cr0.coding_rate = 0;
    LoRaSettings cr5 = good;
    cr5.coding_rate = 5;
    const Row rows[] = {{"sf5", sf5, 5}, {"sf13", sf13, 5}, {"bw0", bw0, 5},
                        {"cr0", cr0, 5}, {"cr5", cr5, 5},   {"payload256", good, 256}};
    for (const Row& r : rows) {
        EXPECT_THROW(lora_time_on_air(r.s, r.payload), std::invalid_argument) << "row " << r.name;
    }
    // The counterpart of the payload256 row: the unchanged settings are accepted at the limit, so
    // the refusals above come from the altered values.
    EXPECT_NO_THROW(lora_time_on_air(good, 255));
    // A zero bit rate gives no finite duration, so it must be refused before the division.
    EXPECT_THROW(fsk_time_on_air(fsk(0, 5, 3, true, true), 5), std::invalid_argument);
}

}  // namespace
}  // namespace sim
