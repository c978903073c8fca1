// SPI transcripts of the driver operations: every chip-select frame in order, with the
// bytes written or answered, checked row by row against the register sequences the
// driver must produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_board.h"
#include "sx1276.h"
#include "sx1276Regs.h"
#include "timer.h"

std::uint32_t HAL_GetTick();  // the recording board's tick

using namespace radiotest;
using namespace sx1276;

namespace {

// Every test starts from freshChip: RegOpMode 0x09 (FSK page, standby), zeroed driver settings,
// empty logs and stopped timers. Tests then poke registers directly, which leaves no frame in the
// transcript.
class Transcript : public ::testing::Test {
  protected:
    void SetUp() override { freshChip(); }

    // LoRa page selected, chip in the given mode, driver on the LoRa modem.
    static void onLoRa(std::uint8_t opMode = 0x88) {
        // Page bit and Settings.Modem are set together, because the driver looks at both. In 0x88
        // bit 7 selects LoRa and the low three bits are the mode, here sleep; 0x89 is standby.
        bus().common[RegOpMode.addr] = opMode;
        SX1276.Settings.Modem = MODEM_LORA;
    }
    static void onFsk(std::uint8_t opMode = 0x09) {
        bus().common[RegOpMode.addr] = opMode;
        SX1276.Settings.Modem = MODEM_FSK;
    }
};

// Counts up from `first` and wraps after 0xFF, so a lost or shifted byte shows in a comparison.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

TEST_F(Transcript, InitCalibratesSleepsAndLoadsTheRegisterTable) {
    // Bit 6 of RegImageCal starts a calibration (0x82 becomes 0xC2) and bit 5 would show it
    // running. The board stores what is written and leaves bit 5 clear, so each poll ends after
    // one read. RegPaConfig is zeroed during the calibration and put back afterwards.
    std::vector<Frame> expected = {
        // Receive-chain calibration at the reset frequency (434 MHz) and at 868 MHz.
        R(RegPaConfig, 0x4F), R(RegFrfMsb, 0x6C), R(RegFrfMid, 0x80), R(RegFrfLsb, 0x00),
        W(RegPaConfig, 0x00), R(RegImageCal, 0x82), W(RegImageCal, 0xC2), R(RegImageCal, 0xC2),
        W(RegFrfMsb, 0xD9), W(RegFrfMid, 0x00), W(RegFrfLsb, 0x00), R(RegImageCal, 0xC2),
        W(RegImageCal, 0xC2), R(RegImageCal, 0xC2), W(RegPaConfig, 0x4F), W(RegFrfMsb, 0x6C),
        W(RegFrfMid, 0x80), W(RegFrfLsb, 0x00),
        // Sleep.
        R(RegOpMode, 0x09), W(RegOpMode, 0x08)};
    const std::vector<std::pair<Reg, std::uint8_t>> fskRows = {
        {RegLna, 0x23},        {RegRxConfig, 0x1E},       {RegRssiConfig, 0xD2},
        {RegAfcFei, 0x01},     {RegPreambleDetect, 0xAA}, {RegOsc, 0x07},
        {RegSyncConfig, 0x12}, {RegSyncValue1, 0xC1},     {RegSyncValue2, 0x94},
        {RegSyncValue3, 0xC1}, {RegPacketConfig1, 0xD8},  {RegFifoThresh, 0x9F},
        {RegImageCal, 0x02},   {RegDioMapping1, 0x00},    {RegDioMapping2, 0x30}};
    // The driver selects the modem again for each row, which costs one RegOpMode read and no write
    // while the page already fits.
    for (const auto& [reg, value] : fskRows) {
        expected.push_back(R(RegOpMode, 0x08));  // already on the FSK page
        expected.push_back(W(reg, value));
    }
    const std::vector<Frame> tail = {
        // Row 16: to the LoRa page through sleep.
        R(RegOpMode, 0x08), R(RegOpMode, 0x08), W(RegOpMode, 0x08), R(RegOpMode, 0x08),
        W(RegOpMode, 0x88), W(RegDioMapping1, 0x00), W(RegDioMapping2, 0x00),
        W(RegMaxPayloadLength, 0x40),
        // Back to the FSK page.
        R(RegOpMode, 0x88), R(RegOpMode, 0x88), W(RegOpMode, 0x88), R(RegOpMode, 0x88),
        W(RegOpMode, 0x08), W(RegDioMapping1, 0x00), W(RegDioMapping2, 0x30)};
    expected.insert(expected.end(), tail.begin(), tail.end());

    // SetUp has emptied the log and start-up ran once for the whole process, so the saved
    // transcript is put back where transcriptIs looks.
    bus().frames = initOnce();
    EXPECT_TRUE(transcriptIs(expected));
}

// Checks what start-up left behind. The table has five handlers and a null sixth entry, and the
// timers are chained transmit, receive, sync word. The board reports a TCXO wake-up time of 0, so
// the 1 ms wake-up time is the driver's own share.
TEST_F(Transcript, InitHandsTheDioTableToTheBoardAndLinksTheTimers) {
    initOnce();
    ASSERT_NE(bus().installed, nullptr);
    EXPECT_EQ(bus().installed[0], &SX1276OnDio0Irq);
    EXPECT_EQ(bus().installed[1], &SX1276OnDio1Irq);
    EXPECT_EQ(bus().installed[2], &SX1276OnDio2Irq);
    EXPECT_EQ(bus().installed[3], &SX1276OnDio3Irq);
    EXPECT_EQ(bus().installed[4], &SX1276OnDio4Irq);
    EXPECT_EQ(bus().installed[5], nullptr);
    EXPECT_EQ(TxTimeoutTimer.Next, &RxTimeoutTimer);
    EXPECT_EQ(RxTimeoutTimer.Next, &RxTimeoutSyncWord);
    EXPECT_EQ(TxTimeoutTimer.Callback, &SX1276OnTimeoutIrq);
    EXPECT_EQ(RxTimeoutSyncWord.Callback, &SX1276OnTimeoutIrq);
    EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
    EXPECT_EQ(SX1276GetWakeupTime(), 1u);
}

// 470 MHz divided by 32 MHz / 2^19 is 7700480, or 0x758000, sent as 0x75, 0x80, 0x00. The
// frequency divides evenly, so no rounding is involved.
TEST_F(Transcript, SetChannelWritesStepsMsbFirstAndStoresTheRequest) {
    SX1276SetChannel(470000000);
    EXPECT_TRUE(transcriptIs({W(RegFrfMsb, 0x75), W(RegFrfMid, 0x80), W(RegFrfLsb, 0x00)}));
    EXPECT_EQ(SX1276.Settings.Channel, 470000000u);
}

// The chip accepts a change of the page bit in sleep mode only, hence 0x08 before 0x88. Bit 3 of
// RegOpMode survives both writes.
TEST_F(Transcript, SetModemToLoRaSleepsThenSetsThePageBit) {
    onFsk(0x09);
    SX1276SetModem(MODEM_LORA);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x09), R(RegOpMode, 0x09), W(RegOpMode, 0x08),
                              R(RegOpMode, 0x08), W(RegOpMode, 0x88), W(RegDioMapping1, 0x00),
                              W(RegDioMapping2, 0x00)}));
    EXPECT_EQ(SX1276.Settings.Modem, MODEM_LORA);
}

// The way back has the same shape: sleep on the LoRa page (0x88), then the page bit off (0x08).
// The second mapping register gets 0x30 here, where LoRa gets 0x00.
TEST_F(Transcript, SetModemBackToFskMapsDio5ModeReady) {
    onLoRa(0x89);
    SX1276SetModem(MODEM_FSK);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x89), R(RegOpMode, 0x89), W(RegOpMode, 0x88),
                              R(RegOpMode, 0x88), W(RegOpMode, 0x08), W(RegDioMapping1, 0x00),
                              W(RegDioMapping2, 0x30)}));
}

// The page bit read from the chip decides, not Settings.Modem. One read is enough to find the FSK
// page, and the stale record is corrected without any write.
TEST_F(Transcript, SetModemFollowsTheChipAndWritesNothingWhenAlreadyThere) {
    bus().common[RegOpMode.addr] = 0x09;
    SX1276.Settings.Modem = MODEM_LORA;  // stale record
    SX1276SetModem(MODEM_FSK);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x09)}));
    EXPECT_EQ(SX1276.Settings.Modem, MODEM_FSK);
}

// 0x81 with its low three bits replaced by 3 becomes 0x83, so the page bit stays.
TEST_F(Transcript, SetOpModeReplacesOnlyTheModeBitsAndDrivesActivityLines) {
    bus().common[RegOpMode.addr] = 0x81;
    SX1276SetOpMode(OpMode::Transmitter);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x81), W(RegOpMode, 0x83)}));
    // The first three hooks and the last are pinned; hooks in between are left open. The size
    // check stops the test before an index could run past the end.
    ASSERT_GE(bus().hooks.size(), 4u);
    EXPECT_EQ(bus().hooks[0], "TxPin 1");
    EXPECT_EQ(bus().hooks[1], "RxPin 0");
    EXPECT_EQ(bus().hooks[2], "Tcxo 1");
    EXPECT_EQ(bus().hooks.back(), "AntSw 3");
}

TEST_F(Transcript, SetOpModeReceiveRaisesTheReceiveLine) {
    SX1276SetOpMode(OpMode::ReceiverSingle);
    EXPECT_EQ(bus().hooks[0], "TxPin 0");
    EXPECT_EQ(bus().hooks[1], "RxPin 1");
}

// A started timer and a running state are set up first, so the checks can show that sleep clears
// both. The empty event log proves that a cancelled reception is not reported as a timeout.
TEST_F(Transcript, SleepStopsTimersAndDropsTheOscillatorRequest) {
    TimerSetValue(&RxTimeoutTimer, 100);
    TimerStart(&RxTimeoutTimer);
    SX1276.Settings.State = RF_RX_RUNNING;
    SX1276SetSleep();
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x09), W(RegOpMode, 0x08)}));
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_EQ(bus().hooks.back(), "Tcxo 0");
    EXPECT_TRUE(events().log.empty());
}

TEST_F(Transcript, StandbyDuringReceptionStopsTimersWithoutCallback) {
    TimerSetValue(&RxTimeoutSyncWord, 100);
    TimerStart(&RxTimeoutSyncWord);
    SX1276.Settings.State = RF_RX_RUNNING;
    SX1276SetStby();
    // Standby is written although the chip is already in it: the driver does not skip a mode write
    // that changes nothing.
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x09), W(RegOpMode, 0x09)}));
    EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
    EXPECT_TRUE(events().log.empty());
}

// Bandwidth index 0 becomes register code 7 (125 kHz), so RegModemConfig1 is 7 << 4 | 1 << 1 =
// 0x72. Spreading factor 9 with CRC gives 9 << 4 | 0x04 = 0x94. For 20 dBm the boost output is
// chosen (0xCF) and RegPaDac goes to its high-power value 0x87.
TEST_F(Transcript, SetTxConfigOfTheLinkTest) {
    onLoRa(0x88);
    bus().lora[RegModemConfig1.addr] = 0x72;
    bus().lora[RegModemConfig2.addr] = 0x70;
    bus().lora[RegDetectOptimize.addr] = 0xC3;
    SX1276SetTxConfig(MODEM_LORA, 20, 0, 0, 9, 1, 8, false, true, false, 0, false, 3000);
    EXPECT_TRUE(transcriptIs({
        R(RegOpMode, 0x88),  // modem already LoRa
        R(RegOpMode, 0x88),
        W(RegOpMode, 0x89),  // standby
        R(RegPaConfig, 0x4F),
        R(RegPaDac, 0x84),
        W(RegPaConfig, 0xCF),
        W(RegPaDac, 0x87),
        W(RegOcp, 0x31),  // +20 dBm draws ~120 mA: limit raised to 140 mA
        R(RegModemConfig1, 0x72),
        W(RegModemConfig1, 0x72),
        R(RegModemConfig2, 0x70),
        W(RegModemConfig2, 0x94),
        R(RegModemConfig3, 0x00),
        W(RegModemConfig3, 0x00),
        W(RegPreambleMsbLoRa, 0x00),
        W(RegPreambleLsbLoRa, 0x08),
        R(RegDetectOptimize, 0xC3),
        W(RegDetectOptimize, 0xC3),
        W(RegDetectionThreshold, 0x0A),
    }));
    // The settings keep the register code 7, not the index 0 that was passed in. Tests that fill
    // in Settings.LoRa.Bandwidth by hand have to use codes too.
    EXPECT_EQ(SX1276.Settings.LoRa.Bandwidth, 7u);
    EXPECT_EQ(SX1276.Settings.LoRa.TxTimeout, 3000u);
    EXPECT_EQ(SX1276.Settings.LoRa.Power, 20);
    EXPECT_FALSE(SX1276.Settings.LoRa.LowDatarateOptimize);
}

// The old 0x0B holds symbol timeout bits 1..0 and bit 3, and all of them must survive: 12 << 4 |
// 0x0B = 0xCB. CRC is off, so bit 2 stays clear. The stored data rate keeps the 13 that was asked
// for.
TEST_F(Transcript, SetTxConfigKeepsSymbolTimeoutBitsAndWritesNoRxOnlyRegister) {
    onLoRa(0x88);
    bus().lora[RegModemConfig2.addr] = 0x0B;
    SX1276SetTxConfig(MODEM_LORA, 14, 0, 2, 13, 4, 12, true, false, false, 0, false, 100);
    EXPECT_EQ(bus().lora[RegModemConfig2.addr], 0xCB);  // SF 13 programmed as 12
    EXPECT_EQ(bus().lora[RegModemConfig1.addr], 0x99);  // 500 kHz, 4/8, implicit header
    EXPECT_EQ(SX1276.Settings.LoRa.Datarate, 13u);
    // These two registers belong to SetRxConfig. If a transmit set-up wrote them, it would upset
    // the receive settings already in place.
    for (const Frame& f : bus().frames) {
        EXPECT_NE(f.addr, RegSymbTimeoutLsb.addr) << describe(f);
        EXPECT_NE(f.addr, RegHighBwOptimize1.addr) << describe(f);
    }
}

// Same modem values as the transmit case, but without power frames and with the receive registers
// added. The symbol timeout 5 fits in the low byte, so bits 1..0 of RegModemConfig2 stay 0.
TEST_F(Transcript, SetRxConfigOfTheLinkTest) {
    onLoRa(0x88);
    bus().lora[RegModemConfig2.addr] = 0x70;
    bus().lora[RegDetectOptimize.addr] = 0xC3;
    SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
    EXPECT_TRUE(transcriptIs({
        R(RegOpMode, 0x88),
        R(RegOpMode, 0x88),
        W(RegOpMode, 0x89),
        R(RegModemConfig1, 0x00),
        W(RegModemConfig1, 0x72),
        R(RegModemConfig2, 0x70),
        W(RegModemConfig2, 0x94),
        R(RegModemConfig3, 0x00),
        W(RegModemConfig3, 0x00),
        W(RegSymbTimeoutLsb, 0x05),
        W(RegPreambleMsbLoRa, 0x00),
        W(RegPreambleLsbLoRa, 0x08),
        W(RegHighBwOptimize1, 0x03),
        R(RegDetectOptimize, 0xC3),
        W(RegDetectOptimize, 0xC3),
        W(RegDetectionThreshold, 0x0A),
    }));
    EXPECT_TRUE(SX1276.Settings.LoRa.RxContinuous);
}

TEST_F(Transcript, SetRxConfigAt500kHzTunesByBand) {
    // 525 MHz is the edge case: it still gets the lower band's 0x7F, so that bound is inclusive.
    for (const auto& [channel, expected] : std::vector<std::pair<std::uint32_t, std::uint8_t>>{
             {470000000, 0x7F}, {525000000, 0x7F}, {868000000, 0x64}}) {
        // Fresh registers for each channel, or values left by the previous pass could satisfy the
        // checks.
        freshChip();
        onLoRa(0x88);
        SX1276.Settings.Channel = channel;
        SX1276SetRxConfig(MODEM_LORA, 2, 7, 1, 0, 8, 5, true, 12, true, false, 0, false, false);
        EXPECT_EQ(bus().lora[RegHighBwOptimize1.addr], 0x02) << channel;
        EXPECT_EQ(bus().lora[RegHighBwOptimize2.addr], expected) << channel;
        EXPECT_EQ(bus().lora[RegPayloadLengthLoRa.addr], 12) << channel;
    }
}

// Spreading factor 6 works with an implicit header only, hence the fixed length of 8. In
// RegDetectOptimize the low three bits go from 3 to 5 while the upper bits stay (0xC3 to 0xC5).
// The timeout 0x3FF splits into 3 for the high bits and 0xFF for the low byte.
TEST_F(Transcript, SetRxConfigSf6SelectsItsDetectionSettings) {
    onLoRa(0x88);
    bus().lora[RegDetectOptimize.addr] = 0xC3;
    SX1276SetRxConfig(MODEM_LORA, 0, 6, 1, 0, 8, 0x3FF, true, 8, false, false, 0, false, false);
    EXPECT_EQ(bus().lora[RegDetectOptimize.addr], 0xC5);
    EXPECT_EQ(bus().lora[RegDetectionThreshold.addr], 0x0C);
    EXPECT_EQ(bus().lora[RegModemConfig2.addr] & 0x03, 0x03);  // symbol timeout bits 9..8
    EXPECT_EQ(bus().lora[RegSymbTimeoutLsb.addr], 0xFF);
}

// Two pages are involved: the fast-hop bit is bit 7 of a common register, while the period of 4
// symbols goes to the LoRa page.
TEST_F(Transcript, SetRxConfigHoppingEnablesFastHopAndPeriod) {
    onLoRa(0x88);
    SX1276SetRxConfig(MODEM_LORA, 0, 7, 1, 0, 8, 5, false, 0, true, true, 4, false, true);
    EXPECT_EQ(bus().common[RegPllHop.addr] & 0x80, 0x80);
    EXPECT_EQ(bus().lora[RegHopPeriod.addr], 4);
}

// Bandwidth index 0 is 125 kHz, 1 is 250 kHz and 2 is 500 kHz. A symbol lasts 2^SF / bandwidth,
// and the optimisation is expected on once that passes 16 ms: SF 11 at 125 kHz takes 16.384 ms
// (on), SF 10 takes 8.192 ms (off).
struct LdroRow {
    std::uint32_t bwIndex;
    std::uint32_t sf;
    bool on;
};
class LowDatarateOptimize : public Transcript, public ::testing::WithParamInterface<LdroRow> {};
TEST_P(LowDatarateOptimize, BitThreeOfModemConfig3) {
    const LdroRow row = GetParam();
    onLoRa(0x88);
    // Starts with bit 3 opposite to the expected result, so a driver that leaves it alone fails.
    // Bit 2 is set in both cases and has to survive.
    bus().lora[RegModemConfig3.addr] = row.on ? 0x04 : 0x0C;
    SX1276SetRxConfig(MODEM_LORA, row.bwIndex, row.sf, 1, 0, 8, 5, false, 0, true, false, 0, false,
                      true);
    EXPECT_EQ(bus().lora[RegModemConfig3.addr], row.on ? 0x0C : 0x04)
        << "bw index " << row.bwIndex << " SF " << row.sf;
    EXPECT_EQ(SX1276.Settings.LoRa.LowDatarateOptimize, row.on);
}
INSTANTIATE_TEST_SUITE_P(Rows, LowDatarateOptimize,
                         ::testing::Values(LdroRow{0, 11, true}, LdroRow{0, 12, true},
                                           LdroRow{0, 10, false}, LdroRow{1, 12, true},
                                           LdroRow{1, 11, false}, LdroRow{2, 12, false}));

// The bitrate divider is 32 MHz / 4800 = 6666, cut to a whole number, or 0x1A0A. Variable length
// writes 0xFF as the payload limit, although the payload length argument is 0.
TEST_F(Transcript, SetRxConfigFskVariableLength) {
    onFsk(0x09);
    SX1276SetRxConfig(MODEM_FSK, 125000, 4800, 0, 250000, 5, 5, false, 0, true, false, 0, false,
                      false);
    EXPECT_TRUE(transcriptIs({
        R(RegOpMode, 0x09),
        R(RegOpMode, 0x09),
        W(RegOpMode, 0x09),
        W(RegBitrateMsb, 0x1A),
        W(RegBitrateLsb, 0x0A),
        W(RegRxBw, 0x02),
        W(RegAfcBw, 0x01),
        W(RegPreambleMsbFsk, 0x00),
        W(RegPreambleLsbFsk, 0x05),
        W(RegPayloadLengthFsk, 0xFF),
        R(RegPacketConfig1, 0x90),
        W(RegPacketConfig1, 0x90),
        R(RegPacketConfig2, 0x40),
        W(RegPacketConfig2, 0x40),
    }));
    // Five byte times at 4800 bit/s: 5 * 8 * 1000 / 4800 = 8.33 ms, cut to 8.
    EXPECT_EQ(SX1276.Settings.Fsk.RxSingleTimeout, 8u);
}

// 32 MHz / 50000 is 640, or 0x0280. The mask 0x90 covers the variable-length and CRC bits; both
// start set in the reset value, so the driver has to clear them.
TEST_F(Transcript, SetRxConfigFskFixedLengthAndSlowTimeoutTruncates) {
    onFsk(0x09);
    SX1276SetRxConfig(MODEM_FSK, 50000, 50000, 0, 50000, 5, 5, true, 20, false, false, 0, false,
                      true);
    EXPECT_EQ(bus().fsk[RegPayloadLengthFsk.addr], 20);
    EXPECT_EQ(bus().fsk[RegPacketConfig1.addr] & 0x90, 0x00);
    EXPECT_EQ(bus().common[RegBitrateMsb.addr], 0x02);
    EXPECT_EQ(bus().common[RegBitrateLsb.addr], 0x80);
    // 5 * 8 * 1000 / 50000 = 0.8 ms, which becomes 0 when cut to a whole number.
    EXPECT_EQ(SX1276.Settings.Fsk.RxSingleTimeout, 0u);
}

// Transmit and receive set-up share one Bandwidth field, so it holds what the last call stored. It
// can therefore differ from the receive filter: here 50000 is stored while RegRxBw keeps the code
// for 125000.
TEST_F(Transcript, FskTxConfigAfterRxConfigReplacesTheStoredBandwidth) {
    onFsk(0x09);
    SX1276SetRxConfig(MODEM_FSK, 125000, 4800, 0, 125000, 5, 5, false, 0, true, false, 0, false,
                      false);
    SX1276SetTxConfig(MODEM_FSK, 10, 5000, 50000, 4800, 0, 5, false, true, false, 0, false, 100);
    EXPECT_EQ(SX1276.Settings.Fsk.Bandwidth, 50000u);
    EXPECT_EQ(bus().fsk[RegRxBw.addr], 0x02);  // not reprogrammed
}

// In fixed format the register holds the packet length itself, so a limit written there would
// change the packets. The driver then does no more than check the page.
TEST_F(Transcript, MaxPayloadLengthFskOnlyInVariableFormat) {
    onFsk(0x09);
    SX1276.Settings.Fsk.FixLen = true;
    SX1276SetMaxPayloadLength(MODEM_FSK, 255);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x09)}));
    // Empties the logs but keeps registers and settings, so the second half starts on the same
    // page.
    bus().clearLog();
    SX1276.Settings.Fsk.FixLen = false;
    SX1276SetMaxPayloadLength(MODEM_FSK, 255);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x09), W(RegPayloadLengthFsk, 0xFF)}));
}

TEST_F(Transcript, MaxPayloadLengthLoRaSwitchesPageFirst) {
    onFsk(0x09);
    SX1276SetMaxPayloadLength(MODEM_LORA, 255);
    ASSERT_FALSE(bus().frames.empty());
    // The page switch before it is covered by other tests, so the last frame is enough. Comparing
    // the described text makes a failure readable.
    EXPECT_EQ(describe(bus().frames.back()), describe(W(RegMaxPayloadLength, 0xFF)));
    // A Frame carries no page. Looking in the LoRa array proves that the switch came before the
    // write, as the same address would otherwise have landed on the FSK page.
    EXPECT_EQ(bus().lora[RegMaxPayloadLength.addr], 0xFF);
}

// 0x12 is the sync word for private networks and 0x34 the one for public LoRaWAN networks. Radios
// with different words do not hear each other.
TEST_F(Transcript, PublicNetworkWritesTheSyncWordOnTheLoRaPage) {
    onLoRa(0x88);
    SX1276SetPublicNetwork(false);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x88), W(RegSyncWord, 0x12)}));
    bus().clearLog();
    SX1276SetPublicNetwork(true);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x88), W(RegSyncWord, 0x34)}));
    EXPECT_TRUE(SX1276.Settings.LoRa.PublicNetwork);
}

// Mask 0xF7 leaves just TxDone (bit 3) open, and 0x40 in RegDioMapping1 routes it to DIO0. Old
// flags are cleared with 0xFF before the mode write, so an earlier event cannot be taken for the
// end of this packet.
TEST_F(Transcript, SendLoRaInStandby) {
    onLoRa(0x89);
    bus().lora[RegInvertIQ.addr] = 0x27;
    SX1276.Settings.LoRa.TxTimeout = 3000;
    std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    const std::uint32_t before = HAL_GetTick();
    SX1276Send(hello, 5);
    EXPECT_TRUE(transcriptIs({
        R(RegInvertIQ, 0x27),
        W(RegInvertIQ, 0x27),
        W(RegInvertIQ2, 0x1D),
        W(RegPayloadLengthLoRa, 0x05),
        W(RegFifoTxBaseAddr, 0x00),
        W(RegFifoAddrPtr, 0x00),
        R(RegOpMode, 0x89),
        W(RegFifo, {'h', 'e', 'l', 'l', 'o'}),
        W(RegIrqFlagsMask, 0xF7),
        R(RegDioMapping1, 0x00),
        W(RegDioMapping1, 0x40),
        W(RegIrqFlags, 0xFF),
        R(RegOpMode, 0x89),
        W(RegOpMode, 0x8B),
    }));
    // 13 frames of two bytes and the FIFO frame with 1 + 5 bytes make 32.
    EXPECT_EQ(bus().wireBytes(), 32u);
    EXPECT_EQ(SX1276.Settings.State, RF_TX_RUNNING);
    EXPECT_TRUE(TxTimeoutTimer.IsStarted);
    EXPECT_EQ(TxTimeoutTimer.ReloadValue, 3000u);
    // The two reads in this test account for 1, which leaves room for at most two tick reads
    // inside the send. A busy wait would exceed that.
    EXPECT_LE(HAL_GetTick() - before, 3u);  // no wait in standby
}

// The FIFO cannot be filled in sleep, so the driver goes to standby before it writes the payload.
// The first RegOpMode read finds the sleep mode; the second belongs to the mode change. For an
// inverted send 0x67 becomes 0x26: the receive bit 6 and the transmit bit 0 are both cleared.
TEST_F(Transcript, SendLoRaFromSleepWakesToStandbyAndWaits) {
    onLoRa(0x88);
    SX1276.Settings.LoRa.IqInverted = true;
    bus().lora[RegInvertIQ.addr] = 0x67;
    std::uint8_t one[] = {0x42};
    SX1276Send(one, 1);
    EXPECT_TRUE(transcriptIs({
        R(RegInvertIQ, 0x67),
        W(RegInvertIQ, 0x26),
        W(RegInvertIQ2, 0x19),
        W(RegPayloadLengthLoRa, 0x01),
        W(RegFifoTxBaseAddr, 0x00),
        W(RegFifoAddrPtr, 0x00),
        R(RegOpMode, 0x88),
        R(RegOpMode, 0x88),
        W(RegOpMode, 0x89),
        W(RegFifo, {0x42}),
        W(RegIrqFlagsMask, 0xF7),
        R(RegDioMapping1, 0x00),
        W(RegDioMapping1, 0x40),
        W(RegIrqFlags, 0xFF),
        R(RegOpMode, 0x89),
        W(RegOpMode, 0x8B),
    }));
}

// Mask 0xF5 opens TxDone (bit 3) and the hop event (bit 1). Starting from 0xFF shows which mapping
// fields change: DIO0 becomes 01 and DIO2 becomes 00, while DIO1 and DIO3 keep their bits, giving
// 0x73.
TEST_F(Transcript, SendLoRaWithHoppingRoutesTheHopEvent) {
    onLoRa(0x89);
    SX1276.Settings.LoRa.FreqHopOn = true;
    bus().common[RegDioMapping1.addr] = 0xFF;
    std::uint8_t one[] = {1};
    SX1276Send(one, 1);
    EXPECT_EQ(bus().lora[RegIrqFlagsMask.addr], 0xF5);
    EXPECT_EQ(bus().common[RegDioMapping1.addr], 0x73);
}

// Mask 0x1F leaves receive timeout, RxDone and CRC error open. At 125 kHz bit 7 of
// RegDetectOptimize is cleared (0xC3 to 0x43) and the intermediate frequency is written. The final
// 0x8D is continuous receive mode.
TEST_F(Transcript, SetRxLoRaContinuous125kHz) {
    onLoRa(0x89);
    bus().lora[RegInvertIQ.addr] = 0x27;
    bus().lora[RegDetectOptimize.addr] = 0xC3;
    bus().common[RegDioMapping1.addr] = 0x40;
    SX1276.Settings.LoRa.Bandwidth = 7;
    SX1276.Settings.LoRa.RxContinuous = true;
    SX1276.Settings.Channel = 470000000;
    SX1276SetRx(0);
    EXPECT_TRUE(transcriptIs({
        R(RegInvertIQ, 0x27),
        W(RegInvertIQ, 0x27),
        W(RegInvertIQ2, 0x1D),
        R(RegDetectOptimize, 0xC3),
        W(RegDetectOptimize, 0x43),
        W(RegIfFreq1, 0x00),
        W(RegIfFreq2, 0x40),
        W(RegIrqFlagsMask, 0x1F),
        R(RegDioMapping1, 0x40),
        W(RegDioMapping1, 0x00),
        W(RegIrqFlags, 0xFF),
        W(RegFifoRxBaseAddr, 0x00),
        W(RegFifoAddrPtr, 0x00),
        R(RegOpMode, 0x89),
        W(RegOpMode, 0x8D),
    }));
    // Fifteen frames of two bytes each.
    EXPECT_EQ(bus().wireBytes(), 30u);
    EXPECT_EQ(SX1276.Settings.State, RF_RX_RUNNING);
    // A timeout argument of 0 means that no receive timer is started.
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
    EXPECT_EQ(SX1276.Settings.Channel, 470000000u);
}

// At 500 kHz (code 9) bit 7 of RegDetectOptimize is set again and the two RegIfFreq writes drop
// out. Inverted reception sets bit 6 of RegInvertIQ (0x27 to 0x67). Single reception ends in mode
// 6, so 0x8E instead of 0x8D.
TEST_F(Transcript, SetRxLoRaSingleInvertedAt500kHzWithTimeout) {
    onLoRa(0x89);
    bus().lora[RegInvertIQ.addr] = 0x27;
    bus().lora[RegDetectOptimize.addr] = 0x43;
    SX1276.Settings.LoRa.Bandwidth = 9;
    SX1276.Settings.LoRa.IqInverted = true;
    SX1276SetRx(500);
    EXPECT_TRUE(transcriptIs({
        R(RegInvertIQ, 0x27),
        W(RegInvertIQ, 0x67),
        W(RegInvertIQ2, 0x19),
        R(RegDetectOptimize, 0x43),
        W(RegDetectOptimize, 0xC3),
        W(RegIrqFlagsMask, 0x1F),
        R(RegDioMapping1, 0x00),
        W(RegDioMapping1, 0x00),
        W(RegIrqFlags, 0xFF),
        W(RegFifoRxBaseAddr, 0x00),
        W(RegFifoAddrPtr, 0x00),
        R(RegOpMode, 0x89),
        W(RegOpMode, 0x8E),
    }));
    EXPECT_TRUE(RxTimeoutTimer.IsStarted);
    EXPECT_EQ(RxTimeoutTimer.ReloadValue, 500u);
}

// Bandwidth code 0 is 7.8 kHz, where the carrier is moved up by 7810 Hz. Settings.Channel then
// holds the shifted value, not the one the caller set.
TEST_F(Transcript, SetRxLoRaNarrowBandwidthRetunesTheCarrier) {
    onLoRa(0x89);
    SX1276.Settings.LoRa.Bandwidth = 0;
    SX1276.Settings.Channel = 470000000;
    SX1276SetRx(0);
    EXPECT_EQ(bus().lora[RegIfFreq2.addr], 0x48);
    EXPECT_EQ(SX1276.Settings.Channel, 470007810u);
}

// Passing 0 starts no timer but does not stop one either. The second call leaves the 700 ms timer
// of the first in force, so a caller who wants no timeout has to stop reception first.
TEST_F(Transcript, SetRxZeroKeepsAnEarlierReceiveTimerRunning) {
    onLoRa(0x89);
    SX1276.Settings.LoRa.Bandwidth = 7;
    SX1276SetRx(700);
    SX1276SetRx(0);
    EXPECT_TRUE(RxTimeoutTimer.IsStarted);
    EXPECT_EQ(RxTimeoutTimer.ReloadValue, 700u);
}

// In RegDioMapping1 DIO2 gets 11 for the sync word and the DIO3 bit stays: 0x01 becomes 0x0D. In
// RegDioMapping2 DIO4 gets 11 and bit 0 selects preamble detection, while the DIO5 bits stay: 0x30
// becomes 0xF1.
TEST_F(Transcript, SetRxFskSingleRoutesSyncAndPreambleAndArmsTheSyncTimer) {
    onFsk(0x09);
    bus().fsk[RegFifoThresh.addr] = 0x9F;
    bus().common[RegDioMapping1.addr] = 0x01;
    bus().common[RegDioMapping2.addr] = 0x30;
    SX1276.Settings.Fsk.RxSingleTimeout = 8;
    SX1276SetRx(0);
    EXPECT_TRUE(transcriptIs({
        R(RegDioMapping1, 0x01),
        W(RegDioMapping1, 0x0D),
        R(RegDioMapping2, 0x30),
        W(RegDioMapping2, 0xF1),
        R(RegFifoThresh, 0x9F),
        W(RegRxConfig, 0x1E),
        R(RegOpMode, 0x09),
        W(RegOpMode, 0x0D),
    }));
    // The low six bits of 0x9F; bit 7 is a separate setting and must not leak into the threshold.
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.FifoThresh, 31);
    EXPECT_TRUE(RxTimeoutSyncWord.IsStarted);
    EXPECT_EQ(RxTimeoutSyncWord.ReloadValue, 8u);
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
}

// The counterpart of the single case: continuous reception has no deadline for a sync word.
TEST_F(Transcript, SetRxFskContinuousDoesNotArmTheSyncTimer) {
    onFsk(0x09);
    SX1276.Settings.Fsk.RxContinuous = true;
    SX1276SetRx(0);
    EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
}

// Mask 0xFA opens CadDone (bit 2) and CadDetected (bit 0). Clearing the DIO3 bits turns 0x43 into
// 0x40, which routes CadDone there, and 0x8F is the detection mode.
TEST_F(Transcript, StartCadLoRa) {
    onLoRa(0x89);
    bus().common[RegDioMapping1.addr] = 0x43;
    SX1276StartCad();
    EXPECT_TRUE(
        transcriptIs({W(RegIrqFlagsMask, 0xFA), W(RegIrqFlags, 0xFF), R(RegDioMapping1, 0x43),
                      W(RegDioMapping1, 0x40), R(RegOpMode, 0x89), W(RegOpMode, 0x8F)}));
    EXPECT_EQ(SX1276.Settings.State, RF_CAD);
}

TEST_F(Transcript, StartCadFskChangesNothing) {
    onFsk(0x09);
    SX1276StartCad();
    // An empty expectation: not even a register read may happen on the FSK modem.
    EXPECT_TRUE(transcriptIs({}));
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
}

// The wave is an FSK transmission with a deviation of 0, so the carrier does not move. The
// ordinary transmit set-up selects packet mode first, and clearing bit 6 of RegPacketConfig2 (0x40
// to 0x00) then switches to continuous mode, so that write has to come after it.
TEST_F(Transcript, ContinuousWaveOfTheLinkTest) {
    onLoRa(0x88);
    SX1276SetTxContinuousWave(470000000, 20, 0xFFFF);
    EXPECT_TRUE(transcriptIs({
        W(RegFrfMsb, 0x75),
        W(RegFrfMid, 0x80),
        W(RegFrfLsb, 0x00),
        // FSK page through sleep, then standby.
        R(RegOpMode, 0x88),
        R(RegOpMode, 0x88),
        W(RegOpMode, 0x88),
        R(RegOpMode, 0x88),
        W(RegOpMode, 0x08),
        W(RegDioMapping1, 0x00),
        W(RegDioMapping2, 0x30),
        R(RegOpMode, 0x08),
        W(RegOpMode, 0x09),
        R(RegPaConfig, 0x4F),
        R(RegPaDac, 0x84),
        W(RegPaConfig, 0xCF),
        W(RegPaDac, 0x87),
        W(RegOcp, 0x31),  // +20 dBm draws ~120 mA: limit raised to 140 mA
        W(RegFdevMsb, 0x00),
        W(RegFdevLsb, 0x00),
        W(RegBitrateMsb, 0x1A),
        W(RegBitrateLsb, 0x0A),
        W(RegPreambleMsbFsk, 0x00),
        W(RegPreambleLsbFsk, 0x05),
        R(RegPacketConfig1, 0x90),
        W(RegPacketConfig1, 0x80),
        R(RegPacketConfig2, 0x40),
        W(RegPacketConfig2, 0x40),
        // Continuous data mode and the wave's DIO mapping.
        R(RegPacketConfig2, 0x40),
        W(RegPacketConfig2, 0x00),
        W(RegDioMapping1, 0xF0),
        W(RegDioMapping2, 0xA0),
        R(RegOpMode, 0x09),
        W(RegOpMode, 0x0B),
    }));
    // The time argument is in seconds and the timer in milliseconds: 65535 * 1000 still fits in 32
    // bits.
    EXPECT_EQ(TxTimeoutTimer.ReloadValue, 65535000u);
    EXPECT_TRUE(TxTimeoutTimer.IsStarted);
    EXPECT_EQ(SX1276.Settings.State, RF_TX_RUNNING);
}

// An FSK send goes through standby and empties the FIFO first (whatever a reception left
// in it, and whatever the chip does with it on the way to transmit): these frames open
// every send from standby.
std::vector<Frame> fskSendOpening() {
    // Writing 1 to the overrun flag, bit 4 of RegIrqFlags2, also empties the chip's FIFO. On this
    // board it clears the stored flag and nothing more, so fifoOut is unaffected.
    return {R(RegOpMode, 0x09), R(RegOpMode, 0x09), W(RegOpMode, 0x09), W(RegIrqFlags2, 0x10)};
}

// The frames after the opening.
std::vector<Frame> afterOpening() {
    const auto& f = bus().frames;
    const std::size_t n = fskSendOpening().size();
    // Skips by count without comparing the opening. A log that is too short gives an empty vector,
    // so the callers' ASSERT_GE fails cleanly instead of the range running past the end.
    return f.size() > n ? std::vector<Frame>(f.begin() + n, f.end()) : std::vector<Frame>{};
}

// A fixed-length packet has no length byte in the FIFO, so all 64 places are free for data. The
// length goes to RegPayloadLengthFsk instead.
TEST_F(Transcript, FskSendOf64BytesFixedLengthLoadsTheWholePacket) {
    onFsk(0x09);
    SX1276.Settings.Fsk.FixLen = true;
    auto data = bytes(64);
    SX1276Send(data.data(), 64);
    const auto frames = afterOpening();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(describe(frames[0]), describe(W(RegPayloadLengthFsk, 64)));
    EXPECT_EQ(describe(frames[1]), describe(W(RegFifo, data)));
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 64);
    EXPECT_EQ(bus().common[RegDioMapping1.addr] & 0x30, 0x00);  // DIO1 = FifoLevel
}

// The largest variable-length packet that fits at once: one length byte and 63 data bytes fill the
// 64 places.
TEST_F(Transcript, FskSendOf63BytesVariableLengthFitsBehindTheLengthByte) {
    onFsk(0x09);
    auto data = bytes(63);
    SX1276Send(data.data(), 63);
    const auto frames = afterOpening();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(describe(frames[0]), describe(W(RegFifo, {63})));
    EXPECT_EQ(describe(frames[1]), describe(W(RegFifo, data)));
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 63);
    EXPECT_EQ(bus().fifoOut.size(), 64u);  // never more than the FIFO holds
}

// One byte more than fits, as 1 + 64 makes 65. NbBytes counts payload without the length byte, so
// 63 are loaded and one is still to come.
TEST_F(Transcript, FskSendOf64BytesVariableLengthIsSentAsALongPacket) {
    onFsk(0x09);
    bus().fsk[RegFifoThresh.addr] = 0x9F;  // threshold 31, as the register table loads it
    auto data = bytes(64);
    SX1276Send(data.data(), 64);
    EXPECT_EQ(bus().fifoOut.size(), 64u);  // length byte + 63: the FIFO starts full
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.ChunkSize, 33);  // 64 - threshold 31
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 63);
    EXPECT_EQ(bus().common[RegDioMapping1.addr] & 0x30, 0x00);  // DIO1 = FifoLevel
}

// Starts from the mapping a reception leaves behind (0x0D and 0xF1), so the send has to undo the
// sync word and preamble routing. The length byte announces all 65 bytes while 63 are loaded; the
// other two have to follow once the FIFO drains.
TEST_F(Transcript, FskSendOf65BytesFromStandbyFillsTheFifoAndRoutesFifoLevel) {
    onFsk(0x09);
    bus().fsk[RegFifoThresh.addr] = 0x9F;
    bus().common[RegDioMapping1.addr] = 0x0D;
    bus().common[RegDioMapping2.addr] = 0xF1;
    SX1276.Settings.Fsk.TxTimeout = 2000;
    auto data = bytes(65, 0x10);
    SX1276Send(data.data(), 65);
    std::vector<Frame> expected = fskSendOpening();
    const std::vector<Frame> rest = {
        W(RegFifo, {65}),
        W(RegFifo, std::vector<std::uint8_t>(data.begin(), data.begin() + 63)),
        R(RegDioMapping1, 0x0D),
        W(RegDioMapping1, 0x01),  // DIO1 FifoLevel, DIO3 kept
        R(RegDioMapping2, 0xF1),
        W(RegDioMapping2, 0x30),
        R(RegFifoThresh, 0x9F),
        R(RegOpMode, 0x09),
        W(RegOpMode, 0x0B),
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_TRUE(transcriptIs(expected));
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 63);
    EXPECT_EQ(TxTimeoutTimer.ReloadValue, 2000u);
}

// From continuous reception the send leaves reception first and empties the FIFO, so
// neither the bytes of a packet being received nor a FIFO cleared on the way to transmit
// can change the packet that goes out.
TEST_F(Transcript, FskSendFromReceptionGoesThroughStandbyAndEmptiesTheFifo) {
    onFsk(0x0D);
    SX1276.Settings.State = RF_RX_RUNNING;
    auto data = bytes(10);
    SX1276Send(data.data(), 10);
    // Guards the indexing below. Frame 1 is not compared; it is the second RegOpMode read of the
    // opening.
    ASSERT_GE(bus().frames.size(), 5u);
    EXPECT_EQ(describe(bus().frames[0]), describe(R(RegOpMode, 0x0D)));
    EXPECT_EQ(describe(bus().frames[2]), describe(W(RegOpMode, 0x09)));     // standby
    EXPECT_EQ(describe(bus().frames[3]), describe(W(RegIrqFlags2, 0x10)));  // FIFO emptied
    EXPECT_EQ(describe(bus().frames[4]), describe(W(RegFifo, {10})));
    EXPECT_EQ(SX1276.Settings.State, RF_TX_RUNNING);
}

// ---------------------------------------------------------------- configuration errors

TEST_F(Transcript, LoRaBandwidthIndex3IsAFatalRxConfigError) {
    // Indices 0 to 2 are the valid ones, so 3 is the first bad value. The board's error hook
    // returns, which makes visible that the driver itself stops: after the standby write there are
    // no more frames, and the settings keep their zeros.
    onLoRa(0x88);
    SX1276SetRxConfig(MODEM_LORA, 3, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
    ASSERT_EQ(bus().configErrors.size(), 1u);
    EXPECT_EQ(bus().configErrors[0].first, "LoRa bandwidth index");
    EXPECT_EQ(bus().configErrors[0].second, 3);
    EXPECT_TRUE(transcriptIs({R(RegOpMode, 0x88), R(RegOpMode, 0x88), W(RegOpMode, 0x89)}));
    EXPECT_EQ(SX1276.Settings.LoRa.Bandwidth, 0u);
    EXPECT_FALSE(SX1276.Settings.LoRa.RxContinuous);
}

// Transmit set-up programs the power before it looks up the bandwidth. Power 14 is therefore
// stored and RegOcp is the last register written, while the timeout is still 0.
TEST_F(Transcript, LoRaBandwidthIndex3IsAFatalTxConfigErrorAfterThePower) {
    onLoRa(0x88);
    SX1276SetTxConfig(MODEM_LORA, 14, 0, 3, 9, 1, 8, false, true, false, 0, false, 3000);
    ASSERT_EQ(bus().configErrors.size(), 1u);
    EXPECT_EQ(bus().configErrors[0].second, 3);
    EXPECT_EQ(SX1276.Settings.LoRa.Power, 14);
    EXPECT_EQ(SX1276.Settings.LoRa.TxTimeout, 0u);
    EXPECT_EQ(bus().frames.back().addr, RegOcp.addr);  // nothing after the power
}

// Both lookups are tried, one with a value too small and one with a value too large. The last
// frame shows how far each call got: the bitrate is written before the receive bandwidth is looked
// up, and RegRxBw before the AFC bandwidth.
TEST_F(Transcript, FskBandwidthWithoutCodeIsAFatalConfigError) {
    onFsk(0x09);
    SX1276SetRxConfig(MODEM_FSK, 2599, 4800, 0, 50000, 5, 5, false, 0, true, false, 0, false,
                      false);
    ASSERT_EQ(bus().configErrors.size(), 1u);
    EXPECT_EQ(bus().configErrors[0].first, "FSK bandwidth");
    EXPECT_EQ(bus().configErrors[0].second, 2599);
    EXPECT_EQ(bus().frames.back().addr, RegBitrateLsb.addr);  // stopped at the lookup

    // Empties configErrors, so the second case again expects exactly one entry.
    freshChip();
    onFsk(0x09);
    SX1276SetRxConfig(MODEM_FSK, 50000, 4800, 0, 300000, 5, 5, false, 0, true, false, 0, false,
                      false);
    ASSERT_EQ(bus().configErrors.size(), 1u);
    EXPECT_EQ(bus().configErrors[0].first, "FSK AFC bandwidth");
    EXPECT_EQ(bus().configErrors[0].second, 300000);
    EXPECT_EQ(bus().frames.back().addr, RegRxBw.addr);
}

// A rate of 0 has to be caught before the division. The lower limit comes from the 16-bit divider:
// 32 MHz / 488 is 65573, above 65535, while 32 MHz / 489 is 65439 and fits, so the last call adds
// no error.
TEST_F(Transcript, FskDatarateTooLowIsAFatalConfigErrorNotADivision) {
    onFsk(0x09);
    SX1276SetRxConfig(MODEM_FSK, 50000, 0, 0, 50000, 5, 5, false, 0, true, false, 0, false, false);
    SX1276SetTxConfig(MODEM_FSK, 10, 5000, 0, 488, 0, 5, false, true, false, 0, false, 100);
    ASSERT_EQ(bus().configErrors.size(), 2u);
    EXPECT_EQ(bus().configErrors[0].first, "FSK datarate");
    EXPECT_EQ(bus().configErrors[1].second, 488);  // divider 65573 does not fit 16 bits
    SX1276SetTxConfig(MODEM_FSK, 10, 5000, 0, 489, 0, 5, false, true, false, 0, false, 100);
    EXPECT_EQ(bus().configErrors.size(), 2u);
}

TEST_F(Transcript, ChannelSenseWithABandwidthWithoutCodeIsNeverFree) {
    onFsk(0x09);
    // A failed set-up reports the channel as busy, so a caller that listens before it talks does
    // not transmit on an unchecked channel.
    EXPECT_FALSE(SX1276IsChannelFree(868000000, 300000, -80, 10));
    ASSERT_EQ(bus().configErrors.size(), 1u);
    EXPECT_EQ(bus().configErrors[0].first, "FSK bandwidth");
}

// ---------------------------------------------------------------- measurements on the bus

TEST_F(Transcript, ChannelSenseWithZeroTimeTakesNoSample) {
    onFsk(0x09);
    EXPECT_TRUE(SX1276IsChannelFree(868000000, 125000, -80, 0));
    EXPECT_TRUE(transcriptIs({
        R(RegOpMode, 0x09), W(RegOpMode, 0x08),  // sleep
        R(RegOpMode, 0x08),                      // already FSK
        W(RegFrfMsb, 0xD9), W(RegFrfMid, 0x00), W(RegFrfLsb, 0x00), W(RegRxBw, 0x02),
        W(RegAfcBw, 0x02), R(RegOpMode, 0x08), W(RegOpMode, 0x0D),  // receive
        R(RegOpMode, 0x0D), W(RegOpMode, 0x08),                     // sleep
    }));
}

// The level is minus half the register value: 160 gives -80 dBm, which is not above the threshold,
// so the channel is free. 158 gives -79 dBm and makes it busy.
TEST_F(Transcript, ChannelSenseThresholdIsExclusive) {
    onFsk(0x09);
    bus().fsk[RegRssiValueFsk.addr] = 160;  // -80 dBm, equal to the threshold
    EXPECT_TRUE(SX1276IsChannelFree(868000000, 125000, -80, 5));
    freshChip();
    onFsk(0x09);
    bus().fsk[RegRssiValueFsk.addr] = 158;  // -79 dBm
    EXPECT_FALSE(SX1276IsChannelFree(868000000, 125000, -80, 1000));
    std::size_t samples = 0;
    for (const Frame& f : bus().frames)
        samples += f.addr == RegRssiValueFsk.addr ? 1 : 0;
    // The first sample above the threshold ends the measurement, long before the 1000 ms are over.
    EXPECT_EQ(samples, 1u);
    EXPECT_EQ(SX1276.Settings.State, RF_IDLE);
}

TEST_F(Transcript, RandomSamplesThirtyTwoWidebandBitsLsbFirst) {
    onLoRa(0x88);
    // 0xFE has every bit set except bit 0, so a driver that used any other bit would get a
    // different number.
    std::vector<std::uint8_t> samples(32, 0xFE);
    samples[0] = 0x01;
    samples[31] = 0xFF;
    samples[4] = 0x03;
    bus().script(RegRssiWideband, samples);
    // Sample n supplies bit n: samples 0, 4 and 31 have bit 0 set, giving 0x00000001 + 0x00000010
    // + 0x80000000.
    EXPECT_EQ(SX1276Random(), 0x80000011u);
    EXPECT_EQ(bus().lora[RegIrqFlagsMask.addr], 0xFF);
    EXPECT_EQ(bus().common[RegOpMode.addr] & 0x07, 0);  // back to sleep
}

TEST_F(Transcript, CalibrationPollIsBounded) {
    // A chip whose calibration never ends must not stall start-up forever.
    bus().fsk[RegImageCal.addr] = 0x20;
    bus().common[RegOpMode.addr] = 0x09;
    RxChainCalibration();
    // Even after a poll that gave up, the original frequency and power setting have to be
    // restored.
    EXPECT_EQ(SX1276.Settings.Channel, 434000000u);
    EXPECT_EQ(bus().common[RegPaConfig.addr], 0x4F);
}

}  // namespace
