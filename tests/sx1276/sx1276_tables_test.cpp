// The chip model's data tables held against the datasheet, row by row: the register map
// (names, reset values, read-only registers, bits that are triggers or belong to the
// chip) and the DIO mapping tables; then the model's SPI behaviour against its own table,
// for every register. Vectors from chip-facts.md, each with its section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sx1276/dio_map.h"
#include "sim/sx1276/registers.h"
#include "tests/sx1276/sx1276_rig.h"

namespace sim::test {
namespace {

using sx1276::Access;
using sx1276::DioCell;
using sx1276::DioModem;
using sx1276::DioSignal;
using sx1276::Page;
using sx1276::RegisterInfo;

// ---- Register map (2.2 register summary, 2.4/2.5 details, decision 14.1) ----

struct MapRow {
    // Decides which page the lookup asks for. Addresses 0x0D to 0x3F mean different registers on
    // the two pages: 0x11 is RegRssiValue on the FSK page and RegIrqFlagsMask on the LoRa page.
    Page page;
    std::uint8_t address;
    const char* name;
    std::uint8_t reset;
    bool read_only;  // "n/a" in the reset column: the chip writes it
};

// Written out separately from the model's table, so that a wrong value there cannot agree with
// itself. The comparison runs from this list to the model only: a register left out here, such as
// the sync bytes between 0x28 and 0x2F, goes unchecked by the first test, and an extra row in the
// model is not noticed by it.
const MapRow kDatasheetMap[] = {
    {Page::Common, 0x00, "RegFifo", 0x00, false},
    {Page::Common, 0x01, "RegOpMode", 0x09, false},  // 14.1
    {Page::Common, 0x02, "RegBitrateMsb", 0x1A, false},
    {Page::Common, 0x03, "RegBitrateLsb", 0x0B, false},
    {Page::Common, 0x04, "RegFdevMsb", 0x00, false},
    {Page::Common, 0x05, "RegFdevLsb", 0x52, false},
    {Page::Common, 0x06, "RegFrfMsb", 0x6C, false},
    {Page::Common, 0x07, "RegFrfMid", 0x80, false},
    {Page::Common, 0x08, "RegFrfLsb", 0x00, false},
    {Page::Common, 0x09, "RegPaConfig", 0x4F, false},
    {Page::Common, 0x0A, "RegPaRamp", 0x09, false},
    {Page::Common, 0x0B, "RegOcp", 0x2B, false},
    {Page::Common, 0x0C, "RegLna", 0x20, false},
    {Page::Fsk, 0x0D, "RegRxConfig", 0x08, false},
    {Page::Fsk, 0x0E, "RegRssiConfig", 0x02, false},
    {Page::Fsk, 0x0F, "RegRssiCollision", 0x0A, false},
    {Page::Fsk, 0x10, "RegRssiThresh", 0xFF, false},
    {Page::Fsk, 0x11, "RegRssiValue", 0xFF, true},
    {Page::Fsk, 0x12, "RegRxBw", 0x15, false},
    {Page::Fsk, 0x13, "RegAfcBw", 0x0B, false},
    {Page::Fsk, 0x14, "RegOokPeak", 0x28, false},
    {Page::Fsk, 0x15, "RegOokFix", 0x0C, false},
    {Page::Fsk, 0x16, "RegOokAvg", 0x12, false},
    {Page::Fsk, 0x17, "RegRes17", 0x47, false},
    {Page::Fsk, 0x18, "RegRes18", 0x32, false},
    {Page::Fsk, 0x19, "RegRes19", 0x3E, false},
    {Page::Fsk, 0x1A, "RegAfcFei", 0x00, false},
    {Page::Fsk, 0x1B, "RegAfcMsb", 0x00, false},
    {Page::Fsk, 0x1C, "RegAfcLsb", 0x00, false},
    {Page::Fsk, 0x1D, "RegFeiMsb", 0x00, false},
    {Page::Fsk, 0x1E, "RegFeiLsb", 0x00, false},
    {Page::Fsk, 0x1F, "RegPreambleDetect", 0x40, false},
    {Page::Fsk, 0x20, "RegRxTimeout1", 0x00, false},
    {Page::Fsk, 0x21, "RegRxTimeout2", 0x00, false},
    {Page::Fsk, 0x22, "RegRxTimeout3", 0x00, false},
    {Page::Fsk, 0x23, "RegRxDelay", 0x00, false},
    {Page::Fsk, 0x24, "RegOsc", 0x05, false},
    {Page::Fsk, 0x25, "RegPreambleMsb", 0x00, false},
    {Page::Fsk, 0x26, "RegPreambleLsb", 0x03, false},
    {Page::Fsk, 0x27, "RegSyncConfig", 0x93, false},
    {Page::Fsk, 0x28, "RegSyncValue1", 0x55, false},
    {Page::Fsk, 0x2F, "RegSyncValue8", 0x55, false},
    {Page::Fsk, 0x30, "RegPacketConfig1", 0x90, false},
    {Page::Fsk, 0x31, "RegPacketConfig2", 0x40, false},
    {Page::Fsk, 0x32, "RegPayloadLength", 0x40, false},
    {Page::Fsk, 0x33, "RegNodeAdrs", 0x00, false},
    {Page::Fsk, 0x34, "RegBroadcastAdrs", 0x00, false},
    {Page::Fsk, 0x35, "RegFifoThresh", 0x0F, false},
    {Page::Fsk, 0x36, "RegSeqConfig1", 0x00, false},
    {Page::Fsk, 0x37, "RegSeqConfig2", 0x00, false},
    {Page::Fsk, 0x38, "RegTimerResol", 0x00, false},
    {Page::Fsk, 0x39, "RegTimer1Coef", 0xF5, false},
    {Page::Fsk, 0x3A, "RegTimer2Coef", 0x20, false},
    {Page::Fsk, 0x3B, "RegImageCal", 0x82, false},
    {Page::Fsk, 0x3C, "RegTemp", 0x00, true},
    {Page::Fsk, 0x3D, "RegLowBat", 0x02, false},
    {Page::Fsk, 0x3E, "RegIrqFlags1", 0x80, false},
    {Page::Fsk, 0x3F, "RegIrqFlags2", 0x40, false},
    {Page::LoRa, 0x0D, "RegFifoAddrPtr", 0x00, false},
    {Page::LoRa, 0x0E, "RegFifoTxBaseAddr", 0x80, false},
    {Page::LoRa, 0x0F, "RegFifoRxBaseAddr", 0x00, false},
    {Page::LoRa, 0x10, "RegFifoRxCurrentAddr", 0x00, true},
    {Page::LoRa, 0x11, "RegIrqFlagsMask", 0x00, false},
    {Page::LoRa, 0x12, "RegIrqFlags", 0x00, false},
    {Page::LoRa, 0x13, "RegRxNbBytes", 0x00, true},
    {Page::LoRa, 0x14, "RegRxHeaderCntValueMsb", 0x00, true},
    {Page::LoRa, 0x15, "RegRxHeaderCntValueLsb", 0x00, true},
    {Page::LoRa, 0x16, "RegRxPacketCntValueMsb", 0x00, true},
    {Page::LoRa, 0x17, "RegRxPacketCntValueLsb", 0x00, true},
    {Page::LoRa, 0x18, "RegModemStat", 0x10, true},
    {Page::LoRa, 0x19, "RegPktSnrValue", 0x00, true},
    {Page::LoRa, 0x1A, "RegPktRssiValue", 0x00, true},
    {Page::LoRa, 0x1B, "RegRssiValue", 0x00, true},
    {Page::LoRa, 0x1C, "RegHopChannel", 0x00, true},
    {Page::LoRa, 0x1D, "RegModemConfig1", 0x72, false},
    {Page::LoRa, 0x1E, "RegModemConfig2", 0x70, false},
    {Page::LoRa, 0x1F, "RegSymbTimeoutLsb", 0x64, false},
    {Page::LoRa, 0x20, "RegPreambleMsb", 0x00, false},
    {Page::LoRa, 0x21, "RegPreambleLsb", 0x08, false},
    {Page::LoRa, 0x22, "RegPayloadLength", 0x01, false},
    {Page::LoRa, 0x23, "RegMaxPayloadLength", 0xFF, false},
    {Page::LoRa, 0x24, "RegHopPeriod", 0x00, false},
    {Page::LoRa, 0x25, "RegFifoRxByteAddr", 0x00, true},
    {Page::LoRa, 0x26, "RegModemConfig3", 0x04, false},
    {Page::LoRa, 0x28, "RegFeiMsb", 0x00, true},
    {Page::LoRa, 0x29, "RegFeiMid", 0x00, true},
    {Page::LoRa, 0x2A, "RegFeiLsb", 0x00, true},
    {Page::LoRa, 0x2C, "RegRssiWideband", 0x00, true},
    {Page::LoRa, 0x31, "RegDetectOptimize", 0xC3, false},
    {Page::LoRa, 0x33, "RegInvertIQ", 0x27, false},
    {Page::LoRa, 0x37, "RegDetectionThreshold", 0x0A, false},
    {Page::LoRa, 0x39, "RegSyncWord", 0x12, false},
    {Page::Common, 0x40, "RegDioMapping1", 0x00, false},
    {Page::Common, 0x41, "RegDioMapping2", 0x00, false},
    {Page::Common, 0x42, "RegVersion", 0x12, true},
    {Page::Common, 0x44, "RegPllHop", 0x2D, false},
    {Page::Common, 0x4B, "RegTcxo", 0x09, false},
    {Page::Common, 0x4D, "RegPaDac", 0x84, false},
    {Page::Common, 0x5B, "RegFormerTemp", 0x00, true},
    {Page::Common, 0x5D, "RegBitRateFrac", 0x00, false},
    {Page::Common, 0x61, "RegAgcRef", 0x13, false},
    {Page::Common, 0x62, "RegAgcThresh1", 0x0E, false},
    {Page::Common, 0x63, "RegAgcThresh2", 0x5B, false},
    {Page::Common, 0x64, "RegAgcThresh3", 0xDB, false},
    {Page::Common, 0x70, "RegPll", 0xD0, false},
};

TEST(RegisterTable, EveryDatasheetRegisterHasItsRow_2_2) {
    for (const MapRow& row : kDatasheetMap) {
        SCOPED_TRACE(row.name);
        // Common rows are looked up through the FSK page, as the flag is true for LoRa rows only;
        // the next test covers the view from both pages.
        const RegisterInfo* r = sx1276::find_register(row.page == Page::LoRa, row.address);
        // Fatal because the pointer is dereferenced below; the first missing register therefore
        // ends the test, and the trace gives its name.
        ASSERT_NE(r, nullptr);
        // Catches a lookup that answers with the other page's register at the same address.
        EXPECT_EQ(r->page, row.page);
        EXPECT_EQ(r->name, row.name);
        EXPECT_EQ(r->reset, row.reset);
        EXPECT_EQ(r->access == Access::ReadOnly, row.read_only);
        // A write stores nothing in two cases: the register is read-only, or its flags clear on
        // one. LoRa RegIrqFlags is the second kind: read_only is false in the list, yet its
        // writable mask must be 0.
        EXPECT_EQ(r->writable == 0, row.read_only || r->access == Access::ClearOnOne);
    }
}

// 2.1: the common registers are the same row seen from either page; 0x0D..0x3F differ.
TEST(RegisterTable, CommonRegistersAreSeenFromBothPages_2_1) {
    for (const RegisterInfo& r : sx1276::register_table()) {
        SCOPED_TRACE(std::string(r.name));
        // The check works in both directions: a common row inside 0x0D to 0x3F fails, and so does
        // a paged row outside it.
        const bool paged = r.address >= 0x0D && r.address <= 0x3F;
        EXPECT_EQ(r.page != Page::Common, paged);
        if (!paged) {
            // Compares addresses, not contents. find_register() has to return a pointer into the
            // very table register_table() exposes, so a second copy of a common row would fail
            // even with equal values.
            EXPECT_EQ(sx1276::find_register(true, r.address), &r);
            EXPECT_EQ(sx1276::find_register(false, r.address), &r);
        }
    }
}

// Bits a write does not store (2.4, 2.5, 2.6): triggers that read 0, bits the chip owns,
// write-1-to-clear flags.
struct BitsRow {
    bool lora_page;
    std::uint8_t address;
    const char* what;
    // Mask of the bits a write stores. Bits in neither this mask nor the triggers belong to the
    // chip, and a write leaves them alone.
    std::uint8_t writable;
    // For a read-write register, the bits that start an action; for a clear-on-one register, the
    // flags that writing a 1 clears.
    std::uint8_t triggers;
    Access access;
};
// In the plain read-write rows the two masks share no bit. RegRxConfig has 0x9F + 0x60 = 0xFF, so
// every bit is accounted for. RegImageCal has 0x97 + 0x40 = 0xD7, which leaves 0x28: bit 5 for
// ImageCalRunning and bit 3 for TempChange, the two the chip owns. In RegIrqFlags1 the mask 0x0B
// is bits 3, 1 and 0, the three flags its text names.
const BitsRow kDatasheetBits[] = {
    {false, 0x0D, "RegRxConfig: RestartRxWithoutPllLock/WithPllLock are triggers", 0x9F, 0x60,
     Access::ReadWrite},
    {false, 0x1A, "RegAfcFei: AgcStart and AfcClear are triggers", 0xED, 0x12, Access::ReadWrite},
    {false, 0x36, "RegSeqConfig1: SequencerStart/Stop are triggers", 0x3F, 0xC0, Access::ReadWrite},
    {false, 0x3B, "RegImageCal: ImageCalStart trigger; ImageCalRunning, TempChange the chip's",
     0x97, 0x40, Access::ReadWrite},
    {false, 0x3E, "RegIrqFlags1: Rssi, PreambleDetect, SyncAddressMatch clear on 1", 0x00, 0x0B,
     Access::ClearOnOne},
    {false, 0x3F, "RegIrqFlags2: FifoOverrun and LowBat clear on 1", 0x00, 0x11,
     Access::ClearOnOne},
    {true, 0x12, "RegIrqFlags: every flag clears on 1", 0x00, 0xFF, Access::ClearOnOne},
    {true, 0x11, "RegIrqFlagsMask: plain", 0xFF, 0x00, Access::ReadWrite},
    {false, 0x01, "RegOpMode: every field written (page bit only in sleep)", 0xFF, 0x00,
     Access::ReadWrite},
};

TEST(RegisterTable, TriggersAndChipOwnedBitsAreNotStored_2_4_2_5) {
    for (const BitsRow& row : kDatasheetBits) {
        SCOPED_TRACE(row.what);
        const RegisterInfo* r = sx1276::find_register(row.lora_page, row.address);
        ASSERT_NE(r, nullptr);
        // The masks must match exactly; a bit too many in writable would let a write store
        // something the chip should own.
        EXPECT_EQ(r->writable, row.writable);
        EXPECT_EQ(r->triggers, row.triggers);
        EXPECT_EQ(r->access, row.access);
    }
}

// The model over SPI against its own table: after reset every register reads its reset
// value; a plain read-write register stores exactly its writable bits; a read-only one
// keeps its value and the write is warned.
TEST(RegisterTable, SpiAccessFollowsTheTableForEveryPlainRegister_2_2_2_6) {
    Rig r;
    r.boot();
    // The FSK page goes first because the rig is on it after boot; the LoRa pass then has to
    // switch pages itself.
    for (const bool lora : {false, true}) {
        if (lora) {
            // Sleep is entered while still on the FSK page, and only then is the LoRa bit set,
            // because the page bit can change only in sleep. A single write of 0x88 from another
            // mode would leave the page as it was.
            r.wr(reg::OpMode, 0x08);
            r.wr(reg::OpMode, 0x88);  // LoRa page, in sleep (no receiver runs)
        }
        for (const RegisterInfo& row : sx1276::register_table()) {
            // Skips the other page's rows, which cannot be reached now, and in the LoRa pass the
            // common rows, which the FSK pass has done. RegFifo is left out because its accesses
            // move through a buffer, and RegOpMode because writing 0xFF and 0x00 to it would
            // change the mode and the page under the loop.
            if (row.page == (lora ? Page::Fsk : Page::LoRa) || (lora && row.page == Page::Common) ||
                row.address == sx1276::RegFifo || row.address == sx1276::RegOpMode) {
                continue;
            }
            SCOPED_TRACE(std::string(row.name));
            // Read-only registers are held to their reset value even when they have an effect;
            // they get no further than this check, because the next test skips every row with an
            // effect.
            if (row.effect == sx1276::Effect::None || row.access == Access::ReadOnly) {
                EXPECT_EQ(r.rd(row.address), row.reset);
            }
            if (row.effect != sx1276::Effect::None) {
                continue;  // live status and triggers: their own tests
            }
            // Warnings accumulate over the whole loop, so each row compares against the count
            // taken just before its own writes.
            const auto warnings = r.chip.warnings().size();
            r.wr(row.address, 0xFF);
            const std::uint8_t after_ones = r.rd(row.address);
            r.wr(row.address, 0x00);
            const std::uint8_t after_zeros = r.rd(row.address);
            if (row.access == Access::ReadOnly) {
                EXPECT_EQ(after_ones, row.reset);
                EXPECT_EQ(after_zeros, row.reset);
                // One warning for each of the two refused writes; a model that warned only the
                // first time would fail.
                EXPECT_EQ(r.chip.warnings().size(), warnings + 2);
            } else {
                // Ones must reach the writable bits and leave the rest at reset; zeros must clear
                // the writable bits and nothing else. With writable 0x0F and reset 0x84, the reads
                // would be 0x8F and then 0x80.
                EXPECT_EQ(after_ones, static_cast<std::uint8_t>(row.writable | row.reset));
                EXPECT_EQ(after_zeros, static_cast<std::uint8_t>(row.reset & ~row.writable));
                EXPECT_EQ(r.chip.warnings().size(), warnings);
            }
            // Puts the reset value back so that the all-zero setting does not affect the rows that
            // follow. For a read-only row this is a third refused write, but the next row takes a
            // new warning count first.
            r.wr(row.address, row.reset);
        }
    }
}

// Reserved addresses hold what is written (2.2: keep their reset values) and are named by
// address in warnings.
TEST(RegisterTable, ReservedAddressesHaveNoRow_2_2) {
    // The page matters for gaps too: 0x27 is reserved on the LoRa page but is RegSyncConfig on the
    // FSK page.
    EXPECT_EQ(sx1276::find_register(true, 0x27), nullptr);
    EXPECT_EQ(sx1276::find_register(false, 0x43), nullptr);
    // The label has three forms: the bare address where there is no row, the page with the address
    // for a paged register, and the address alone for a common one.
    EXPECT_EQ(sx1276::register_label(true, 0x27), "register 0x27");
    EXPECT_EQ(sx1276::register_label(true, 0x13), "RegRxNbBytes (LoRa page 0x13)");
    EXPECT_EQ(sx1276::register_label(false, 0x11), "RegRssiValue (FSK page 0x11)");
    EXPECT_EQ(sx1276::register_label(false, 0x42), "RegVersion (0x42)");
    Rig r;
    r.boot();
    // Having no row does not make an address read-only: the byte must come back as written.
    r.wr(0x43, 0xA5);
    EXPECT_EQ(r.rd(0x43), 0xA5);
}

// ---- DIO mapping (5.1, 5.2, 5.3) ----

// One datasheet row: mapping value, then DIO5..DIO0 as the datasheet prints them, each
// cell "Signal", "Rx: Signal", "Rx: A / Tx: B" or "-".
struct DioRow {
    DioModem modem;
    int mapping;
    const char* cells[6];  // DIO5 .. DIO0
};

// "TempChange/LowBat" is the name of one signal, and its slash does not separate Rx from Tx. A
// cell without a prefix means the same signal in every mode, while "Rx: Timeout" means nothing is
// driven in Tx or in the other modes.
const DioRow kDatasheetDio[] = {
    // 5.1 LoRa, every operating mode.
    {DioModem::LoRa,
     0,
     {"ModeReady", "CadDetected", "CadDone", "FhssChangeChannel", "RxTimeout", "RxDone"}},
    {DioModem::LoRa,
     1,
     {"ClkOut", "PllLock", "ValidHeader", "FhssChangeChannel", "FhssChangeChannel", "TxDone"}},
    {DioModem::LoRa,
     2,
     {"ClkOut", "PllLock", "PayloadCrcError", "FhssChangeChannel", "CadDetected", "CadDone"}},
    {DioModem::LoRa, 3, {"-", "-", "-", "-", "-", "-"}},
    // 5.2 FSK/OOK packet mode.
    {DioModem::FskPacket,
     0,
     {"ClkOut", "TempChange/LowBat", "FifoEmpty", "FifoFull", "FifoLevel",
      "Rx: PayloadReady / Tx: PacketSent"}},
    {DioModem::FskPacket,
     1,
     {"PllLock", "PllLock", "TxReady", "Rx: RxReady", "FifoEmpty", "Rx: CrcOk"}},
    {DioModem::FskPacket, 2, {"Data", "Rx: Timeout", "FifoEmpty", "Rx: Timeout", "FifoFull", "-"}},
    {DioModem::FskPacket,
     3,
     {"ModeReady", "Rx: RssiPreambleDetect", "TxReady", "Rx: SyncAddress", "-",
      "TempChange/LowBat"}},
    // 5.3 FSK/OOK continuous mode (DIO1 DCLK, DIO2 DATA).
    {DioModem::FskContinuous,
     0,
     {"ClkOut", "TempChange/LowBat", "Timeout", "Data", "Dclk", "Rx: SyncAddress / Tx: TxReady"}},
    {DioModem::FskContinuous,
     1,
     {"PllLock", "PllLock", "RssiPreambleDetect", "Data", "Dclk", "Rx: RssiPreambleDetect"}},
    {DioModem::FskContinuous,
     2,
     {"RssiPreambleDetect", "Timeout", "-", "Data", "Dclk", "Rx: RxReady / Tx: TxReady"}},
    {DioModem::FskContinuous,
     3,
     {"ModeReady", "ModeReady", "TempChange/LowBat", "Data", "Dclk", "-"}},
};

// The cell as the datasheet would print it.
std::string printed(const DioCell& c) {
    const std::string other(sx1276::to_string(c.other));
    const std::string rx(sx1276::to_string(c.rx));
    const std::string tx(sx1276::to_string(c.tx));
    // Also covers the empty cell: when all three are None, the text of None has to be the "-" of
    // the table.
    if (c.other == c.rx && c.rx == c.tx) {
        return other;
    }
    if (c.other == DioSignal::None && c.tx == DioSignal::None) {
        return "Rx: " + rx;
    }
    // Reached only when Tx has a signal, since the Rx-only case has returned above.
    if (c.other == DioSignal::None) {
        return "Rx: " + rx + " / Tx: " + tx;
    }
    // No expected cell has this form. It is there so that a model cell with a combination the
    // tables do not contain fails with all three signals in the message.
    return other + " (Rx: " + rx + ", Tx: " + tx + ")";
}

TEST(DioTable, EveryCellIsTheDatasheets_5_1_5_2_5_3) {
    for (const DioRow& row : kDatasheetDio) {
        for (int pin = 0; pin < 6; ++pin) {
            SCOPED_TRACE("modem " + std::to_string(int(row.modem)) + ", mapping " +
                         std::to_string(row.mapping) + ", DIO" + std::to_string(pin));
            // The cells run from DIO5 down to DIO0, so pin n is at index 5 - n: for LoRa mapping
            // 0, pin 0 reads cells[5], "RxDone".
            EXPECT_EQ(printed(sx1276::dio_cell(row.modem, pin, row.mapping)), row.cells[5 - pin]);
        }
    }
}

// The model drives its pins from the table: after a CAD on an empty channel (CadDone, no
// CadDetected) every LoRa pin whose mapping selects CadDone is high and every pin mapped to
// another interrupt flag is low.
TEST(DioTable, LoRaPinsFollowTheTableAfterACad_5_1_4_6) {
    // Mapping 3 is left out: its LoRa cells are all "-", so there is no signal to follow.
    for (int mapping = 0; mapping < 3; ++mapping) {
        SCOPED_TRACE("mapping " + std::to_string(mapping));
        Rig r(true);
        r.boot();
        r.to_lora_standby();
        const std::uint8_t m = static_cast<std::uint8_t>(mapping);
        // Gives all six pins the same mapping. Each pin has a two-bit field, DIO0 in the top bits
        // of the first register and DIO4 in the top bits of the second, so mapping 2 writes 0xAA
        // here and 0xA0 below.
        r.wr(reg::DioMapping1, static_cast<std::uint8_t>(m << 6 | m << 4 | m << 2 | m));
        r.wr(reg::DioMapping2, static_cast<std::uint8_t>(m << 6 | m << 4));
        r.wr(reg::OpMode, 0x8F);  // CAD
        r.run_for(50 * kNsPerMs);
        // The pin checks below assume that exactly one flag is set. Any other flag, CadDetected
        // included, could raise a pin that they expect low, so the test stops here if the flags
        // differ.
        ASSERT_EQ(r.rd(reg::IrqFlags), 0x04) << "CadDone alone";
        for (int pin = 0; pin < 6; ++pin) {
            const DioSignal s =
                sx1276::dio_signal(DioModem::LoRa, sx1276::DioMode::Other, pin, mapping);
            // CadDone is on DIO3 in mapping 0 and on DIO0 in mapping 2. Mapping 1 does not offer
            // it, so that pass only checks for pins that must stay low.
            if (s == DioSignal::CadDone) {
                EXPECT_TRUE(r.chip.dio(pin)) << "DIO" << pin;
            } else if (s != DioSignal::ModeReady) {
                // ModeReady is left unchecked because it reports the state of the chip and not a
                // flag from the CAD. ClkOut and PllLock are not exempt, so pins mapped to them
                // must be low too.
                EXPECT_FALSE(r.chip.dio(pin)) << "DIO" << pin << " " << sx1276::to_string(s);
            }
        }
    }
}

}  // namespace
}  // namespace sim::test
