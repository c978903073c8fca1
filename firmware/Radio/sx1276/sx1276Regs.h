// SX1276 register map as the driver uses it: every address with the page it lives on,
// and every field the driver sets, keeps or tests, named after the datasheet.
//
// Pages: bit 7 of RegOpMode (LongRangeMode) selects which page answers at 0x0D..0x3F;
// 0x00..0x0C and 0x40 upward are common. Each page keeps its own contents, and the page
// bit only changes while the chip sleeps (datasheet: LongRangeMode writable in sleep).
//
// Access semantics, stated once:
//  - RegIrqFlags (LoRa) and RegIrqFlags1/2 (FSK): write 1 to clear a flag, 0 leaves it.
//  - RegIrqFlagsMask (LoRa): 1 disables the event (no flag, no DIO).
//  - Read-only: RegFifoRxCurrentAddr, RegRxNbBytes, RegPktSnrValue, RegPktRssiValue,
//    RegRssiValue (both pages), RegAfcMsb/Lsb, RegHopChannel, RegRssiWideband, RegVersion,
//    ImageCalRunning.
//  - RegFifo: each data byte of a frame moves one byte; the address does not advance.
#pragma once

#include <cstdint>

namespace sx1276 {

enum class Page : std::uint8_t { Common, Fsk, LoRa };

struct Reg {
    std::uint8_t addr;
    Page page;
};

// ---------------------------------------------------------------- common registers
constexpr Reg RegFifo{0x00, Page::Common};
constexpr Reg RegOpMode{0x01, Page::Common};
constexpr Reg RegFrfMsb{0x06, Page::Common};
constexpr Reg RegFrfMid{0x07, Page::Common};
constexpr Reg RegFrfLsb{0x08, Page::Common};
constexpr Reg RegPaConfig{0x09, Page::Common};
constexpr Reg RegOcp{0x0B, Page::Common};
constexpr Reg RegLna{0x0C, Page::Common};
constexpr Reg RegDioMapping1{0x40, Page::Common};
constexpr Reg RegDioMapping2{0x41, Page::Common};
constexpr Reg RegVersion{0x42, Page::Common};
constexpr Reg RegPllHop{0x44, Page::Common};
constexpr Reg RegPaDac{0x4D, Page::Common};

namespace OpMode {
constexpr std::uint8_t LongRangeMode = 0x80;  // 1 = LoRa page
constexpr std::uint8_t ModeMask = 0x07;
constexpr std::uint8_t KeepOnModeChange = static_cast<std::uint8_t>(~ModeMask);
constexpr std::uint8_t KeepOnFskSelect = static_cast<std::uint8_t>(~LongRangeMode);
constexpr std::uint8_t Sleep = 0;
constexpr std::uint8_t Standby = 1;
constexpr std::uint8_t Transmitter = 3;
constexpr std::uint8_t Receiver = 5;        // continuous
constexpr std::uint8_t ReceiverSingle = 6;  // LoRa only
constexpr std::uint8_t Cad = 7;             // LoRa only
}  // namespace OpMode

namespace PaConfig {
constexpr std::uint8_t PaSelectBoost = 0x80;  // output on PA_BOOST
constexpr std::uint8_t KeepOnPaSelect = static_cast<std::uint8_t>(~PaSelectBoost);
constexpr std::uint8_t OutputPowerMask = 0x0F;
constexpr std::uint8_t KeepOnOutputPower = static_cast<std::uint8_t>(~OutputPowerMask);
constexpr std::uint8_t DuringCalibration = 0x00;
}  // namespace PaConfig

// (datasheet: RegOcp, over-current protection of the PA) OcpOn in bit 5, OcpTrim in bits
// 4..0: Imax = 45 + 5 * OcpTrim mA up to trim 15, -30 + 10 * OcpTrim mA for 16..27.
namespace Ocp {
constexpr std::uint8_t OcpOn = 0x20;
// The reset value: 100 mA (trim 11), enough for PA_BOOST up to +17 dBm.
constexpr std::uint8_t Limit100mA = OcpOn | 11;
// The +20 dBm setting draws about 120 mA; 140 mA (trim 17) leaves it a margin.
constexpr std::uint8_t Limit140mA = OcpOn | 17;
}  // namespace Ocp

namespace PaDac {
constexpr std::uint8_t Mask = 0x07;
constexpr std::uint8_t KeepOnWrite = static_cast<std::uint8_t>(~Mask);
constexpr std::uint8_t Boost20dBm = 0x07;
constexpr std::uint8_t Default = 0x04;
}  // namespace PaDac

namespace Lna {
constexpr std::uint8_t GainShift = 5;  // bits 7..5
constexpr std::uint8_t GainHighest = 1 << GainShift;
constexpr std::uint8_t BoostHfOn = 0x03;
}  // namespace Lna

namespace PllHop {
constexpr std::uint8_t FastHopOn = 0x80;
}

// DIO mapping: two bits per line; RegDioMapping1 holds DIO0..DIO3, RegDioMapping2 DIO4,
// DIO5 and the preamble-detect select.
namespace DioMapping {
constexpr std::uint8_t Dio0Shift = 6;
constexpr std::uint8_t Dio1Shift = 4;
constexpr std::uint8_t Dio2Shift = 2;
constexpr std::uint8_t Dio3Shift = 0;
constexpr std::uint8_t Dio4Shift = 6;
constexpr std::uint8_t Dio5Shift = 4;
constexpr std::uint8_t FieldMask = 0x03;
constexpr std::uint8_t field(std::uint8_t code, std::uint8_t shift) {
    return static_cast<std::uint8_t>(code << shift);
}
constexpr std::uint8_t Dio0Mask = field(FieldMask, Dio0Shift);
constexpr std::uint8_t Dio1Mask = field(FieldMask, Dio1Shift);
constexpr std::uint8_t Dio2Mask = field(FieldMask, Dio2Shift);
constexpr std::uint8_t Dio3Mask = field(FieldMask, Dio3Shift);
constexpr std::uint8_t Dio4Mask = field(FieldMask, Dio4Shift);
constexpr std::uint8_t Dio5Mask = field(FieldMask, Dio5Shift);
constexpr std::uint8_t MapPreambleDetect = 0x01;  // FSK: DIO4 code 11 = preamble detect

constexpr std::uint8_t Code00 = 0;
constexpr std::uint8_t Code01 = 1;
constexpr std::uint8_t Code10 = 2;
constexpr std::uint8_t Code11 = 3;

// LoRa codes (same in every operating mode).
namespace LoRa {
constexpr std::uint8_t Dio0RxDone = field(Code00, Dio0Shift);
constexpr std::uint8_t Dio0TxDone = field(Code01, Dio0Shift);
constexpr std::uint8_t Dio1RxTimeout = field(Code00, Dio1Shift);
constexpr std::uint8_t Dio2FhssChangeChannel = field(Code00, Dio2Shift);
constexpr std::uint8_t Dio3CadDone = field(Code00, Dio3Shift);
constexpr std::uint8_t Mapping1Default =
    Dio0RxDone | Dio1RxTimeout | Dio2FhssChangeChannel | Dio3CadDone;
constexpr std::uint8_t Mapping2Default = 0x00;  // DIO4 CadDetected, DIO5 ModeReady
}  // namespace LoRa

// FSK/OOK packet-mode codes.
namespace Fsk {
constexpr std::uint8_t Dio0PayloadReadyPacketSent = field(Code00, Dio0Shift);
constexpr std::uint8_t Dio1FifoLevel = field(Code00, Dio1Shift);
constexpr std::uint8_t Dio1FifoEmpty = field(Code01, Dio1Shift);
constexpr std::uint8_t Dio2FifoFull = field(Code00, Dio2Shift);
constexpr std::uint8_t Dio2SyncAddress = field(Code11, Dio2Shift);
constexpr std::uint8_t Dio4Unused = field(Code00, Dio4Shift);
constexpr std::uint8_t Dio4PreambleDetect = field(Code11, Dio4Shift);
constexpr std::uint8_t Dio5ModeReady = field(Code11, Dio5Shift);
constexpr std::uint8_t Mapping1Default = 0x00;  // DIO0..DIO3 code 00
constexpr std::uint8_t Mapping2Default = Dio4Unused | Dio5ModeReady;
// Continuous wave: DIO0, DIO1 code 11, DIO2, DIO3 code 00; DIO4, DIO5 code 10.
constexpr std::uint8_t Mapping1ContinuousWave = field(Code11, Dio0Shift) | field(Code11, Dio1Shift);
constexpr std::uint8_t Mapping2ContinuousWave = field(Code10, Dio4Shift) | field(Code10, Dio5Shift);
}  // namespace Fsk
}  // namespace DioMapping

// ---------------------------------------------------------------- FSK/OOK page
constexpr Reg RegBitrateMsb{0x02, Page::Fsk};
constexpr Reg RegBitrateLsb{0x03, Page::Fsk};
constexpr Reg RegFdevMsb{0x04, Page::Fsk};
constexpr Reg RegFdevLsb{0x05, Page::Fsk};
constexpr Reg RegRxConfig{0x0D, Page::Fsk};
constexpr Reg RegRssiConfig{0x0E, Page::Fsk};
constexpr Reg RegRssiValueFsk{0x11, Page::Fsk};
constexpr Reg RegRxBw{0x12, Page::Fsk};
constexpr Reg RegAfcBw{0x13, Page::Fsk};
constexpr Reg RegAfcFei{0x1A, Page::Fsk};
constexpr Reg RegAfcMsb{0x1B, Page::Fsk};
constexpr Reg RegAfcLsb{0x1C, Page::Fsk};
constexpr Reg RegPreambleDetect{0x1F, Page::Fsk};
constexpr Reg RegRxTimeout3{0x22, Page::Fsk};
constexpr Reg RegOsc{0x24, Page::Fsk};
constexpr Reg RegPreambleMsbFsk{0x25, Page::Fsk};
constexpr Reg RegPreambleLsbFsk{0x26, Page::Fsk};
constexpr Reg RegSyncConfig{0x27, Page::Fsk};
constexpr Reg RegSyncValue1{0x28, Page::Fsk};
constexpr Reg RegSyncValue2{0x29, Page::Fsk};
constexpr Reg RegSyncValue3{0x2A, Page::Fsk};
constexpr Reg RegPacketConfig1{0x30, Page::Fsk};
constexpr Reg RegPacketConfig2{0x31, Page::Fsk};
constexpr Reg RegPayloadLengthFsk{0x32, Page::Fsk};
constexpr Reg RegFifoThresh{0x35, Page::Fsk};
constexpr Reg RegImageCal{0x3B, Page::Fsk};
constexpr Reg RegIrqFlags1{0x3E, Page::Fsk};
constexpr Reg RegIrqFlags2{0x3F, Page::Fsk};

namespace RxConfig {
constexpr std::uint8_t RestartRxWithoutPllLock = 0x40;
constexpr std::uint8_t AfcAutoOn = 0x10;
constexpr std::uint8_t AgcAutoOn = 0x08;
constexpr std::uint8_t RxTriggerPreambleDetect = 0x06;
constexpr std::uint8_t Default = AfcAutoOn | AgcAutoOn | RxTriggerPreambleDetect;
}  // namespace RxConfig

namespace RssiConfig {
constexpr std::uint8_t OffsetMinus6dB = 0x1A << 3;  // bits 7..3, two's complement
constexpr std::uint8_t Smoothing8Samples = 0x02;
}  // namespace RssiConfig

namespace AfcFei {
constexpr std::uint8_t AfcAutoClearOn = 0x01;
}

namespace PreambleDetect {
constexpr std::uint8_t DetectorOn = 0x80;
constexpr std::uint8_t Size2Bytes = 0x01 << 5;
constexpr std::uint8_t Tolerance10Chips = 0x0A;
}  // namespace PreambleDetect

namespace Osc {
constexpr std::uint8_t ClkOutOff = 0x07;
}

namespace SyncConfig {
constexpr std::uint8_t SyncOn = 0x10;
constexpr std::uint8_t SyncSizeMinusOne = 0x07;  // field mask, bits 2..0
constexpr std::uint8_t SyncWordBytes = 3;
constexpr std::uint8_t SyncSize3Bytes = SyncWordBytes - 1;
constexpr std::uint8_t SyncWord1 = 0xC1;
constexpr std::uint8_t SyncWord2 = 0x94;
constexpr std::uint8_t SyncWord3 = 0xC1;
}  // namespace SyncConfig

namespace PacketConfig1 {
constexpr std::uint8_t PacketFormatVariable = 0x80;
constexpr std::uint8_t DcFreeWhitening = 0x40;
constexpr std::uint8_t CrcOn = 0x10;
constexpr std::uint8_t CrcAutoClearOff = 0x08;
constexpr std::uint8_t KeepOnFormatCrc = static_cast<std::uint8_t>(~(PacketFormatVariable | CrcOn));
constexpr std::uint8_t CrcOnShift = 4;
}  // namespace PacketConfig1

namespace PacketConfig2 {
constexpr std::uint8_t DataModePacket = 0x40;
constexpr std::uint8_t KeepOnContinuous = static_cast<std::uint8_t>(~DataModePacket);
}  // namespace PacketConfig2

namespace PayloadLengthFsk {
constexpr std::uint8_t VariableMax = 0xFF;
}

namespace FifoThresh {
constexpr std::uint8_t TxStartFifoNotEmpty = 0x80;
constexpr std::uint8_t ThresholdMask = 0x3F;
constexpr std::uint8_t Threshold31 = 31;
}  // namespace FifoThresh

namespace ImageCal {
constexpr std::uint8_t ImageCalStart = 0x40;
constexpr std::uint8_t ImageCalRunning = 0x20;
constexpr std::uint8_t TempThreshold10Deg = 0x01 << 1;
}  // namespace ImageCal

namespace IrqFlags1 {
constexpr std::uint8_t Rssi = 0x08;
constexpr std::uint8_t PreambleDetect = 0x02;
constexpr std::uint8_t SyncAddressMatch = 0x01;
constexpr std::uint8_t ClearAfterRx = Rssi | PreambleDetect | SyncAddressMatch;
}  // namespace IrqFlags1

namespace IrqFlags2 {
constexpr std::uint8_t FifoEmpty = 0x40;    // status, follows the FIFO
constexpr std::uint8_t FifoOverrun = 0x10;  // latched; writing 1 clears it and the FIFO
constexpr std::uint8_t PacketSent = 0x08;
constexpr std::uint8_t PayloadReady = 0x04;
constexpr std::uint8_t CrcOk = 0x02;
}  // namespace IrqFlags2

// FSK receiver/AFC bandwidth codes: bits 4..3 mantissa (00 = 16, 01 = 20, 10 = 24), bits
// 2..0 exponent; bandwidth = 32 MHz / (mantissa * 2^(exponent + 2)).
namespace RxBw {
constexpr std::uint8_t code(std::uint8_t mantissaCode, std::uint8_t exponent) {
    return static_cast<std::uint8_t>((mantissaCode << 3) | exponent);
}
}  // namespace RxBw

// ---------------------------------------------------------------- LoRa page
constexpr Reg RegFifoAddrPtr{0x0D, Page::LoRa};
constexpr Reg RegFifoTxBaseAddr{0x0E, Page::LoRa};
constexpr Reg RegFifoRxBaseAddr{0x0F, Page::LoRa};
constexpr Reg RegFifoRxCurrentAddr{0x10, Page::LoRa};
constexpr Reg RegIrqFlagsMask{0x11, Page::LoRa};
constexpr Reg RegIrqFlags{0x12, Page::LoRa};
constexpr Reg RegRxNbBytes{0x13, Page::LoRa};
constexpr Reg RegPktSnrValue{0x19, Page::LoRa};
constexpr Reg RegPktRssiValue{0x1A, Page::LoRa};
constexpr Reg RegRssiValueLoRa{0x1B, Page::LoRa};
constexpr Reg RegHopChannel{0x1C, Page::LoRa};
constexpr Reg RegModemConfig1{0x1D, Page::LoRa};
constexpr Reg RegModemConfig2{0x1E, Page::LoRa};
constexpr Reg RegSymbTimeoutLsb{0x1F, Page::LoRa};
constexpr Reg RegPreambleMsbLoRa{0x20, Page::LoRa};
constexpr Reg RegPreambleLsbLoRa{0x21, Page::LoRa};
constexpr Reg RegPayloadLengthLoRa{0x22, Page::LoRa};
constexpr Reg RegMaxPayloadLength{0x23, Page::LoRa};
constexpr Reg RegHopPeriod{0x24, Page::LoRa};
constexpr Reg RegModemConfig3{0x26, Page::LoRa};
constexpr Reg RegRssiWideband{0x2C, Page::LoRa};
constexpr Reg RegIfFreq2{0x2F, Page::LoRa};
constexpr Reg RegIfFreq1{0x30, Page::LoRa};
constexpr Reg RegDetectOptimize{0x31, Page::LoRa};
constexpr Reg RegInvertIQ{0x33, Page::LoRa};
constexpr Reg RegHighBwOptimize1{0x36, Page::LoRa};
constexpr Reg RegDetectionThreshold{0x37, Page::LoRa};
constexpr Reg RegSyncWord{0x39, Page::LoRa};
constexpr Reg RegHighBwOptimize2{0x3A, Page::LoRa};
constexpr Reg RegInvertIQ2{0x3B, Page::LoRa};

// RegIrqFlags and RegIrqFlagsMask share this layout.
namespace IrqFlags {
constexpr std::uint8_t RxTimeout = 0x80;
constexpr std::uint8_t RxDone = 0x40;
constexpr std::uint8_t PayloadCrcError = 0x20;
constexpr std::uint8_t ValidHeader = 0x10;
constexpr std::uint8_t TxDone = 0x08;
constexpr std::uint8_t CadDone = 0x04;
constexpr std::uint8_t FhssChangeChannel = 0x02;
constexpr std::uint8_t CadDetected = 0x01;
constexpr std::uint8_t All = 0xFF;
}  // namespace IrqFlags

// RegIrqFlagsMask values by the events they leave enabled (1 in the mask disables).
namespace IrqMask {
constexpr std::uint8_t enableOnly(std::uint8_t events) {
    return static_cast<std::uint8_t>(~events);
}
constexpr std::uint8_t Tx = enableOnly(IrqFlags::TxDone);
constexpr std::uint8_t TxHopping = enableOnly(IrqFlags::TxDone | IrqFlags::FhssChangeChannel);
constexpr std::uint8_t Rx =
    enableOnly(IrqFlags::RxTimeout | IrqFlags::RxDone | IrqFlags::PayloadCrcError);
constexpr std::uint8_t RxHopping =
    enableOnly(IrqFlags::RxTimeout | IrqFlags::RxDone | IrqFlags::PayloadCrcError |
               IrqFlags::FhssChangeChannel);
constexpr std::uint8_t Cad = enableOnly(IrqFlags::CadDone | IrqFlags::CadDetected);
constexpr std::uint8_t All = enableOnly(0);
}  // namespace IrqMask

namespace HopChannel {
constexpr std::uint8_t ChannelMask = 0x3F;
}

namespace ModemConfig1 {
constexpr std::uint8_t BandwidthShift = 4;
constexpr std::uint8_t CodingRateShift = 1;
constexpr std::uint8_t ImplicitHeaderOn = 0x01;
// Bandwidth codes (bits 7..4).
constexpr std::uint8_t Bw7_8kHz = 0;
constexpr std::uint8_t Bw10_4kHz = 1;
constexpr std::uint8_t Bw15_6kHz = 2;
constexpr std::uint8_t Bw20_8kHz = 3;
constexpr std::uint8_t Bw31_25kHz = 4;
constexpr std::uint8_t Bw41_7kHz = 5;
constexpr std::uint8_t Bw62_5kHz = 6;
constexpr std::uint8_t Bw125kHz = 7;
constexpr std::uint8_t Bw250kHz = 8;
constexpr std::uint8_t Bw500kHz = 9;
}  // namespace ModemConfig1

namespace ModemConfig2 {
constexpr std::uint8_t SpreadingFactorShift = 4;
constexpr std::uint8_t TxContinuousMode = 0x08;
constexpr std::uint8_t RxPayloadCrcOnShift = 2;
constexpr std::uint8_t SymbTimeoutMsbMask = 0x03;
constexpr std::uint8_t KeepOnRxConfig = TxContinuousMode;
constexpr std::uint8_t KeepOnTxConfig = TxContinuousMode | SymbTimeoutMsbMask;
constexpr std::uint8_t SfMin = 6;
constexpr std::uint8_t SfMax = 12;
}  // namespace ModemConfig2

namespace SymbTimeout {
constexpr std::uint16_t LsbMask = 0xFF;
constexpr std::uint8_t MsbShift = 8;
}  // namespace SymbTimeout

namespace ModemConfig3 {
constexpr std::uint8_t LowDataRateOptimize = 0x08;
constexpr std::uint8_t LowDataRateOptimizeShift = 3;
constexpr std::uint8_t KeepOnLdro = static_cast<std::uint8_t>(~LowDataRateOptimize);
}  // namespace ModemConfig3

namespace RssiWideband {
constexpr std::uint8_t RandomBit = 0x01;
}

namespace IfFreq {
constexpr std::uint8_t IfFreq2Bw7_8kHz = 0x48;
constexpr std::uint8_t IfFreq2Bw10To41kHz = 0x44;
constexpr std::uint8_t IfFreq2Bw62To250kHz = 0x40;
constexpr std::uint8_t IfFreq1 = 0x00;
}  // namespace IfFreq

namespace DetectOptimize {
constexpr std::uint8_t AutomaticIfOff500kHz = 0x80;  // set only for 500 kHz
constexpr std::uint8_t KeepOnAutomaticIf = static_cast<std::uint8_t>(~AutomaticIfOff500kHz);
constexpr std::uint8_t Mask = 0x07;
constexpr std::uint8_t KeepOnDetect = static_cast<std::uint8_t>(~Mask);
constexpr std::uint8_t Sf7To12 = 0x03;
constexpr std::uint8_t Sf6 = 0x05;
}  // namespace DetectOptimize

namespace InvertIQ {
constexpr std::uint8_t RxInverted = 0x40;
constexpr std::uint8_t TxNormal = 0x01;  // bit 0 = 1 sends with normal IQ
constexpr std::uint8_t KeepOnWrite = static_cast<std::uint8_t>(~(RxInverted | TxNormal));
}  // namespace InvertIQ

namespace InvertIQ2 {
constexpr std::uint8_t Normal = 0x1D;
constexpr std::uint8_t Inverted = 0x19;
}  // namespace InvertIQ2

namespace HighBwOptimize1 {
constexpr std::uint8_t Bw500kHz = 0x02;
constexpr std::uint8_t Other = 0x03;
}  // namespace HighBwOptimize1

namespace HighBwOptimize2 {
constexpr std::uint8_t Bw500kHzHighBand = 0x64;
constexpr std::uint8_t Bw500kHzLowBand = 0x7F;
}  // namespace HighBwOptimize2

namespace DetectionThreshold {
constexpr std::uint8_t Sf7To12 = 0x0A;
constexpr std::uint8_t Sf6 = 0x0C;
}  // namespace DetectionThreshold

namespace MaxPayloadLength {
constexpr std::uint8_t Default64 = 0x40;
}

// FIFO depth on the FSK/OOK page (the LoRa data buffer is 256 bytes).
constexpr std::uint8_t FskFifoSize = 64;

}  // namespace sx1276
