// Integer arithmetic of the driver: PLL steps, time on air, RSSI/SNR, power codes and the
// FSK bandwidth lookup, as tables whose failing row is named.
#include <gtest/gtest.h>

#include <string>

#include "recording_board.h"
#include "sx1276.h"
#include "sx1276Regs.h"

using namespace radiotest;
using namespace sx1276;

namespace {

// ---------------------------------------------------------------- PLL steps
struct PllRow {
    std::uint32_t hz;
    std::uint32_t steps;
    std::uint32_t backHz;
};
class PllSteps : public ::testing::TestWithParam<PllRow> {};
TEST_P(PllSteps, ConvertBothWays) {
    const PllRow r = GetParam();
    EXPECT_EQ(SX1276ConvertFreqInHzToPllStep(r.hz), r.steps) << r.hz << " Hz";
    EXPECT_EQ(SX1276ConvertPllStepToFreqInHz(r.steps), r.backHz) << r.steps << " steps";
}
// One step is 32 MHz / 2^19, about 61.035 Hz, and both directions round to nearest: 30 Hz above
// 470 MHz is 0.49 of a step and rounds down, while 31 Hz is 0.51 and rounds up to 0x758001, which
// converts back to 470000061.
INSTANTIATE_TEST_SUITE_P(Rows, PllSteps,
                         ::testing::Values(PllRow{470000000, 7700480, 470000000},
                                           PllRow{868000000, 0xD90000, 868000000},
                                           PllRow{433920000, 0x6C7AE1, 433919983},
                                           PllRow{470000030, 0x758000, 470000000},
                                           PllRow{470000031, 0x758001, 470000061}, PllRow{0, 0, 0},
                                           PllRow{0xFFFFFFFFu, 70368744, 4294967285u}),
                         [](const auto& info) { return "Hz" + std::to_string(info.param.hz); });

TEST(PllStepsLimits, LargestRegisterValueDoesNotOverflow) {
    // The result fits 32 bits, but a product on the way may not: at 15625 / 256 Hz per step,
    // 0xFFFFFF * 15625 already needs 38 bits.
    EXPECT_EQ(SX1276ConvertPllStepToFreqInHz(0xFFFFFF), 1023999939u);
}

// ---------------------------------------------------------------- time on air
struct ToaRow {
    const char* name;
    RadioModems_t modem;
    // An index for LoRa, where 0, 1 and 2 stand for 125, 250 and 500 kHz.
    std::uint32_t bandwidth;
    // The spreading factor for LoRa, bits per second for FSK.
    std::uint32_t datarate;
    std::uint8_t coderate;
    std::uint16_t preambleLen;
    bool fixLen;
    std::uint8_t payloadLen;
    bool crcOn;
    std::uint32_t ms;
};
class TimeOnAir : public ::testing::TestWithParam<ToaRow> {};
TEST_P(TimeOnAir, Milliseconds) {
    const ToaRow r = GetParam();
    EXPECT_EQ(SX1276GetTimeOnAir(r.modem, r.bandwidth, r.datarate, r.coderate, r.preambleLen,
                                 r.fixLen, r.payloadLen, r.crcOn),
              r.ms)
        << r.name;
}
// Times are rounded up to whole milliseconds. The last three rows hold a bandwidth index without a
// bandwidth, a zero bit rate and an unknown modem; each gives 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, TimeOnAir,
    ::testing::Values(
        ToaRow{"LinkTestPacketSf9", MODEM_LORA, 0, 9, 1, 8, false, 5, true, 124},
        ToaRow{"Sf7Bw125Len10", MODEM_LORA, 0, 7, 1, 8, false, 10, true, 42},
        ToaRow{"Sf12Bw125Len255Ldro", MODEM_LORA, 0, 12, 1, 8, false, 255, true, 9020},
        ToaRow{"Sf12Bw250Ldro", MODEM_LORA, 1, 12, 1, 8, false, 5, true, 414},
        ToaRow{"Sf12Bw500", MODEM_LORA, 2, 12, 1, 8, false, 5, true, 207},
        ToaRow{"FskAt4800", MODEM_FSK, 0, 4800, 0, 5, false, 10, true, 35},
        ToaRow{"LoRaBandwidthIndex3", MODEM_LORA, 3, 9, 1, 8, false, 5, true, 0},
        ToaRow{"FskDatarateZero", MODEM_FSK, 0, 0, 0, 5, false, 10, true, 0},
        ToaRow{"UnknownModem", static_cast<RadioModems_t>(7), 0, 9, 1, 8, false, 5, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeOnAirNumerator, LinkTestPacketAndSf12) {
    // The LoRa numerator is time multiplied by bandwidth, so dividing by kHz gives milliseconds:
    // 30.25 symbols of 512 chips make 15488, and 15488 / 125 = 123.9, reported as 124. Both SF12
    // calls give 103424, which is 414 ms at 250 kHz and 207 ms at 500 kHz.
    EXPECT_EQ(SX1276GetLoRaTimeOnAirNumerator(0, 9, 1, 8, false, 5, true), 15488u);
    EXPECT_EQ(SX1276GetLoRaTimeOnAirNumerator(1, 12, 1, 8, false, 5, true), 103424u);
    EXPECT_EQ(SX1276GetLoRaTimeOnAirNumerator(2, 12, 1, 8, false, 5, true), 103424u);
    EXPECT_EQ(SX1276GetGfskTimeOnAirNumerator(5, false, 10, true), 168u);
    EXPECT_EQ(SX1276GetLoRaBandwidthInHz(3), 0u);
}

TEST(TimeOnAirNumerator, Sf6ShortPreambleCountsAsTwelve) {
    EXPECT_EQ(SX1276GetTimeOnAir(MODEM_LORA, 0, 6, 1, 8, true, 10, true),
              SX1276GetTimeOnAir(MODEM_LORA, 0, 6, 1, 12, true, 10, true));
    // Thirteen must still differ from twelve, which shows a minimum and not a fixed length.
    // Numerators are compared because one SF6 symbol lasts only 64 / 125 kHz = 0.512 ms, which
    // rounding up to milliseconds could hide.
    EXPECT_NE(SX1276GetLoRaTimeOnAirNumerator(0, 6, 1, 13, true, 10, true),
              SX1276GetLoRaTimeOnAirNumerator(0, 6, 1, 12, true, 10, true));
}

// ---------------------------------------------------------------- RSSI and SNR
struct PacketRow {
    std::uint8_t snrReg;
    std::uint8_t rssiReg;
    std::uint32_t channel;
    std::int8_t snr;
    std::int16_t rssi;
};
class PacketQuality : public ::testing::TestWithParam<PacketRow> {};
TEST_P(PacketQuality, SnrAndRssi) {
    const PacketRow r = GetParam();
    const std::int8_t snr = SX1276ConvertSnr(r.snrReg);
    EXPECT_EQ(snr, r.snr) << "SNR register " << int(r.snrReg);
    EXPECT_EQ(SX1276ConvertPacketRssi(r.rssiReg, snr, r.channel), r.rssi)
        << "RSSI register " << int(r.rssiReg) << " at " << r.channel;
}
// The SNR register counts signed quarter dB, rounded to nearest with halves going up: 0xF6 is -10,
// or -2.5 dB, and gives -2, while 0x0A gives 3. RSSI starts at -164 up to 525 MHz and at -157
// above, adds the register and a sixteenth of it, then the SNR only if negative: -164 + 60 + 3 - 2
// = -103.
INSTANTIATE_TEST_SUITE_P(Rows, PacketQuality,
                         ::testing::Values(PacketRow{0xF6, 60, 470000000, -2, -103},
                                           PacketRow{0x0A, 100, 868000000, 3, -51},
                                           PacketRow{0xFE, 0, 470000000, 0, -164},
                                           PacketRow{0xFD, 0, 470000000, -1, -165},
                                           PacketRow{0x00, 40, 525000000, 0, -122},
                                           PacketRow{0x00, 40, 525000001, 0, -115}));

struct RssiRow {
    RadioModems_t modem;
    std::uint8_t reg;
    std::uint32_t channel;
    std::int16_t dbm;
};
class CurrentRssi : public ::testing::TestWithParam<RssiRow> {
  protected:
    void SetUp() override { freshChip(); }
};
TEST_P(CurrentRssi, ReadsTheModemsRegister) {
    const RssiRow r = GetParam();
    SX1276.Settings.Channel = r.channel;
    // Bit 7 of the mode register selects the LoRa or the FSK register page, so it is set to match
    // the modem the row asks for.
    bus().common[RegOpMode.addr] = r.modem == MODEM_LORA ? 0x89 : 0x09;
    bus().lora[RegRssiValueLoRa.addr] = r.reg;
    bus().fsk[RegRssiValueFsk.addr] = r.reg;
    EXPECT_EQ(SX1276ReadRssi(r.modem), r.dbm)
        << "modem " << int(r.modem) << " reg " << int(r.reg) << " at " << r.channel;
}
// LoRa adds the register to the same two offsets, without the sixteenth: -164 + 40 = -124. FSK
// halves and negates it, so 0xFF gives -127. An unknown modem gives -1.
INSTANTIATE_TEST_SUITE_P(Rows, CurrentRssi,
                         ::testing::Values(RssiRow{MODEM_LORA, 40, 470000000, -124},
                                           RssiRow{MODEM_LORA, 40, 868000000, -117},
                                           RssiRow{MODEM_LORA, 40, 525000000, -124},
                                           RssiRow{MODEM_FSK, 0xFF, 868000000, -127},
                                           RssiRow{MODEM_FSK, 0x00, 868000000, 0},
                                           RssiRow{static_cast<RadioModems_t>(2), 40, 0, -1}));

// ---------------------------------------------------------------- output power
struct PowerRow {
    std::int8_t dbm;
    std::uint8_t dac;
    std::uint8_t code;
    std::uint8_t ocp;  // (datasheet: RegOcp) 0x2B = 100 mA, 0x31 = 140 mA
};
class OutputPower : public ::testing::TestWithParam<PowerRow> {
  protected:
    void SetUp() override { freshChip(); }
};
TEST_P(OutputPower, DacCodeAndCurrentLimit) {
    const PowerRow r = GetParam();
    // The low nibble starts as 0xA, a code no row expects, so a code left unwritten shows. The
    // upper nibble must go from 7 to F: bit 7 set, the other three kept.
    bus().common[RegPaConfig.addr] = 0x7A;  // PA_BOOST off, max-power field 111
    bus().common[RegPaDac.addr] = 0xFC;
    SX1276SetRfTxPower(r.dbm);
    const std::uint8_t pa = bus().common[RegPaConfig.addr];
    const std::uint8_t dac = bus().common[RegPaDac.addr];
    EXPECT_EQ(dac & 0x07, r.dac) << int(r.dbm) << " dBm";
    EXPECT_EQ(dac & 0xF8, 0xF8) << int(r.dbm) << " dBm";
    EXPECT_EQ(pa & 0x0F, r.code) << int(r.dbm) << " dBm";
    EXPECT_EQ(pa & 0xF0, 0xF0) << int(r.dbm) << " dBm: PA_BOOST selected, max-power kept";
    // The order is pinned too: both registers are read before either is written, and the current
    // limit comes last.
    EXPECT_TRUE(transcriptIs({R(RegPaConfig, 0x7A), R(RegPaDac, 0xFC), W(RegPaConfig, pa),
                              W(RegPaDac, dac), W(RegOcp, r.ocp)}));
}
// Up to 17 dBm the code is dbm - 2, above that dbm - 5 with the other DAC setting, held within 0
// to 15: 17 gives 15, 18 drops to 13, and 127 and -128 land on the ends.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutputPower,
    ::testing::Values(PowerRow{-3, 0x04, 0, 0x2B}, PowerRow{0, 0x04, 0, 0x2B},
                      PowerRow{2, 0x04, 0, 0x2B}, PowerRow{3, 0x04, 1, 0x2B},
                      PowerRow{17, 0x04, 15, 0x2B}, PowerRow{18, 0x07, 13, 0x31},
                      PowerRow{19, 0x07, 14, 0x31}, PowerRow{20, 0x07, 15, 0x31},
                      PowerRow{25, 0x07, 15, 0x31}, PowerRow{127, 0x07, 15, 0x31},
                      PowerRow{-128, 0x04, 0, 0x2B}),
    [](const auto& info) {
        // A gtest name may hold only letters, digits and underscores, so the sign is spelled out:
        // -3 becomes minus3.
        const int d = info.param.dbm;
        return (d < 0 ? "minus" : "plus") + std::to_string(d < 0 ? -d : d);
    });

// ---------------------------------------------------------------- FSK bandwidth lookup
struct BwRow {
    std::uint32_t hz;
    std::uint8_t code;
};
class FskBandwidthLookup : public ::testing::TestWithParam<BwRow> {};
TEST_P(FskBandwidthLookup, Code) {
    EXPECT_EQ(GetFskBandwidthRegValue(GetParam().hz), GetParam().code) << GetParam().hz << " Hz";
}
// The lookup takes the widest listed bandwidth not above the request: 124999 misses 125000 and
// gets 0x0A, which is 100 kHz. Below 2600 Hz and from 300000 Hz up there is no code.
INSTANTIATE_TEST_SUITE_P(
    Rows, FskBandwidthLookup,
    ::testing::Values(BwRow{125000, 0x02}, BwRow{124999, 0x0A}, BwRow{2600, 0x17},
                      BwRow{299999, 0x01}, BwRow{250000, 0x01}, BwRow{83333, 0x12},
                      BwRow{2599, kFskBandwidthNoCode}, BwRow{300000, kFskBandwidthNoCode},
                      BwRow{0, kFskBandwidthNoCode}, BwRow{0xFFFFFFFFu, kFskBandwidthNoCode}),
    [](const auto& info) { return "Hz" + std::to_string(info.param.hz); });

TEST(FskBandwidthTable, CodesMatchTheMantissaExponentFormula) {
    // (datasheet: RegRxBw) bandwidth = 32 MHz / (mantissa * 2^(exponent + 2)).
    for (int i = 0; i < 21; ++i) {
        const std::uint8_t code = FskBandwidths[i].RegValue;
        // Bits 3 and 4 select the mantissa 16, 20 or 24 and bits 0 to 2 are the exponent: 0x12
        // means 24 and 2, so 32000000 / (24 << 4) = 83333 Hz.
        const std::uint32_t mant = 16 + 4 * ((code >> 3) & 0x03);
        const std::uint32_t bw = 32000000 / (mant << ((code & 0x07) + 2));
        const std::uint32_t listed = FskBandwidths[i].bandwidth;
        // The last pass reads row 21, so the table needs a row beyond the 21 checked here.
        const std::uint32_t next = FskBandwidths[i + 1].bandwidth;  // (a packed row's copy)
        // Listed values are rounded, hence the slack of 1 % plus 1 Hz: 0x17 computes to 2604
        // against 2600. Taking the smaller from the larger keeps the unsigned difference from
        // wrapping.
        EXPECT_LE(bw > listed ? bw - listed : listed - bw, listed / 100 + 1) << "row " << i;
        EXPECT_LT(listed, next) << "row " << i;
    }
}

}  // namespace
