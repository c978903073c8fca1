// The SX1276 register map as data: one row per named register (page, address, name, reset
// value, which bits a write stores, which bits act as triggers or clear flags, read-only,
// and the side effect the model attaches to it). The chip model loads its reset values,
// judges writes and names registers from this table, and its tests hold the same table
// against the datasheet row by row.
//
// Paging (datasheet): 0x00..0x0C and 0x40..0x7F are common to both pages; 0x0D..0x3F hold
// either the FSK/OOK page or the LoRa page, chosen by RegOpMode.LongRangeMode. Addresses
// without a row are reserved or test registers: they hold what is written and reset to 0.
//
// Odd access semantics, stated once: a ReadOnly register belongs to the chip (a write is a
// datasheet-rule breach and changes nothing); a ClearOnOne register holds flags that a 1
// written to a `clears` bit clears and a 0 leaves alone; `triggers` bits start something
// when written as 1 and always read 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sim::sx1276 {

enum class Page : std::uint8_t { Common, Fsk, LoRa };

enum class Access : std::uint8_t { ReadWrite, ReadOnly, ClearOnOne };

// What the chip does beyond storing the written bits or returning the stored value.
enum class Effect : std::uint8_t {
    None,
    Fifo,            // read takes the next data byte, write adds one (both modems)
    OpMode,          // a write changes the page (in sleep only) and the operating mode
    IrqFlags,        // LoRa flags: raised by the modem, drive the DIO pins
    ModemStatus,     // read: the LoRa modem's live status
    RssiSample,      // read in a receive mode: the signal strength now
    RandomBits,      // read in LoRa receive: a fresh random LSB (wideband RSSI)
    RxRestart,       // FSK receiver restart triggers
    ImageCal,        // write: calibration start (standby only); read: running bit
    SequencerStart,  // FSK top-level sequencer start/stop triggers
    TxStartLevel,    // FSK FIFO threshold: re-judges the transmit start condition
    FskIrqFlags1,    // read: mode and receiver status; write: clears latched flags
    FskIrqFlags2,    // read: FIFO and packet status; write: FifoOverrun clears the FIFO
    AfcClear,        // FSK RegAfcFei: the AfcClear trigger clears the AFC value
};

struct RegisterInfo {
    Page page;
    std::uint8_t address;
    std::string_view name;
    std::uint8_t reset;     // power-on / reset value (the chip's version for RegVersion)
    std::uint8_t writable;  // bits a write stores
    std::uint8_t triggers;  // bits a write acts on without storing (ClearOnOne: the flags)
    Access access;
    Effect effect;
};

// ---- Addresses (datasheet names). Common registers.
constexpr std::uint8_t RegFifo = 0x00;
constexpr std::uint8_t RegOpMode = 0x01;
constexpr std::uint8_t RegBitrateMsb = 0x02;  // 0x02..0x05: FSK settings, unused by LoRa
constexpr std::uint8_t RegBitrateLsb = 0x03;
constexpr std::uint8_t RegFdevMsb = 0x04;
constexpr std::uint8_t RegFdevLsb = 0x05;
constexpr std::uint8_t RegFrfMsb = 0x06;
constexpr std::uint8_t RegFrfMid = 0x07;
constexpr std::uint8_t RegFrfLsb = 0x08;
constexpr std::uint8_t RegPaConfig = 0x09;
constexpr std::uint8_t RegPaRamp = 0x0A;
constexpr std::uint8_t RegOcp = 0x0B;
constexpr std::uint8_t RegLna = 0x0C;
constexpr std::uint8_t RegDioMapping1 = 0x40;
constexpr std::uint8_t RegDioMapping2 = 0x41;
constexpr std::uint8_t RegVersion = 0x42;
constexpr std::uint8_t RegPllHop = 0x44;
constexpr std::uint8_t RegTcxo = 0x4B;
constexpr std::uint8_t RegPaDac = 0x4D;
constexpr std::uint8_t RegFormerTemp = 0x5B;
constexpr std::uint8_t RegBitRateFrac = 0x5D;
constexpr std::uint8_t RegAgcRef = 0x61;
constexpr std::uint8_t RegAgcThresh1 = 0x62;
constexpr std::uint8_t RegAgcThresh2 = 0x63;
constexpr std::uint8_t RegAgcThresh3 = 0x64;
constexpr std::uint8_t RegPll = 0x70;

// FSK/OOK page.
constexpr std::uint8_t RegRxConfig = 0x0D;
constexpr std::uint8_t RegRssiConfig = 0x0E;
constexpr std::uint8_t RegRssiCollision = 0x0F;
constexpr std::uint8_t RegRssiThresh = 0x10;
constexpr std::uint8_t RegRssiValueFsk = 0x11;
constexpr std::uint8_t RegRxBw = 0x12;
constexpr std::uint8_t RegAfcBw = 0x13;
constexpr std::uint8_t RegOokPeak = 0x14;
constexpr std::uint8_t RegOokFix = 0x15;
constexpr std::uint8_t RegOokAvg = 0x16;
constexpr std::uint8_t RegRes17 = 0x17;
constexpr std::uint8_t RegRes18 = 0x18;
constexpr std::uint8_t RegRes19 = 0x19;
constexpr std::uint8_t RegAfcFei = 0x1A;
constexpr std::uint8_t RegAfcMsb = 0x1B;
constexpr std::uint8_t RegAfcLsb = 0x1C;
constexpr std::uint8_t RegFeiMsbFsk = 0x1D;
constexpr std::uint8_t RegFeiLsbFsk = 0x1E;
constexpr std::uint8_t RegPreambleDetect = 0x1F;
constexpr std::uint8_t RegRxTimeout1 = 0x20;
constexpr std::uint8_t RegRxTimeout2 = 0x21;
constexpr std::uint8_t RegRxTimeout3 = 0x22;
constexpr std::uint8_t RegRxDelay = 0x23;
constexpr std::uint8_t RegOsc = 0x24;
constexpr std::uint8_t RegPreambleMsbFsk = 0x25;
constexpr std::uint8_t RegPreambleLsbFsk = 0x26;
constexpr std::uint8_t RegSyncConfig = 0x27;
constexpr std::uint8_t RegSyncValue1 = 0x28;  // ..RegSyncValue8 at 0x2F
constexpr std::uint8_t RegPacketConfig1 = 0x30;
constexpr std::uint8_t RegPacketConfig2 = 0x31;
constexpr std::uint8_t RegPayloadLengthFsk = 0x32;
constexpr std::uint8_t RegNodeAdrs = 0x33;
constexpr std::uint8_t RegBroadcastAdrs = 0x34;
constexpr std::uint8_t RegFifoThresh = 0x35;
constexpr std::uint8_t RegSeqConfig1 = 0x36;
constexpr std::uint8_t RegSeqConfig2 = 0x37;
constexpr std::uint8_t RegTimerResol = 0x38;
constexpr std::uint8_t RegTimer1Coef = 0x39;
constexpr std::uint8_t RegTimer2Coef = 0x3A;
constexpr std::uint8_t RegImageCal = 0x3B;
constexpr std::uint8_t RegTemp = 0x3C;
constexpr std::uint8_t RegLowBat = 0x3D;
constexpr std::uint8_t RegIrqFlags1 = 0x3E;
constexpr std::uint8_t RegIrqFlags2 = 0x3F;

// LoRa page.
constexpr std::uint8_t RegFifoAddrPtr = 0x0D;
constexpr std::uint8_t RegFifoTxBaseAddr = 0x0E;
constexpr std::uint8_t RegFifoRxBaseAddr = 0x0F;
constexpr std::uint8_t RegFifoRxCurrentAddr = 0x10;
constexpr std::uint8_t RegIrqFlagsMask = 0x11;
constexpr std::uint8_t RegIrqFlags = 0x12;
constexpr std::uint8_t RegRxNbBytes = 0x13;
constexpr std::uint8_t RegRxHeaderCntValueMsb = 0x14;
constexpr std::uint8_t RegRxHeaderCntValueLsb = 0x15;
constexpr std::uint8_t RegRxPacketCntValueMsb = 0x16;
constexpr std::uint8_t RegRxPacketCntValueLsb = 0x17;
constexpr std::uint8_t RegModemStat = 0x18;
constexpr std::uint8_t RegPktSnrValue = 0x19;
constexpr std::uint8_t RegPktRssiValue = 0x1A;
constexpr std::uint8_t RegRssiValueLora = 0x1B;
constexpr std::uint8_t RegHopChannel = 0x1C;
constexpr std::uint8_t RegModemConfig1 = 0x1D;
constexpr std::uint8_t RegModemConfig2 = 0x1E;
constexpr std::uint8_t RegSymbTimeoutLsb = 0x1F;
constexpr std::uint8_t RegPreambleMsbLora = 0x20;
constexpr std::uint8_t RegPreambleLsbLora = 0x21;
constexpr std::uint8_t RegPayloadLengthLora = 0x22;
constexpr std::uint8_t RegMaxPayloadLength = 0x23;
constexpr std::uint8_t RegHopPeriod = 0x24;
constexpr std::uint8_t RegFifoRxByteAddr = 0x25;
constexpr std::uint8_t RegModemConfig3 = 0x26;
constexpr std::uint8_t RegFeiMsbLora = 0x28;
constexpr std::uint8_t RegFeiMidLora = 0x29;
constexpr std::uint8_t RegFeiLsbLora = 0x2A;
constexpr std::uint8_t RegRssiWideband = 0x2C;
constexpr std::uint8_t RegIfFreq2 = 0x2F;
constexpr std::uint8_t RegDetectOptimize = 0x31;
constexpr std::uint8_t RegInvertIQ = 0x33;
constexpr std::uint8_t RegHighBwOptimize1 = 0x36;
constexpr std::uint8_t RegDetectionThreshold = 0x37;
constexpr std::uint8_t RegSyncWord = 0x39;
constexpr std::uint8_t RegInvertIQ2 = 0x3B;

// First and last address of the paged window.
constexpr std::uint8_t kPagedFirst = 0x0D;
constexpr std::uint8_t kPagedLast = 0x3F;
constexpr bool is_paged(std::uint8_t address) {
    return address >= kPagedFirst && address <= kPagedLast;
}

// ---- Fields used by more than one unit of the model.
// RegOpMode.
constexpr std::uint8_t OpModeLongRange = 0x80;
constexpr std::uint8_t OpModeAccessSharedReg = 0x40;  // LoRa page only
constexpr std::uint8_t OpModeModulationMask = 0x60;   // FSK page only
constexpr std::uint8_t OpModeOok = 0x20;
constexpr std::uint8_t OpModeModeMask = 0x07;
// RegPaConfig, RegPaDac.
constexpr std::uint8_t PaSelectBoost = 0x80;
constexpr std::uint8_t PaMaxPowerMask = 0x70;
constexpr std::uint8_t PaOutputPowerMask = 0x0F;
constexpr std::uint8_t PaDacMask = 0x07;
constexpr std::uint8_t PaDacHighPower = 0x07;
// RegOcp: OcpOn and OcpTrim.
constexpr std::uint8_t OcpOn = 0x20;
constexpr std::uint8_t OcpTrimMask = 0x1F;
// RegPaRamp: PaRamp.
constexpr std::uint8_t PaRampMask = 0x0F;

// The whole table, in page and address order.
std::span<const RegisterInfo> register_table();

// The row of the register at `address` as the chip shows it with the LoRa page (true) or
// the FSK page (false) in view; null for reserved addresses.
const RegisterInfo* find_register(bool lora_page, std::uint8_t address);

// "RegVersion (0x42)", "RegRxNbBytes (LoRa page 0x13)", "register 0x27" for a reserved
// address: how warnings name a register.
std::string register_label(bool lora_page, std::uint8_t address);

// Register storage: the common registers and the FSK page in one array, the LoRa page in
// another, both indexed by address.
class RegisterFile {
  public:
    RegisterFile() { load_reset_values(); }
    // Every register to its reset value (reserved addresses to 0).
    void load_reset_values();
    std::uint8_t& at(bool lora_page, std::uint8_t address) {
        return (lora_page && is_paged(address)) ? lora_[address] : fsk_[address];
    }
    std::uint8_t at(bool lora_page, std::uint8_t address) const {
        return (lora_page && is_paged(address)) ? lora_[address] : fsk_[address];
    }
    // Common registers and the FSK page.
    std::uint8_t& fsk(std::uint8_t address) { return fsk_[address]; }
    std::uint8_t fsk(std::uint8_t address) const { return fsk_[address]; }
    // The LoRa page (common addresses are not held here: use fsk()).
    std::uint8_t& lora(std::uint8_t address) { return lora_[address]; }
    std::uint8_t lora(std::uint8_t address) const { return lora_[address]; }

  private:
    std::uint8_t fsk_[128]{};
    std::uint8_t lora_[128]{};
};

}  // namespace sim::sx1276
