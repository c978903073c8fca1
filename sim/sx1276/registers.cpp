// The register table. Reset values are the datasheet's power-on ("Reset") column; where
// the datasheet's tables disagree or are silent the row says which value was taken.
#include "sim/sx1276/registers.h"

#include <array>
#include <cstdio>

namespace sim::sx1276 {

namespace {

// Describes every simulated register once, as a row of constants, and lets the rest of the chip
// model find a row by address and current page. Two address indexes, one per page setting, are
// built from the rows by the compiler, and a compile-time check then proves that rows and indexes
// agree. At run time find_register goes through those indexes and register_label turns its result
// into text for messages. RegisterFile::load_reset_values walks the rows directly to fill the
// register storage. The table itself is constant, so a register's changing value lives only in
// RegisterFile.
constexpr Access RW = Access::ReadWrite;
// Read-only rows have 0x00 in both the writable and the triggers column. Their reset value still
// counts, since load_reset_values stores it without looking at access: RegVersion gets its 0x12
// that way.
constexpr Access RO = Access::ReadOnly;
// Clear-on-one rows have a writable mask of 0x00 and list the clearable bits under triggers.
// RegIrqFlags2 has 0x11 there, which is bit 4 (FifoOverrun) and bit 0 (LowBat); the other six bits
// are status that a write does not clear.
constexpr Access RC = Access::ClearOnOne;
// A common row is entered in both views, so it is found whichever page is selected, but its value
// is stored once, in the FSK array. That is why the mode sequencer reads RegOpMode through
// regs.fsk() in LoRa mode too.
constexpr Page C = Page::Common;
// In a paged row the writable and triggers masks must not share a bit. RegRxConfig splits the byte
// completely, 0x9F and 0x60. RegImageCal has 0x97 and 0x40, which together make 0xD7 and leave
// 0x28, bits 5 and 3, to the chip.
constexpr Page F = Page::Fsk;
// Some names occur on both the FSK and the LoRa page, RegPayloadLength and RegRssiValue among
// them. A name alone therefore does not identify a row; the page has to go with it.
constexpr Page L = Page::LoRa;

// clang-format off
constexpr RegisterInfo kTable[] = {
    // page addr  name                      reset writable triggers access effect
    {C, RegFifo,            "RegFifo",            0x00, 0xFF, 0x00, RW, Effect::Fifo},
    // RegOpMode: 0x09 (FSK/OOK page, low-frequency bank, standby) rather than the summary
    // table's 0x01, which contradicts LowFrequencyModeOn's documented reset of 1.
    {C, RegOpMode,          "RegOpMode",          0x09, 0xFF, 0x00, RW, Effect::OpMode},
    {C, RegBitrateMsb,      "RegBitrateMsb",      0x1A, 0xFF, 0x00, RW, Effect::None},
    {C, RegBitrateLsb,      "RegBitrateLsb",      0x0B, 0xFF, 0x00, RW, Effect::None},
    {C, RegFdevMsb,         "RegFdevMsb",         0x00, 0xFF, 0x00, RW, Effect::None},
    {C, RegFdevLsb,         "RegFdevLsb",         0x52, 0xFF, 0x00, RW, Effect::None},
    {C, RegFrfMsb,          "RegFrfMsb",          0x6C, 0xFF, 0x00, RW, Effect::None},
    {C, RegFrfMid,          "RegFrfMid",          0x80, 0xFF, 0x00, RW, Effect::None},
    {C, RegFrfLsb,          "RegFrfLsb",          0x00, 0xFF, 0x00, RW, Effect::None},
    {C, RegPaConfig,        "RegPaConfig",        0x4F, 0xFF, 0x00, RW, Effect::None},
    {C, RegPaRamp,          "RegPaRamp",          0x09, 0xFF, 0x00, RW, Effect::None},
    {C, RegOcp,             "RegOcp",             0x2B, 0xFF, 0x00, RW, Effect::None},
    {C, RegLna,             "RegLna",             0x20, 0xFF, 0x00, RW, Effect::None},

    {F, RegRxConfig,        "RegRxConfig",        0x08, 0x9F, 0x60, RW, Effect::RxRestart},
    {F, RegRssiConfig,      "RegRssiConfig",      0x02, 0xFF, 0x00, RW, Effect::None},
    {F, RegRssiCollision,   "RegRssiCollision",   0x0A, 0xFF, 0x00, RW, Effect::None},
    {F, RegRssiThresh,      "RegRssiThresh",      0xFF, 0xFF, 0x00, RW, Effect::None},
    // Reads -127.5 dBm until the receiver has measured something.
    {F, RegRssiValueFsk,    "RegRssiValue",       0xFF, 0x00, 0x00, RO, Effect::RssiSample},
    {F, RegRxBw,            "RegRxBw",            0x15, 0xFF, 0x00, RW, Effect::None},
    {F, RegAfcBw,           "RegAfcBw",           0x0B, 0xFF, 0x00, RW, Effect::None},
    {F, RegOokPeak,         "RegOokPeak",         0x28, 0xFF, 0x00, RW, Effect::None},
    {F, RegOokFix,          "RegOokFix",          0x0C, 0xFF, 0x00, RW, Effect::None},
    {F, RegOokAvg,          "RegOokAvg",          0x12, 0xFF, 0x00, RW, Effect::None},
    {F, RegRes17,           "RegRes17",           0x47, 0xFF, 0x00, RW, Effect::None},
    {F, RegRes18,           "RegRes18",           0x32, 0xFF, 0x00, RW, Effect::None},
    {F, RegRes19,           "RegRes19",           0x3E, 0xFF, 0x00, RW, Effect::None},
    // AgcStart (bit 4) and AfcClear (bit 1) are triggers; the AGC is not simulated.
    {F, RegAfcFei,          "RegAfcFei",          0x00, 0xED, 0x12, RW, Effect::AfcClear},
    {F, RegAfcMsb,          "RegAfcMsb",          0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegAfcLsb,          "RegAfcLsb",          0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegFeiMsbFsk,       "RegFeiMsb",          0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegFeiLsbFsk,       "RegFeiLsb",          0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegPreambleDetect,  "RegPreambleDetect",  0x40, 0xFF, 0x00, RW, Effect::None},
    {F, RegRxTimeout1,      "RegRxTimeout1",      0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegRxTimeout2,      "RegRxTimeout2",      0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegRxTimeout3,      "RegRxTimeout3",      0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegRxDelay,         "RegRxDelay",         0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegOsc,             "RegOsc",             0x05, 0xFF, 0x00, RW, Effect::None},
    {F, RegPreambleMsbFsk,  "RegPreambleMsb",     0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegPreambleLsbFsk,  "RegPreambleLsb",     0x03, 0xFF, 0x00, RW, Effect::None},
    {F, RegSyncConfig,      "RegSyncConfig",      0x93, 0xFF, 0x00, RW, Effect::None},
    // The sync bytes take the Reset column (0x55), not the recommended default (0x01).
    {F, 0x28,               "RegSyncValue1",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, 0x29,               "RegSyncValue2",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, 0x2A,               "RegSyncValue3",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, 0x2B,               "RegSyncValue4",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, 0x2C,               "RegSyncValue5",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, 0x2D,               "RegSyncValue6",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, 0x2E,               "RegSyncValue7",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, 0x2F,               "RegSyncValue8",      0x55, 0xFF, 0x00, RW, Effect::None},
    {F, RegPacketConfig1,   "RegPacketConfig1",   0x90, 0xFF, 0x00, RW, Effect::None},
    {F, RegPacketConfig2,   "RegPacketConfig2",   0x40, 0xFF, 0x00, RW, Effect::None},
    {F, RegPayloadLengthFsk,"RegPayloadLength",   0x40, 0xFF, 0x00, RW, Effect::None},
    {F, RegNodeAdrs,        "RegNodeAdrs",        0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegBroadcastAdrs,   "RegBroadcastAdrs",   0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegFifoThresh,      "RegFifoThresh",      0x0F, 0xFF, 0x00, RW, Effect::TxStartLevel},
    {F, RegSeqConfig1,      "RegSeqConfig1",      0x00, 0x3F, 0xC0, RW, Effect::SequencerStart},
    {F, RegSeqConfig2,      "RegSeqConfig2",      0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegTimerResol,      "RegTimerResol",      0x00, 0xFF, 0x00, RW, Effect::None},
    {F, RegTimer1Coef,      "RegTimer1Coef",      0xF5, 0xFF, 0x00, RW, Effect::None},
    {F, RegTimer2Coef,      "RegTimer2Coef",      0x20, 0xFF, 0x00, RW, Effect::None},
    // ImageCalStart (bit 6) is a trigger; ImageCalRunning (bit 5) and TempChange (bit 3)
    // belong to the chip.
    {F, RegImageCal,        "RegImageCal",        0x82, 0x97, 0x40, RW, Effect::ImageCal},
    {F, RegTemp,            "RegTemp",            0x00, 0x00, 0x00, RO, Effect::None},
    {F, RegLowBat,          "RegLowBat",          0x02, 0xFF, 0x00, RW, Effect::None},
    // Status registers: ModeReady reads 1 in standby, FifoEmpty with an empty FIFO.
    // Write 1 clears Rssi, PreambleDetect, SyncAddressMatch (1) and FifoOverrun, LowBat (2).
    {F, RegIrqFlags1,       "RegIrqFlags1",       0x80, 0x00, 0x0B, RC, Effect::FskIrqFlags1},
    {F, RegIrqFlags2,       "RegIrqFlags2",       0x40, 0x00, 0x11, RC, Effect::FskIrqFlags2},

    {L, RegFifoAddrPtr,        "RegFifoAddrPtr",        0x00, 0xFF, 0x00, RW, Effect::None},
    {L, RegFifoTxBaseAddr,     "RegFifoTxBaseAddr",     0x80, 0xFF, 0x00, RW, Effect::None},
    {L, RegFifoRxBaseAddr,     "RegFifoRxBaseAddr",     0x00, 0xFF, 0x00, RW, Effect::None},
    {L, RegFifoRxCurrentAddr,  "RegFifoRxCurrentAddr",  0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegIrqFlagsMask,       "RegIrqFlagsMask",       0x00, 0xFF, 0x00, RW, Effect::None},
    {L, RegIrqFlags,           "RegIrqFlags",           0x00, 0x00, 0xFF, RC, Effect::IrqFlags},
    {L, RegRxNbBytes,          "RegRxNbBytes",          0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegRxHeaderCntValueMsb,"RegRxHeaderCntValueMsb",0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegRxHeaderCntValueLsb,"RegRxHeaderCntValueLsb",0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegRxPacketCntValueMsb,"RegRxPacketCntValueMsb",0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegRxPacketCntValueLsb,"RegRxPacketCntValueLsb",0x00, 0x00, 0x00, RO, Effect::None},
    // Modem clear (bit 4) reads 1 while nothing is being received.
    {L, RegModemStat,          "RegModemStat",          0x10, 0x00, 0x00, RO, Effect::ModemStatus},
    {L, RegPktSnrValue,        "RegPktSnrValue",        0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegPktRssiValue,       "RegPktRssiValue",       0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegRssiValueLora,      "RegRssiValue",          0x00, 0x00, 0x00, RO, Effect::RssiSample},
    {L, RegHopChannel,         "RegHopChannel",         0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegModemConfig1,       "RegModemConfig1",       0x72, 0xFF, 0x00, RW, Effect::None},
    {L, RegModemConfig2,       "RegModemConfig2",       0x70, 0xFF, 0x00, RW, Effect::None},
    {L, RegSymbTimeoutLsb,     "RegSymbTimeoutLsb",     0x64, 0xFF, 0x00, RW, Effect::None},
    {L, RegPreambleMsbLora,    "RegPreambleMsb",        0x00, 0xFF, 0x00, RW, Effect::None},
    {L, RegPreambleLsbLora,    "RegPreambleLsb",        0x08, 0xFF, 0x00, RW, Effect::None},
    {L, RegPayloadLengthLora,  "RegPayloadLength",      0x01, 0xFF, 0x00, RW, Effect::None},
    {L, RegMaxPayloadLength,   "RegMaxPayloadLength",   0xFF, 0xFF, 0x00, RW, Effect::None},
    {L, RegHopPeriod,          "RegHopPeriod",          0x00, 0xFF, 0x00, RW, Effect::None},
    {L, RegFifoRxByteAddr,     "RegFifoRxByteAddr",     0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegModemConfig3,       "RegModemConfig3",       0x04, 0xFF, 0x00, RW, Effect::None},
    {L, RegFeiMsbLora,         "RegFeiMsb",             0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegFeiMidLora,         "RegFeiMid",             0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegFeiLsbLora,         "RegFeiLsb",             0x00, 0x00, 0x00, RO, Effect::None},
    {L, RegRssiWideband,       "RegRssiWideband",       0x00, 0x00, 0x00, RO, Effect::RandomBits},
    // The datasheet's tables are silent on these three: the values a real chip reads after
    // reset as far as known (IF frequency 2, high-bandwidth optimise 1, normal IQ).
    {L, RegIfFreq2,            "RegIfFreq2",            0x20, 0xFF, 0x00, RW, Effect::None},
    {L, RegDetectOptimize,     "RegDetectOptimize",     0xC3, 0xFF, 0x00, RW, Effect::None},
    {L, RegInvertIQ,           "RegInvertIQ",           0x27, 0xFF, 0x00, RW, Effect::None},
    {L, RegHighBwOptimize1,    "RegHighBwOptimize1",    0x03, 0xFF, 0x00, RW, Effect::None},
    {L, RegDetectionThreshold, "RegDetectionThreshold", 0x0A, 0xFF, 0x00, RW, Effect::None},
    {L, RegSyncWord,           "RegSyncWord",           0x12, 0xFF, 0x00, RW, Effect::None},
    {L, RegInvertIQ2,          "RegInvertIQ2",          0x1D, 0xFF, 0x00, RW, Effect::None},

    {C, RegDioMapping1,     "RegDioMapping1",     0x00, 0xFF, 0x00, RW, Effect::None},
    {C, RegDioMapping2,     "RegDioMapping2",     0x00, 0xFF, 0x00, RW, Effect::None},
    {C, RegVersion,         "RegVersion",         0x12, 0x00, 0x00, RO, Effect::None},
    {C, RegPllHop,          "RegPllHop",          0x2D, 0xFF, 0x00, RW, Effect::None},
    {C, RegTcxo,            "RegTcxo",            0x09, 0xFF, 0x00, RW, Effect::None},
    {C, RegPaDac,           "RegPaDac",           0x84, 0xFF, 0x00, RW, Effect::None},
    {C, RegFormerTemp,      "RegFormerTemp",      0x00, 0x00, 0x00, RO, Effect::None},
    {C, RegBitRateFrac,     "RegBitRateFrac",     0x00, 0xFF, 0x00, RW, Effect::None},
    {C, RegAgcRef,          "RegAgcRef",          0x13, 0xFF, 0x00, RW, Effect::None},
    {C, RegAgcThresh1,      "RegAgcThresh1",      0x0E, 0xFF, 0x00, RW, Effect::None},
    {C, RegAgcThresh2,      "RegAgcThresh2",      0x5B, 0xFF, 0x00, RW, Effect::None},
    {C, RegAgcThresh3,      "RegAgcThresh3",      0xDB, 0xFF, 0x00, RW, Effect::None},
    {C, RegPll,             "RegPll",             0xD0, 0xFF, 0x00, RW, Effect::None},
};
// clang-format on

// Row index by address, per view (0: FSK page in view, 1: LoRa page in view); -1 = none.
struct Index {
    // The braces set each entry to 0, which is a valid row number (RegFifo), so an Index means
    // nothing until make_index has filled it. The 128 entries cover the seven-bit addresses 0x00
    // to 0x7F.
    std::array<std::array<short, 128>, 2> row{};
};

// Fills both views in one pass over the table. Row order has no influence as long as no address is
// repeated within a view; a repeated one would replace the earlier entry without notice, which is
// what table_is_consistent looks for by counting.
constexpr Index make_index() {
    Index ix{};
    for (auto& view : ix.row) {
        // Has to come before the rows are entered: addresses that no row claims keep -1, and
        // find_register turns that into a null pointer.
        view.fill(-1);
    }
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        const RegisterInfo& r = kTable[i];
        // Both tests exclude the opposite page instead of asking for their own, so a common row
        // passes both. RegOpMode, the second row, puts 1 into both views, while an FSK row reaches
        // only view 0.
        if (r.page != Page::LoRa) {
            ix.row[0][r.address] = static_cast<short>(i);
        }
        if (r.page != Page::Fsk) {
            ix.row[1][r.address] = static_cast<short>(i);
        }
    }
    return ix;
}
// Being constexpr, the index exists before any run-time initialisation, so lookups work even from
// the constructors of static objects. It also means that a row address beyond 0x7F fails to
// compile here, as an out-of-range array access.
constexpr Index kIndex = make_index();

// Every row sits where its page says, and no address is named twice in one view.
constexpr bool table_is_consistent() {
    for (const RegisterInfo& r : kTable) {
        // Common and paged must be opposites, so equal answers mean a misplaced row. RegSyncValue1
        // at 0x28 is an FSK row and needs is_paged(0x28) to be true; marked as common, it would
        // give true == true and be rejected.
        if ((r.page == Page::Common) == is_paged(r.address) || r.address > 0x7F) {
            return false;
        }
    }
    // Counts the occupied entries of both views, to be compared with the number the rows should
    // have produced.
    std::size_t rows = 0;
    for (const auto& view : kIndex.row) {
        for (short i : view) {
            rows += i >= 0 ? 1 : 0;
        }
    }
    // A common row should occupy two entries and a paged row one. If two FSK rows both named 0x28,
    // they would add 2 here but share one entry above, so the totals would differ by one and the
    // build would stop.
    std::size_t expected = 0;
    for (const RegisterInfo& r : kTable) {
        expected += r.page == Page::Common ? 2 : 1;
    }
    return rows == expected;
}
static_assert(table_is_consistent(), "register table: a row on the wrong page or named twice");

}  // namespace

// The span refers to constant storage that lasts as long as the program, so callers may keep it.
// Rows come in table order, not address order: common registers stand at both ends.
std::span<const RegisterInfo> register_table() {
    return kTable;
}

// Returns a pointer into the constant table, which the caller must not free, or null when the
// selected page has no register at that address. Callers have to test for null, as register_label
// does.
const RegisterInfo* find_register(bool lora_page, std::uint8_t address) {
    // The mask drops bit 7 and so keeps the index below 128: 0xA8 finds the same row as 0x28.
    const short i = kIndex.row[lora_page ? 1 : 0][address & 0x7F];
    return i < 0 ? nullptr : &kTable[i];
}

// Accepts unknown addresses too, so a message can name whatever was accessed. With the FSK page
// selected, 0x28 gives "RegSyncValue1 (FSK page 0x28)".
std::string register_label(bool lora_page, std::uint8_t address) {
    char buf[64];
    const RegisterInfo* r = find_register(lora_page, address);
    if (r == nullptr) {
        std::snprintf(buf, sizeof buf, "register 0x%02X", address);
    } else if (r->page == Page::Common) {
        // The name is passed with its length, so it need not end in a zero byte. The page is left
        // out because a common register is the same on both.
        std::snprintf(buf, sizeof buf, "%.*s (0x%02X)", int(r->name.size()), r->name.data(),
                      address);
    } else {
        // The page is printed because the same address can be a different register on the other
        // page. The longest names in the table fit the 64-byte buffer with this suffix.
        std::snprintf(buf, sizeof buf, "%.*s (%s page 0x%02X)", int(r->name.size()), r->name.data(),
                      r->page == Page::LoRa ? "LoRa" : "FSK", address);
    }
    return buf;
}

// Overwrites both pages completely, so nothing written earlier survives. Only stored values
// change; no register effect runs from here.
void RegisterFile::load_reset_values() {
    // Clearing comes first because the loop touches only addresses that have a row. The rest stay
    // 0, including the common addresses in the LoRa array, whose values are kept in the FSK one.
    std::fill(std::begin(fsk_), std::end(fsk_), 0);
    std::fill(std::begin(lora_), std::end(lora_), 0);
    for (const RegisterInfo& r : kTable) {
        (r.page == Page::LoRa ? lora_ : fsk_)[r.address] = r.reset;
    }
}

}  // namespace sim::sx1276
