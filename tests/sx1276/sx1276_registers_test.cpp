// SX1276 model: SPI framing, register pages, power-on values, reset, access rules and their
// warnings. Vectors from chip-facts.md; each test names its section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sx1276/sx1276_rig.h"

namespace sim::test {
namespace {

// Drives the SX1276 model over SPI, through its reset pin and through simulated time, then
// compares register reads, FIFO contents, DIO levels and warning texts with fixed expectations.
// Each test builds its own Rig, so no chip state passes between tests. Most call boot() first,
// because the chip ignores SPI until 10 ms after power-on; tests of start-up timing or of direct
// inspection leave it out. The table of reset values serves both the power-on test and the
// reset-pulse test through one helper, which leaves the chip in LoRa sleep.
struct ResetRow {
    bool lora_page;
    std::uint8_t address;
    std::uint8_t value;
    const char* name;
};

// chip-facts 2.2 "Reset" column (RegOpMode per decision 14.1), as read over SPI in standby.
const ResetRow kResetTable[] = {
    {false, 0x01, 0x09, "RegOpMode (14.1)"},
    {false, 0x02, 0x1A, "RegBitrateMsb"},
    {false, 0x03, 0x0B, "RegBitrateLsb"},
    {false, 0x04, 0x00, "RegFdevMsb"},
    {false, 0x05, 0x52, "RegFdevLsb"},
    {false, 0x06, 0x6C, "RegFrfMsb (434 MHz)"},
    {false, 0x07, 0x80, "RegFrfMid"},
    {false, 0x08, 0x00, "RegFrfLsb"},
    {false, 0x09, 0x4F, "RegPaConfig"},
    {false, 0x0A, 0x09, "RegPaRamp"},
    {false, 0x0B, 0x2B, "RegOcp"},
    {false, 0x0C, 0x20, "RegLna"},
    {false, 0x0D, 0x08, "RegRxConfig"},
    {false, 0x0E, 0x02, "RegRssiConfig"},
    {false, 0x0F, 0x0A, "RegRssiCollision"},
    {false, 0x10, 0xFF, "RegRssiThresh"},
    {false, 0x12, 0x15, "RegRxBw"},
    {false, 0x13, 0x0B, "RegAfcBw"},
    {false, 0x14, 0x28, "RegOokPeak"},
    {false, 0x15, 0x0C, "RegOokFix"},
    {false, 0x16, 0x12, "RegOokAvg"},
    {false, 0x17, 0x47, "RegRes17"},
    {false, 0x18, 0x32, "RegRes18"},
    {false, 0x19, 0x3E, "RegRes19"},
    {false, 0x1A, 0x00, "RegAfcFei"},
    {false, 0x1F, 0x40, "RegPreambleDetect"},
    {false, 0x24, 0x05, "RegOsc"},
    {false, 0x25, 0x00, "RegPreambleMsb"},
    {false, 0x26, 0x03, "RegPreambleLsb"},
    {false, 0x27, 0x93, "RegSyncConfig"},
    {false, 0x28, 0x55, "RegSyncValue1"},
    {false, 0x30, 0x90, "RegPacketConfig1"},
    {false, 0x31, 0x40, "RegPacketConfig2"},
    {false, 0x32, 0x40, "RegPayloadLength"},
    {false, 0x33, 0x00, "RegNodeAdrs"},
    {false, 0x34, 0x00, "RegBroadcastAdrs"},
    {false, 0x35, 0x0F, "RegFifoThresh"},
    {false, 0x3B, 0x82, "RegImageCal"},
    {false, 0x3D, 0x02, "RegLowBat"},
    {false, 0x3E, 0x80, "RegIrqFlags1 (ModeReady in standby)"},
    {false, 0x3F, 0x40, "RegIrqFlags2 (FifoEmpty)"},
    {false, 0x40, 0x00, "RegDioMapping1"},
    {false, 0x41, 0x00, "RegDioMapping2"},
    {false, 0x42, 0x12, "RegVersion"},
    {false, 0x44, 0x2D, "RegPllHop"},
    {false, 0x4B, 0x09, "RegTcxo"},
    {false, 0x4D, 0x84, "RegPaDac"},
    {false, 0x70, 0xD0, "RegPll"},
    {true, 0x0D, 0x00, "RegFifoAddrPtr"},
    {true, 0x0E, 0x80, "RegFifoTxBaseAddr"},
    {true, 0x0F, 0x00, "RegFifoRxBaseAddr"},
    {true, 0x11, 0x00, "RegIrqFlagsMask"},
    {true, 0x12, 0x00, "RegIrqFlags"},
    {true, 0x18, 0x10, "RegModemStat (modem clear)"},
    {true, 0x1D, 0x72, "RegModemConfig1"},
    {true, 0x1E, 0x70, "RegModemConfig2"},
    {true, 0x1F, 0x64, "RegSymbTimeoutLsb"},
    {true, 0x20, 0x00, "RegPreambleMsb"},
    {true, 0x21, 0x08, "RegPreambleLsb"},
    {true, 0x22, 0x01, "RegPayloadLength"},
    {true, 0x23, 0xFF, "RegMaxPayloadLength"},
    {true, 0x24, 0x00, "RegHopPeriod"},
    {true, 0x26, 0x04, "RegModemConfig3"},
    {true, 0x31, 0xC3, "RegDetectOptimize"},
    {true, 0x33, 0x27, "RegInvertIQ"},
    {true, 0x37, 0x0A, "RegDetectionThreshold"},
    {true, 0x39, 0x12, "RegSyncWord"},
};

// Reads every row over SPI: FSK rows first (chip as after reset), then the LoRa rows after
// selecting the LoRa page in sleep.
void expect_reset_table(Rig& r) {
    // This pass needs the FSK page in standby: RegOpMode must read 0x09 and RegIrqFlags1 must show
    // ModeReady. The same address can appear in both passes, as 0x0D does with 0x08 here and 0x00
    // on the LoRa page.
    for (const auto& row : kResetTable) {
        if (!row.lora_page) {
            EXPECT_EQ(r.rd(row.address), row.value)
                << row.name << " at 0x" << std::hex << int(row.address);
        }
    }
    // The page bit 0x80 is accepted only in sleep, so 0x08 enters sleep before 0x88 selects LoRa.
    // Writing 0x88 straight from standby would add a warning and break the callers' checks for an
    // empty warning list.
    r.wr(reg::OpMode, 0x08);
    r.wr(reg::OpMode, 0x88);
    for (const auto& row : kResetTable) {
        if (row.lora_page) {
            EXPECT_EQ(r.rd(row.address), row.value)
                << row.name << " at LoRa 0x" << std::hex << int(row.address);
        }
    }
}

// chip-facts 2.2, 11, decision 14.1: power-on values, SPI usable 10 ms after power-on.
TEST(Sx1276PowerOn, EveryRegisterHoldsItsResetValue_2_2) {
    Rig r;
    r.boot();
    expect_reset_table(r);
    // Checked after the table, so the page switch inside the helper has to be free of warnings as
    // well.
    EXPECT_TRUE(r.chip.warnings().empty());
}

// There is no boot() here: peek has to return register values at a time when SPI reads are still
// ignored.
TEST(Sx1276PowerOn, PeekShowsBothPagesWithoutSwitching_2_2) {
    Rig r;
    EXPECT_EQ(r.chip.peek(false, 0x0E), 0x02);
    EXPECT_EQ(r.chip.peek(true, 0x0E), 0x80);
    EXPECT_EQ(r.chip.peek(true, 0x06), 0x6C);  // common register
    EXPECT_EQ(r.chip.peek(false, 0x01), 0x09);
}

// chip-facts 11 / decision 14.9: SPI before the 10 ms start-up is a breach; the chip ignores it.
TEST(Sx1276PowerOn, SpiBeforeReadyIsIgnoredAndWarned_11) {
    Rig r;
    // One millisecond short of the 10 ms start-up, so both the read and the write below must be
    // dropped.
    r.run_until(9 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::Version), 0x00);
    r.wr(reg::FrfMsb, 0x75);
    EXPECT_TRUE(r.warned("SPI access before the chip is ready after reset: "));
    // run_until takes an absolute time, so this lands exactly on the first instant at which the
    // chip answers. The 0x6C read afterwards shows that the early write of 0x75 was discarded, not
    // queued.
    r.run_until(10 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::Version), 0x12);
    EXPECT_EQ(r.rd(reg::FrfMsb), 0x6C);
}

// chip-facts 1.1: nothing happens while NSS is high.
TEST(Sx1276Spi, BytesWithNssHighDoNothing_1_1) {
    Rig r;
    r.boot();
    // With NSS low these two bytes would write 0x11 to address 0x06, since 0x86 is 0x06 with the
    // write bit set. Reading 0x6C afterwards proves they had no effect.
    EXPECT_EQ(r.chip.exchange(0x86), 0x00);
    EXPECT_EQ(r.chip.exchange(0x11), 0x00);
    EXPECT_EQ(r.rd(reg::FrfMsb), 0x6C);
}

// chip-facts 1.2 + decision 14.2: burst auto-increment, MISO during address and write data.
TEST(Sx1276Spi, BurstWriteIncrementsAndMisoShowsOldValues_1_2_14_2) {
    Rig r;
    r.boot();
    // Only the first data byte differs from the reset contents 0x6C 0x80 0x00, so it is the one
    // that tells old from new: MISO returns 0x6C while 0x75 goes in. The leading 0x00 is the
    // answer during the address byte.
    const auto miso = r.frame({0x86, 0x75, 0x80, 0x00});
    EXPECT_EQ(miso, (std::vector<std::uint8_t>{0x00, 0x6C, 0x80, 0x00}));
    EXPECT_EQ(r.rd_burst(reg::FrfMsb, 3), (std::vector<std::uint8_t>{0x75, 0x80, 0x00}));
    // Starting at 0x40, the third byte comes from 0x42, where the version 0x12 confirms that reads
    // step the address too.
    EXPECT_EQ(r.rd_burst(0x40, 3), (std::vector<std::uint8_t>{0x00, 0x00, 0x12}));
}

TEST(Sx1276Spi, MisoDuringAddressIsAnOption_14_2) {
    Sx1276::Options o;
    // A nonzero value, so that it can be told from the 0x00 sent during the address by default. It
    // is checked for a read address (0x42) and a write address (0xC2).
    o.miso_during_address = 0xA5;
    Rig r(false, o);
    r.boot();
    EXPECT_EQ(r.frame({0x42, 0x00})[0], 0xA5);
    EXPECT_EQ(r.frame({0xC2, 0x00})[0], 0xA5);
}

TEST(Sx1276Spi, LoRaFifoBurstKeepsAddressAndMovesPointer_1_2) {
    Rig r;
    r.boot();
    r.to_lora_standby();
    // Four bytes written from 0x10 fill 0x10 to 0x13 and leave the pointer at 0x14. The chip must
    // be out of sleep, where FIFO accesses are ignored.
    r.wr(reg::FifoAddrPtr, 0x10);
    r.wr_burst(reg::Fifo, {1, 2, 3, 4});
    EXPECT_EQ(r.rd(reg::FifoAddrPtr), 0x14);
    EXPECT_EQ(r.rd(reg::OpMode), 0x89);  // the burst never reached 0x01
    const auto& f = r.chip.lora_fifo();
    EXPECT_EQ((std::vector<std::uint8_t>{f[0x10], f[0x11], f[0x12], f[0x13]}),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // Reads and writes move the same pointer, so it has to be set back before reading. Three reads
    // from 0x11 skip the value 1 and end at 0x14 again.
    r.wr(reg::FifoAddrPtr, 0x11);
    EXPECT_EQ(r.rd_burst(reg::Fifo, 3), (std::vector<std::uint8_t>{2, 3, 4}));
    EXPECT_EQ(r.rd(reg::FifoAddrPtr), 0x14);
}

TEST(Sx1276Spi, FskFifoBurstIsFirstInFirstOut_6_1) {
    Rig r;
    r.boot();
    r.wr_burst(reg::Fifo, {0x11, 0x22, 0x33});
    EXPECT_EQ(r.chip.fsk_fifo().size(), 3u);
    // Unlike the LoRa FIFO, reading here removes the bytes, which is why the FIFO is empty
    // afterwards without any clear.
    EXPECT_EQ(r.rd_burst(reg::Fifo, 3), (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_TRUE(r.chip.fsk_fifo().empty());
}

TEST(Sx1276Spi, FrameLogReportsEveryFrame) {
    Rig r;
    r.boot();
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> frames;
    Nanos start = 0, end = 0;
    r.chip.on_frame([&](Nanos s, Nanos e, const std::vector<std::uint8_t>& mosi,
                        const std::vector<std::uint8_t>& miso) {
        frames.emplace_back(mosi, miso);
        start = s;
        end = e;
    });
    // NSS is driven by hand because frame() lets no time pass between its edges. The exchanges
    // themselves take no simulated time, so the length is 1000 + 500 = 1500 ns.
    r.chip.set_nss(false);
    r.run_for(1000);
    r.chip.exchange(0x42);
    r.chip.exchange(0x00);
    r.run_for(500);
    r.chip.set_nss(true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, (std::vector<std::uint8_t>{0x42, 0x00}));
    EXPECT_EQ(frames[0].second, (std::vector<std::uint8_t>{0x00, 0x12}));
    EXPECT_EQ(end - start, 1500u);
}

// chip-facts 2.1, 2.3: page bit only in sleep; pages keep their own 0x0D..0x3F.
TEST(Sx1276Paging, EachPageKeepsItsOwnContents_2_1) {
    Rig r;
    r.boot();
    // One paged register (0x0D) and one common register (0x06) are changed, so the page switch has
    // to hide the first and keep the second.
    r.wr(reg::RxConfig, 0x1E);
    r.wr(reg::FrfMsb, 0x75);
    r.wr(reg::OpMode, 0x08);
    r.wr(reg::OpMode, 0x88);
    EXPECT_EQ(r.rd(reg::OpMode), 0x88);
    EXPECT_EQ(r.rd(0x0D), 0x00);  // RegFifoAddrPtr
    r.wr(0x0D, 0x42);
    EXPECT_EQ(r.rd(reg::FrfMsb), 0x75);  // common
    // AccessSharedReg shows the FSK page at 0x0D..0x3F.
    r.wr(reg::OpMode, 0xC8);
    // The LoRa page is still selected, but bit 0x40 redirects 0x0D to the FSK value 0x1E instead
    // of the 0x42 written just before.
    EXPECT_EQ(r.rd(0x0D), 0x1E);
    // The shared-access bit is dropped first and the page bit second. Every one of these RegOpMode
    // writes happens in sleep, so the warning list stays empty.
    r.wr(reg::OpMode, 0x88);
    r.wr(reg::OpMode, 0x08);
    EXPECT_EQ(r.rd(0x0D), 0x1E);
    // The FSK page is selected now, so peek is used to show that the LoRa page kept 0x42 without
    // switching back.
    EXPECT_EQ(r.chip.peek(true, 0x0D), 0x42);
    EXPECT_TRUE(r.chip.warnings().empty());
}

TEST(Sx1276Paging, PageChangeOutsideSleepIsIgnoredAndWarned_2_1_14_9) {
    Rig r;
    r.boot();
    std::vector<std::pair<Nanos, std::string>> seen;
    // Collects into the same type as warnings(), so the callback's reports and the stored list can
    // be compared whole.
    r.chip.on_warning([&](Nanos t, const std::string& text) { seen.emplace_back(t, text); });
    // Asks for the LoRa page and standby while in FSK standby. The page bit is refused, so
    // RegOpMode still reads 0x09.
    r.wr(reg::OpMode, 0x89);
    ASSERT_EQ(r.chip.warnings().size(), 1u);
    EXPECT_EQ(seen, r.chip.warnings());
    EXPECT_EQ(r.chip.warnings()[0].second,
              "page change outside sleep: RegOpMode 0x89 written in mode 1");
    // SPI takes no simulated time, so the warning's time stamp must equal the current time.
    EXPECT_EQ(r.chip.warnings()[0].first, r.now());
    EXPECT_EQ(r.rd(reg::OpMode), 0x09);
    EXPECT_FALSE(r.chip.lora_mode());
    // The other fields apply (chip-facts 12): 0x80 from standby gives FSK sleep.
    r.wr(reg::OpMode, 0x80);
    EXPECT_EQ(r.rd(reg::OpMode), 0x00);
}

// chip-facts 2.6 / 14.9: read-only registers ignore writes, with a warning.
TEST(Sx1276Access, WriteToReadOnlyRegisterIsWarned_2_6) {
    Rig r;
    r.boot();
    r.wr(reg::Version, 0x00);
    EXPECT_EQ(r.rd(reg::Version), 0x12);
    ASSERT_EQ(r.chip.warnings().size(), 1u);
    EXPECT_EQ(r.chip.warnings()[0].second,
              "write to a read-only register: RegVersion (0x42) written with 0x00");
    r.to_lora_standby();
    r.wr(reg::RxNbBytes, 0x05);
    // The value 0x00 was there before the write of 0x05, so reading it back shows that the write
    // was ignored.
    EXPECT_EQ(r.rd(reg::RxNbBytes), 0x00);
    EXPECT_TRUE(r.warned("write to a read-only register: RegRxNbBytes (LoRa page 0x13)"));
}

// chip-facts 2.5, 3.4: the LoRa FIFO is cleared and not accessible in sleep.
TEST(Sx1276Access, LoRaFifoInSleepIsWarnedAndSleepClearsIt_2_5) {
    Rig r;
    r.boot();
    r.to_lora_standby();
    r.wr(reg::FifoAddrPtr, 0x00);
    r.wr_burst(reg::Fifo, {9, 8, 7});
    // Going to sleep must wipe the 9, 8, 7 written in standby. The checks use lora_fifo(), because
    // an SPI read of the FIFO in sleep would be ignored and would add a warning.
    r.wr(reg::OpMode, 0x88);
    EXPECT_EQ(r.chip.lora_fifo()[0], 0);
    EXPECT_EQ(r.chip.lora_fifo()[2], 0);
    // Sets a known pointer, so the later check shows that the ignored burst did not advance it; an
    // accepted burst of two would leave 0x02.
    r.wr(reg::FifoAddrPtr, 0x00);
    r.wr_burst(reg::Fifo, {1, 2});
    EXPECT_EQ(r.chip.lora_fifo()[0], 0);
    EXPECT_EQ(r.rd(reg::FifoAddrPtr), 0x00);
    ASSERT_EQ(r.chip.warnings().size(), 1u);  // one per frame
    EXPECT_TRUE(r.warned("LoRa FIFO access in sleep: RegFifo written in sleep"));
}

// chip-facts 2.4 / decision 14.7: ImageCalRunning for 10 ms after ImageCalStart in standby.
TEST(Sx1276Calibration, RunsTenMillisecondsInStandby_14_7) {
    Rig r;
    r.boot();
    const Nanos t0 = r.now();
    // 0xC2 is the reset value 0x82 plus the start bit 0x40. The start bit does not read back, and
    // the running bit 0x20 appears instead, giving 0xA2.
    r.wr(reg::ImageCal, 0xC2);
    EXPECT_EQ(r.rd(reg::ImageCal), 0xA2);  // start bit reads 0, running reads 1
    // One nanosecond before the end the running bit must still be set; at exactly 10 ms it must be
    // gone. Together the two checks pin the duration to the nanosecond.
    r.run_until(t0 + 10 * kNsPerMs - 1);
    EXPECT_EQ(r.rd(reg::ImageCal) & 0x20, 0x20);
    r.run_until(t0 + 10 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::ImageCal), 0x82);
    EXPECT_TRUE(r.chip.warnings().empty());
}

TEST(Sx1276Calibration, NeverEndsWithTheOption_14_7) {
    Sx1276::Options o;
    o.calibration_never_ends = true;
    Rig r(false, o);
    r.boot();
    r.wr(reg::ImageCal, 0xC2);
    // One second is a hundred times the normal 10 ms calibration.
    r.run_for(kNsPerS);
    EXPECT_EQ(r.rd(reg::ImageCal) & 0x20, 0x20);
}

TEST(Sx1276Calibration, StartOutsideStandbyIsIgnoredAndWarned_14_7) {
    Rig r;
    r.boot();
    // Enters sleep, which is the mode 0 named in the warning.
    r.wr(reg::OpMode, 0x08);
    r.wr(reg::ImageCal, 0xC2);
    EXPECT_EQ(r.rd(reg::ImageCal) & 0x20, 0x00);
    EXPECT_TRUE(r.warned("ImageCalStart outside standby: RegImageCal 0xC2 written in mode 0"));
}

// chip-facts 11 / decision 14.8: reset pulse, 5 ms start-up, registers back to reset values.
TEST(Sx1276Reset, PulseRestoresResetValuesAfterFiveMilliseconds_11_14_8) {
    Rig r;
    r.boot();
    // Changes common registers and then leaves the chip on the LoRa page, so the reset has to
    // restore values and also bring back FSK standby, which the table's first pass relies on.
    r.wr(reg::FrfMsb, 0x75);
    r.wr(reg::DioMapping1, 0x40);
    r.to_lora_standby();
    r.chip.set_reset(false);
    // 200 us is above the 100 us minimum, so the pulse itself causes no warning.
    r.run_for(200 * kNsPerUs);
    EXPECT_TRUE(r.chip.in_reset());
    r.chip.set_reset(true);
    r.run_for(5 * kNsPerMs);
    EXPECT_TRUE(r.chip.warnings().empty());
    expect_reset_table(r);
    EXPECT_TRUE(r.chip.warnings().empty());
}

TEST(Sx1276Reset, HeldLowKeepsTheChipSilentAndDiosLow_11) {
    Rig r;
    r.boot();
    r.wr(reg::DioMapping1, 0x00);  // DIO3 = FifoEmpty in FSK packet mode: high when idle
    EXPECT_TRUE(r.chip.dio(3));
    r.chip.set_reset(false);
    r.run_for(1 * kNsPerMs);
    EXPECT_FALSE(r.chip.dio(3));
    EXPECT_EQ(r.rd(reg::Version), 0x00);
    EXPECT_TRUE(
        r.warned("SPI access before the chip is ready after reset: frame with address "
                 "byte 0x42 while NRESET is held low"));
    r.chip.set_reset(true);
    // The 4 ms and the later 1 ms add up to the 5 ms start-up. DIO3 must stay low until the chip
    // is ready, not merely until NRESET is released.
    r.run_for(4 * kNsPerMs);
    EXPECT_FALSE(r.chip.dio(3));
    r.run_for(1 * kNsPerMs);
    EXPECT_TRUE(r.chip.dio(3));
    EXPECT_EQ(r.rd(reg::Version), 0x12);
}

TEST(Sx1276Reset, SpiTooSoonAfterReleaseIsWarned_11) {
    Rig r;
    r.boot();
    r.chip.set_reset(false);
    r.run_for(200 * kNsPerUs);
    r.chip.set_reset(true);
    // 4 ms of the 5 ms start-up have passed, which leaves the 1.000 ms quoted in the warning.
    r.run_for(4 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::Version), 0x00);
    EXPECT_TRUE(
        r.warned("SPI access before the chip is ready after reset: frame with address "
                 "byte 0x42 1.000 ms before the chip is ready"));
}

TEST(Sx1276Reset, ShortPulseIsWarnedButStillResets_14_8) {
    Rig r;
    r.boot();
    r.wr(reg::FrfMsb, 0x75);
    r.chip.set_reset(false);
    r.run_for(50 * kNsPerUs);
    r.chip.set_reset(true);
    // The warning is due at the release edge, before any further time passes. ASSERT stops the
    // test if the list is empty, so the index below is valid.
    ASSERT_EQ(r.chip.warnings().size(), 1u);
    EXPECT_EQ(r.chip.warnings()[0].second,
              "reset pulse shorter than 100 us: NRESET held low for 50.000 us");
    r.run_for(5 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::FrfMsb), 0x6C);
}

TEST(Sx1276Reset, ResetDuringPowerOnDoesNotShortenIt_11) {
    Rig r;
    // The pulse ends at 1.2 ms, and 5 ms of start-up from there would end at 6.2 ms. The chip must
    // still be unready at 9 ms, so the later power-on limit of 10 ms decides.
    r.run_until(1 * kNsPerMs);
    r.chip.set_reset(false);
    r.run_for(200 * kNsPerUs);
    r.chip.set_reset(true);
    r.run_until(9 * kNsPerMs);
    EXPECT_FALSE(r.chip.ready());
    r.run_until(10 * kNsPerMs);
    EXPECT_TRUE(r.chip.ready());
}

TEST(Sx1276Reset, GlitchBelowOneMicrosecondDoesNotReset_14_8) {
    Rig r;
    r.boot();
    r.wr(reg::FrfMsb, 0x75);
    r.chip.set_reset(false);
    // 500 ns low is too short to reset the chip, yet it still draws the short-pulse warning.
    r.run_for(500);
    r.chip.set_reset(true);
    EXPECT_TRUE(r.warned("reset pulse shorter than 100 us"));
    // Only 10 us pass, far less than a start-up. Had a reset happened, the read would return 0x00;
    // 0x75 shows that the chip kept running.
    r.run_for(10 * kNsPerUs);
    EXPECT_EQ(r.rd(reg::FrfMsb), 0x75);
}

// chip-facts 2.5 RegIrqFlags "rc": writing 1 clears, writing 0 leaves the bit.
TEST(Sx1276Irq, LoRaFlagsAreWriteOneToClear_2_5) {
    Rig r;
    r.boot();
    r.to_lora_standby();
    r.wr(reg::DioMapping1, 0x40);  // DIO0 = TxDone
    // Mode 3 in the low bits starts a transmission of the reset payload length, one byte. The chip
    // returns to standby by itself and sets TxDone, even though this rig has no air.
    r.wr(reg::OpMode, 0x8B);
    r.run_for(100 * kNsPerMs);
    r.wr(reg::OpMode, 0x8F);  // CAD: CadDone too
    r.run_for(10 * kNsPerMs);
    // 0x0C is TxDone (0x08) plus CadDone (0x04).
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x0C);
    EXPECT_TRUE(r.chip.dio(0));
    r.wr(reg::IrqFlags, 0x00);
    // 0xF7 has a 1 in every bit except TxDone, so CadDone clears and 0x08 remains. The write of
    // 0x00 before it must change nothing.
    r.wr(reg::IrqFlags, 0xF7);
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x08);
    r.wr(reg::IrqFlags, 0x08);
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x00);
    EXPECT_FALSE(r.chip.dio(0));
}

// Decision 14.3: a masked interrupt sets no flag and drives no DIO.
TEST(Sx1276Irq, MaskedInterruptSetsNoFlagAndNoDio_14_3) {
    Rig r;
    r.boot();
    r.to_lora_standby();
    r.wr(reg::DioMapping1, 0x40);
    // The mask is set before transmitting, because it decides whether the flag is set at all, not
    // just whether it shows on a pin.
    r.wr(reg::IrqFlagsMask, 0x08);
    r.wr(reg::OpMode, 0x8B);
    r.run_for(100 * kNsPerMs);
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x00);
    // Searches the whole edge log, so even a brief pulse on DIO0 would be caught, which a check of
    // the present level would miss.
    EXPECT_TRUE(r.rising(0).empty());
    EXPECT_EQ(r.rd(reg::OpMode), 0x89);  // still back in standby
    r.wr(reg::IrqFlagsMask, 0x00);       // unmasking later does not create the lost event
    EXPECT_EQ(r.rd(reg::IrqFlags), 0x00);
}

// chip-facts 2.4 RegIrqFlags2: FifoOverrun, write 1 clears it and empties the FIFO.
TEST(Sx1276Irq, FskOverrunIsClearedWithTheFifo_6_1) {
    Rig r;
    r.boot();
    // One byte more than the 64 the FIFO holds, so the last one is lost and raises the overrun
    // flag.
    std::vector<std::uint8_t> bytes(65, 0xAB);
    r.wr_burst(reg::Fifo, bytes);
    EXPECT_EQ(r.chip.fsk_fifo().size(), 64u);
    EXPECT_EQ(r.rd(reg::IrqFlags2), 0x80 | 0x20 | 0x10);  // full, level, overrun
    r.wr(reg::IrqFlags2, 0x10);
    // Only FifoEmpty is left: emptying the FIFO also drops the full and level flags, although just
    // the overrun bit was written.
    EXPECT_EQ(r.rd(reg::IrqFlags2), 0x40);
    EXPECT_TRUE(r.chip.fsk_fifo().empty());
}

}  // namespace
}  // namespace sim::test
