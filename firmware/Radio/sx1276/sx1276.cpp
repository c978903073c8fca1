// SX1276 driver: modes, channel, link configuration, transmit/receive control, the DIO
// and time-out handlers, time on air, RSSI, random numbers, carrier sense and start-up.
//
// Contexts: the operations run in the main loop and, through the application's event
// callbacks, inside the DIO interrupts; the DIO handlers run at interrupt priority 0;
// SX1276OnTimeoutIrq runs in the main loop from the timer service. Every public
// operation that changes the driver's state holds a DioIrqGuard for its whole length, so
// a DIO handler sees the settings, timers and chip either before or after it, never half
// way. The handlers take no guard (no other DIO handler can pre-empt them), and no guard
// is held while an application callback runs: the main-loop time-out handler releases
// its guard before it reports. Every handler finishes its own work (state, packet
// progress, flags, timers) before it calls back, and calls back last: a callback may start
// any operation, and nothing the handler does afterwards can undo it.
#include "sx1276.h"

#include <cstddef>
#include <cstdint>

#include "irq_guard.h"
#include "sx1276-board.h"
#include "sx1276Regs.h"
#include "timer.h"

using namespace sx1276;

// ------------------------------------------------------------------ driver globals

// Main loop and DIO interrupts: State and the packet handlers change in both contexts
// (a handler changes them only before it calls back). The main loop changes them only
// under a DioIrqGuard; the handlers run with the other DIO lines held off by their priority.
SX1276_t SX1276;

// Main loop (start, stop, expiry in the timer service) and DIO interrupts (stop);
// protected as the timer service says (timer.cpp) and by the guard of the operation
// that starts them.
TimerEvent_t TxTimeoutTimer;
TimerEvent_t RxTimeoutTimer;
TimerEvent_t RxTimeoutSyncWord;

// Loaded at start-up; read by the board only while installing the handlers.
DioIrqHandler* DioIrq[6] = {SX1276OnDio0Irq, SX1276OnDio1Irq, SX1276OnDio2Irq,
                            SX1276OnDio3Irq, SX1276OnDio4Irq, nullptr};

const RadioRegisters_t RadioRegsInit[16] = {
    {MODEM_FSK, RegLna.addr, Lna::GainHighest | Lna::BoostHfOn},
    {MODEM_FSK, RegRxConfig.addr, RxConfig::Default},
    {MODEM_FSK, RegRssiConfig.addr, RssiConfig::OffsetMinus6dB | RssiConfig::Smoothing8Samples},
    {MODEM_FSK, RegAfcFei.addr, AfcFei::AfcAutoClearOn},
    {MODEM_FSK, RegPreambleDetect.addr,
     PreambleDetect::DetectorOn | PreambleDetect::Size2Bytes | PreambleDetect::Tolerance10Chips},
    {MODEM_FSK, RegOsc.addr, Osc::ClkOutOff},
    {MODEM_FSK, RegSyncConfig.addr, SyncConfig::SyncOn | SyncConfig::SyncSize3Bytes},
    {MODEM_FSK, RegSyncValue1.addr, SyncConfig::SyncWord1},
    {MODEM_FSK, RegSyncValue2.addr, SyncConfig::SyncWord2},
    {MODEM_FSK, RegSyncValue3.addr, SyncConfig::SyncWord3},
    {MODEM_FSK, RegPacketConfig1.addr,
     PacketConfig1::PacketFormatVariable | PacketConfig1::DcFreeWhitening | PacketConfig1::CrcOn |
         PacketConfig1::CrcAutoClearOff},
    {MODEM_FSK, RegFifoThresh.addr, FifoThresh::TxStartFifoNotEmpty | FifoThresh::Threshold31},
    {MODEM_FSK, RegImageCal.addr, ImageCal::TempThreshold10Deg},
    {MODEM_FSK, RegDioMapping1.addr, DioMapping::Fsk::Mapping1Default},
    {MODEM_FSK, RegDioMapping2.addr, DioMapping::Fsk::Mapping2Default},
    {MODEM_LORA, RegMaxPayloadLength.addr, MaxPayloadLength::Default64},
};

// (datasheet: RegRxBw) receiver bandwidth per mantissa/exponent code, ascending; the
// last row only closes the interval of the one before.
const FskBandwidth_t FskBandwidths[22] = {
    {2600, 0x17},   {3100, 0x0F},   {3900, 0x07},   {5200, 0x16},   {6300, 0x0E},   {7800, 0x06},
    {10400, 0x15},  {12500, 0x0D},  {15600, 0x05},  {20800, 0x14},  {25000, 0x0C},  {31300, 0x04},
    {41700, 0x13},  {50000, 0x0B},  {62500, 0x03},  {83333, 0x12},  {100000, 0x0A}, {125000, 0x02},
    {166700, 0x11}, {200000, 0x09}, {250000, 0x01}, {300000, 0x00},
};

namespace {

// Application's event record, set once by SX1276Init in the main loop before the DIO
// interrupts are routed; read by the handlers.
RadioEvents_t* RadioEvents = nullptr;

// Last antenna-switch low-power status; main loop and DIO interrupts (through
// SX1276SetOpMode, which holds the guard).
bool RadioIsActive = false;

// Received packets and long FSK packets being sent. Main loop (SetRx clears it, Send
// stages into it, both under the guard) and DIO interrupts (FIFO moves).
std::uint8_t RxTxBuffer[RX_TX_BUFFER_SIZE];

// --- arithmetic constants (datasheet) ---
constexpr std::uint32_t kPllStepRound = SX1276_PLL_STEP_SCALED >> 1;  // half a step
constexpr std::uint32_t kPllFracRound = 1u << (SX1276_PLL_STEP_SHIFT_AMOUNT - 1);
constexpr std::uint32_t kCalibrationFreqHz = 868000000;  // second image calibration point
constexpr std::uint32_t kImageCalTimeoutMs = 50;         // calibration takes about 10 ms
// A threshold register reading 0 (only a broken bus: the register table writes 31) is
// taken as 1, so the drain step FifoThresh - 1 can never wrap to 255 bytes.
constexpr std::uint8_t kFifoThreshMin = 1;
// LoRa spreading factors the time-on-air formula covers: 5 and 6 as the chip counts them,
// up to 13, which the link configuration accepts (and programs as 12). Outside, the
// formula divides by zero (0), shifts by a negative count (1) or overflows (15 and up).
constexpr std::uint32_t kToaMinSf = 5;
constexpr std::uint32_t kToaMaxSf = 13;
constexpr std::uint32_t kWakeFromSleepMs = 1;  // oscillator start-up before FIFO access
constexpr std::uint32_t kFskMinDatarate = SX1276_XTAL_FREQ / 0xFFFF + 1;  // 16-bit divider
constexpr std::uint32_t kBitsPerByte = 8;
constexpr std::uint32_t kMsPerSecond = 1000;
constexpr std::uint32_t kLoRaBandwidthIndexMax = 2;
// Interface bandwidth index 0, 1, 2 in Hz.
constexpr std::uint32_t kLoRaBandwidthHz[kLoRaBandwidthIndexMax + 1] = {125000, 250000, 500000};
static_assert(kLoRaBandwidthHz[0] % 1000 == 0 && kLoRaBandwidthHz[1] % 1000 == 0 &&
                  kLoRaBandwidthHz[2] % 1000 == 0,
              "time on air divides by the bandwidth in whole kHz");
// (datasheet: low data rate optimisation is mandated above 16 ms symbols) SF 11 and 12 at
// 125 kHz, SF 12 at 250 kHz.
constexpr std::uint32_t kLdroMinSf125kHz = 11;
constexpr std::uint32_t kLdroMinSf250kHz = 12;
constexpr std::uint32_t kRandomBits = 32;
// (datasheet: RegFrf) 24-bit step count, MSB register first.
constexpr std::uint8_t kFrfMsbShift = 16;
constexpr std::uint8_t kFrfMidShift = 8;

// (datasheet: RegPaConfig/RegPaDac) Pout = 2 + OutputPower on PA_BOOST, 5 + OutputPower
// with the +20 dBm DAC setting, which is only used above 17 dBm.
constexpr std::int8_t kPowerBoostAbove = 17;
constexpr std::int8_t kPowerMinNormal = 2;
constexpr std::int8_t kPowerMaxNormal = 17;
constexpr std::int8_t kPowerMinBoost = 5;
constexpr std::int8_t kPowerMaxBoost = 20;

// Continuous wave: an FSK transmitter with no deviation.
constexpr std::uint32_t kCwDatarate = 4800;
constexpr std::uint16_t kCwPreambleLen = 5;

// Time on air.
constexpr std::uint32_t kFskCrcBytes = 2;
constexpr std::int32_t kLoRaCrcBits = 16;
constexpr std::int32_t kLoRaHeaderBits = 20;
constexpr std::int32_t kLoRaSyncSymbols = 12;  // 4.25 symbols counted in quarters below
constexpr std::int32_t kLoRaMinPreambleSf56 = 12;
constexpr std::int32_t kLoRaExtraSymbolsSf56 = 2;
constexpr std::int32_t kLoRaPayloadBitsSf7Up = 8;
constexpr std::int32_t kSf5 = 5;  // counted by the formula although not configurable
constexpr std::uint32_t kLoRaBwIndex125kHz = 0;
constexpr std::uint32_t kLoRaBwIndex250kHz = 1;

// --- register access on the page the caller has selected ---
std::uint8_t rd(Reg r) {
    return SX1276Read(r.addr);
}
void wr(Reg r, std::uint8_t value) {
    SX1276Write(r.addr, value);
}
void rmw(Reg r, std::uint8_t keep, std::uint8_t set) {
    wr(r, static_cast<std::uint8_t>((rd(r) & keep) | set));
}
void wr16(Reg msb, Reg lsb, std::uint16_t value) {
    wr(msb, static_cast<std::uint8_t>(value >> 8));
    wr(lsb, static_cast<std::uint8_t>(value));
}

template <auto Member, typename... Args>
void notify(Args... args) {
    if (RadioEvents != nullptr && RadioEvents->*Member != nullptr) {
        (RadioEvents->*Member)(args...);
    }
}

// The four events without arguments share one body: which one is only an offset into the
// record.
using PlainEvent = void (*)();
void notify(PlainEvent RadioEvents_t::*event) {
    if (RadioEvents != nullptr && RadioEvents->*event != nullptr) {
        (RadioEvents->*event)();
    }
}

// Starts one of the driver's time-outs, `ms` from now. (Out of line, like the few helpers
// marked so below: one copy in each caller costs more flash than the call.)
[[gnu::noinline]] void startTimeout(TimerEvent_t& timer, std::uint32_t ms) {
    TimerSetValue(&timer, ms);
    TimerStart(&timer);
}

// Stops every time-out of the driver.
void stopTimeouts() {
    TimerStop(&RxTimeoutTimer);
    TimerStop(&TxTimeoutTimer);
    TimerStop(&RxTimeoutSyncWord);
}

std::uint8_t boolBit(bool b, std::uint8_t shift) {
    return static_cast<std::uint8_t>((b ? 1u : 0u) << shift);
}

std::int8_t clampPower(std::int8_t power, std::int8_t lo, std::int8_t hi) {
    return power < lo ? lo : (power > hi ? hi : power);
}

std::uint8_t clampSf(std::uint32_t datarate) {
    if (datarate > ModemConfig2::SfMax)
        return ModemConfig2::SfMax;
    if (datarate < ModemConfig2::SfMin)
        return ModemConfig2::SfMin;
    return static_cast<std::uint8_t>(datarate);
}

bool lowDatarateOptimize(std::uint32_t bwCode, std::uint32_t sf) {
    return (bwCode == ModemConfig1::Bw125kHz && sf >= kLdroMinSf125kHz) ||
           (bwCode == ModemConfig1::Bw250kHz && sf >= kLdroMinSf250kHz);
}

std::int16_t loraRssiOffset() {
    return SX1276.Settings.Channel > RF_BAND_SPLIT_FREQ ? RSSI_OFFSET_HF : RSSI_OFFSET_LF;
}

std::uint8_t SX1276GetPaSelect(std::uint32_t /*channel*/) {
    return PaConfig::PaSelectBoost;  // this board wires only PA_BOOST
}

void configError(const char* what, std::uint32_t value) {
    SX1276OnConfigError(what, static_cast<std::int32_t>(value));
}

// Bounded: a chip that never ends its calibration (or a bus reading all ones) must not
// stall start-up, nor pass for a working radio: the board hook reports it, and start-up
// goes on so the application's self-test can name the broken link. False on time-out.
bool runImageCalibration() {
    rmw(RegImageCal, 0xFF, ImageCal::ImageCalStart);
    const TimerTime_t start = TimerGetCurrentTime();
    while ((rd(RegImageCal) & ImageCal::ImageCalRunning) != 0) {
        if (TimerGetElapsedTime(start) > kImageCalTimeoutMs) {
            SX1276OnChipError("image calibration did not finish");
            return false;
        }
    }
    return true;
}

[[gnu::noinline]] std::uint8_t readFifoThresh() {
    const std::uint8_t thresh = rd(RegFifoThresh) & FifoThresh::ThresholdMask;
    return thresh < kFifoThreshMin ? kFifoThreshMin : thresh;
}

void loadRegisterTable() {
    for (const RadioRegisters_t& row : RadioRegsInit) {
        SX1276SetModem(row.Modem);
        SX1276Write(row.Addr, row.Value);
    }
}

struct IqSetting {
    std::uint8_t invertIqKeep;
    std::uint8_t invertIqSet;
    std::uint8_t invertIq2;
};
// Receive inverted, transmit inverted, both normal.
constexpr IqSetting kIqSettings[3] = {
    {0xFF, InvertIQ::RxInverted | InvertIQ::TxNormal, InvertIQ2::Inverted},
    {InvertIQ::KeepOnWrite, 0, InvertIQ2::Inverted},
    {InvertIQ::KeepOnWrite, InvertIQ::TxNormal, InvertIQ2::Normal},
};

void setLoRaIq(bool invertedRx, bool invertedTx) {
    const IqSetting& iq = kIqSettings[invertedRx ? 0 : (invertedTx ? 1 : 2)];
    rmw(RegInvertIQ, iq.invertIqKeep, iq.invertIqSet);
    wr(RegInvertIQ2, iq.invertIq2);
}

void writeLoRaDetection(std::uint8_t sf) {
    const bool sf6 = sf == ModemConfig2::SfMin;
    rmw(RegDetectOptimize, DetectOptimize::KeepOnDetect,
        sf6 ? DetectOptimize::Sf6 : DetectOptimize::Sf7To12);
    wr(RegDetectionThreshold, sf6 ? DetectionThreshold::Sf6 : DetectionThreshold::Sf7To12);
}

void writeFskBitrate(std::uint32_t datarate) {
    wr16(RegBitrateMsb, RegBitrateLsb, static_cast<std::uint16_t>(SX1276_XTAL_FREQ / datarate));
}

void writeFskPacketFormat(bool fixLen, bool crcOn) {
    rmw(RegPacketConfig1, PacketConfig1::KeepOnFormatCrc,
        static_cast<std::uint8_t>((fixLen ? 0 : PacketConfig1::PacketFormatVariable) |
                                  boolBit(crcOn, PacketConfig1::CrcOnShift)));
    rmw(RegPacketConfig2, 0xFF, PacketConfig2::DataModePacket);
}

void enableFastHopping(std::uint8_t hopPeriod) {
    rmw(RegPllHop, 0xFF, PllHop::FastHopOn);
    wr(RegHopPeriod, hopPeriod);
}

void clearFskPacketProgress() {
    auto& h = SX1276.Settings.FskPacketHandler;
    h.PreambleDetected = 0;
    h.SyncWordDetected = 0;
    h.NbBytes = 0;
    h.Size = 0;
}

void clearFskRxFlags() {
    wr(RegIrqFlags1, IrqFlags1::ClearAfterRx);
    wr(RegIrqFlags2, IrqFlags2::FifoOverrun);
}

// After a packet, a CRC error or a time-out: keep listening in continuous reception,
// otherwise end the single reception.
void finishFskReception() {
    if (SX1276.Settings.Fsk.RxContinuous) {
        rmw(RegRxConfig, 0xFF, RxConfig::RestartRxWithoutPllLock);
    } else {
        TimerStop(&RxTimeoutSyncWord);
        SX1276.Settings.State = RF_IDLE;
    }
}

void readFskLengthIfUnknown() {
    auto& h = SX1276.Settings.FskPacketHandler;
    if (h.Size != 0 || h.NbBytes != 0) {
        return;
    }
    if (SX1276.Settings.Fsk.FixLen) {
        h.Size = rd(RegPayloadLengthFsk);
    } else {
        std::uint8_t length = 0;
        SX1276ReadFifo(&length, 1);
        h.Size = length;
    }
}

// The end of a reception, good or bad, before its report: the callback may start the next
// activity (an FSK send sets up its own packet progress), so nothing of this may follow it.
void endFskReception() {
    TimerStop(&RxTimeoutTimer);
    finishFskReception();
    clearFskPacketProgress();
}

// A packet that lost bytes to a full FIFO (the drain came too late) passes its CRC on the
// air all the same: only FifoOverrun tells, and such a packet is an error, never RxDone.
void fskRxError() {
    clearFskRxFlags();  // FifoOverrun too, which also empties the FIFO
    endFskReception();
    notify(&RadioEvents_t::RxError);
}

void fskRxDone() {
    auto& h = SX1276.Settings.FskPacketHandler;
    const std::uint8_t flags = rd(RegIrqFlags2);
    if ((flags & IrqFlags2::PayloadReady) == 0) {
        return;  // the line stood for an event that is no longer there
    }
    if ((flags & IrqFlags2::FifoOverrun) != 0 ||
        (SX1276.Settings.Fsk.CrcOn && (flags & IrqFlags2::CrcOk) == 0)) {
        fskRxError();
        return;
    }
    readFskLengthIfUnknown();
    // Size comes from an 8-bit source and NbBytes never passes it, so the read stays
    // inside RxTxBuffer.
    if (h.NbBytes < h.Size) {
        SX1276ReadFifo(RxTxBuffer + h.NbBytes, static_cast<std::uint8_t>(h.Size - h.NbBytes));
    }
    const std::uint16_t size = h.Size;
    endFskReception();
    notify<&RadioEvents_t::RxDone>(RxTxBuffer, size, static_cast<std::int16_t>(h.RssiValue),
                                   static_cast<std::int8_t>(0));
}

void loraRxDone() {
    auto& s = SX1276.Settings;
    wr(RegIrqFlags, IrqFlags::RxDone);
    if ((rd(RegIrqFlags) & IrqFlags::PayloadCrcError) != 0) {
        wr(RegIrqFlags, IrqFlags::PayloadCrcError);
        if (!s.LoRa.RxContinuous) {
            s.State = RF_IDLE;
        }
        TimerStop(&RxTimeoutTimer);
        notify(&RadioEvents_t::RxError);
        return;
    }
    s.LoRaPacketHandler.SnrValue = SX1276ConvertSnr(rd(RegPktSnrValue));
    s.LoRaPacketHandler.RssiValue =
        SX1276ConvertPacketRssi(rd(RegPktRssiValue), s.LoRaPacketHandler.SnrValue, s.Channel);
    s.LoRaPacketHandler.Size = rd(RegRxNbBytes);
    wr(RegFifoAddrPtr, rd(RegFifoRxCurrentAddr));
    SX1276ReadFifo(RxTxBuffer, s.LoRaPacketHandler.Size);
    if (!s.LoRa.RxContinuous) {
        s.State = RF_IDLE;
    }
    TimerStop(&RxTimeoutTimer);
    notify<&RadioEvents_t::RxDone>(RxTxBuffer, static_cast<std::uint16_t>(s.LoRaPacketHandler.Size),
                                   s.LoRaPacketHandler.RssiValue, s.LoRaPacketHandler.SnrValue);
}

// DIO1 carries FifoLevel during a reception: high means more than FifoThresh bytes wait.
// Drained in steps of FifoThresh - 1 (the first step may have taken the length byte too)
// until the line is low or the packet is all in, so a late drain can never leave the line
// high with no edge to come while the FIFO overflows.
void fskDrainFifo() {
    auto& h = SX1276.Settings.FskPacketHandler;
    if (SX1276GetDio1PinState() == 0) {
        return;
    }
    TimerStop(&RxTimeoutSyncWord);
    readFskLengthIfUnknown();
    // A threshold never loaded for this reception (the modem was switched under a running
    // one) reads as 0: taken as 1, so a drain step can never wrap to 255 bytes.
    const std::uint8_t thresh = h.FifoThresh < kFifoThreshMin ? kFifoThreshMin : h.FifoThresh;
    const std::uint8_t step = thresh > 1 ? static_cast<std::uint8_t>(thresh - 1) : 1;
    while (h.NbBytes < h.Size && SX1276GetDio1PinState() != 0) {
        const std::int32_t remaining = static_cast<std::int32_t>(h.Size) - h.NbBytes;
        const std::uint8_t count = remaining > static_cast<std::int32_t>(step)
                                       ? step
                                       : static_cast<std::uint8_t>(remaining);
        SX1276ReadFifo(RxTxBuffer + h.NbBytes, count);
        h.NbBytes = static_cast<std::uint16_t>(h.NbBytes + count);
    }
}

// DIO1 carries FifoLevel during a transmission (see routeFskTx); the board interrupts on
// both of its edges. Low means the FIFO holds FifoThresh bytes or fewer: room for a chunk,
// and FifoThresh byte times before it runs dry. Refilled until the line is high again or
// the packet is all in, so a late refill can never leave the line low with no edge to
// come. False when the FIFO was found empty with bytes still to send: the transmitter may
// already have sent a filler byte, and the packet on the air is not the one asked for.
bool fskRefillFifo() {
    auto& h = SX1276.Settings.FskPacketHandler;
    bool checked = false;
    while (h.NbBytes < h.Size && SX1276GetDio1PinState() == 0) {
        if (!checked && (rd(RegIrqFlags2) & IrqFlags2::FifoEmpty) != 0) {
            return false;
        }
        checked = true;
        const std::int32_t remaining = static_cast<std::int32_t>(h.Size) - h.NbBytes;
        const std::uint8_t count = remaining > static_cast<std::int32_t>(h.ChunkSize)
                                       ? h.ChunkSize
                                       : static_cast<std::uint8_t>(remaining);
        if (count == 0) {
            break;  // no room was set up for this send: never spin on a low line
        }
        SX1276WriteFifo(RxTxBuffer + h.NbBytes, count);
        h.NbBytes = static_cast<std::uint16_t>(h.NbBytes + count);
    }
    return true;
}

void fskSyncAddress() {
    auto& h = SX1276.Settings.FskPacketHandler;
    h.PreambleDetected = 1;
    if (h.SyncWordDetected != 0) {
        return;
    }
    TimerStop(&RxTimeoutSyncWord);
    h.SyncWordDetected = 1;
    h.RssiValue = static_cast<std::int8_t>(-(rd(RegRssiValueFsk) >> 1));
    const std::uint8_t lsb = rd(RegAfcLsb);
    const std::uint8_t msb = rd(RegAfcMsb);
    h.AfcValue = static_cast<std::int32_t>(
        SX1276ConvertPllStepToFreqInHz(static_cast<std::uint32_t>(msb << 8) | lsb));
    h.RxGain = static_cast<std::uint8_t>(rd(RegLna) >> Lna::GainShift);
}

// Called with the guard held; the caller reports TxTimeout once it has released it.
void recoverAfterTxTimeout() {
    SX1276Reset();
    RxChainCalibration();
    SX1276SetOpMode(OpMode::Sleep);
    loadRegisterTable();
    SX1276SetModem(MODEM_FSK);
    SX1276SetPublicNetwork(SX1276.Settings.LoRa.PublicNetwork);
    SX1276.Settings.State = RF_IDLE;
}

struct LoRaRxTuning {
    std::uint8_t ifFreq2;
    std::uint16_t channelOffsetHz;  // at most 41.67 kHz
};
// (errata: receiver spurious sensitivity) IF and carrier offset per bandwidth code 0..8.
constexpr LoRaRxTuning kLoRaRxTuning[] = {
    {IfFreq::IfFreq2Bw7_8kHz, 7810},     {IfFreq::IfFreq2Bw10To41kHz, 10420},
    {IfFreq::IfFreq2Bw10To41kHz, 15620}, {IfFreq::IfFreq2Bw10To41kHz, 20830},
    {IfFreq::IfFreq2Bw10To41kHz, 31250}, {IfFreq::IfFreq2Bw10To41kHz, 41670},
    {IfFreq::IfFreq2Bw62To250kHz, 0},    {IfFreq::IfFreq2Bw62To250kHz, 0},
    {IfFreq::IfFreq2Bw62To250kHz, 0},
};

void tuneLoRaReceiver() {
    const std::uint32_t bw = SX1276.Settings.LoRa.Bandwidth;
    if (bw >= ModemConfig1::Bw500kHz) {
        rmw(RegDetectOptimize, 0xFF, DetectOptimize::AutomaticIfOff500kHz);
        return;
    }
    rmw(RegDetectOptimize, DetectOptimize::KeepOnAutomaticIf, 0);
    wr(RegIfFreq1, IfFreq::IfFreq1);
    wr(RegIfFreq2, kLoRaRxTuning[bw].ifFreq2);
    if (kLoRaRxTuning[bw].channelOffsetHz != 0) {
        SX1276SetChannel(SX1276.Settings.Channel + kLoRaRxTuning[bw].channelOffsetHz);
    }
}

void routeFskRx() {
    using namespace DioMapping;
    rmw(RegDioMapping1, Dio3Mask,
        Fsk::Dio0PayloadReadyPacketSent | Fsk::Dio1FifoLevel | Fsk::Dio2SyncAddress);
    rmw(RegDioMapping2, 0xFF, Fsk::Dio4PreambleDetect | MapPreambleDetect);
    SX1276.Settings.FskPacketHandler.FifoThresh = readFifoThresh();
    wr(RegRxConfig, RxConfig::Default);
    clearFskPacketProgress();
}

// A flag left set by an abandoned activity (a packet that completed while the main loop
// was switching to transmit or sleep) would hold its DIO line high: the next event of
// that kind would raise no edge, and its handler would read the stale packet. Every new
// LoRa activity starts from clear flags (datasheet: writing 1 clears a flag).
void clearStaleLoRaFlags() {
    wr(RegIrqFlags, IrqFlags::All);
}

// The interrupts of a LoRa activity: only the events `irqMask` leaves enabled, with the
// channel change added when hopping; DIO0 mapped to `dio0`, and DIO2 to the channel change
// when hopping; then clear flags, whatever the activity before left.
static_assert((IrqMask::Rx & ~IrqFlags::FhssChangeChannel & 0xFF) == IrqMask::RxHopping &&
                  (IrqMask::Tx & ~IrqFlags::FhssChangeChannel & 0xFF) == IrqMask::TxHopping,
              "hopping adds the channel change to the events of the activity");
void routeLoRa(std::uint8_t irqMask, std::uint8_t dio0) {
    using namespace DioMapping;
    const bool hop = SX1276.Settings.LoRa.FreqHopOn;
    wr(RegIrqFlagsMask,
       hop ? static_cast<std::uint8_t>(irqMask & ~IrqFlags::FhssChangeChannel) : irqMask);
    rmw(RegDioMapping1, static_cast<std::uint8_t>(~(hop ? Dio0Mask | Dio2Mask : Dio0Mask)),
        hop ? static_cast<std::uint8_t>(dio0 | LoRa::Dio2FhssChangeChannel) : dio0);
    clearStaleLoRaFlags();
}

void routeLoRaRx() {
    auto& lora = SX1276.Settings.LoRa;
    setLoRaIq(lora.IqInverted, false);
    tuneLoRaReceiver();
    routeLoRa(IrqMask::Rx, DioMapping::LoRa::Dio0RxDone);
    wr(RegFifoRxBaseAddr, 0);
    wr(RegFifoAddrPtr, 0);
}

void routeFskTx() {
    using namespace DioMapping;
    // A packet longer than the FIFO is refilled when FifoLevel falls (the board
    // interrupts on both edges of DIO1).
    rmw(RegDioMapping1, Dio3Mask,
        static_cast<std::uint8_t>(Fsk::Dio0PayloadReadyPacketSent | Fsk::Dio1FifoLevel |
                                  Fsk::Dio2FifoFull));
    rmw(RegDioMapping2, static_cast<std::uint8_t>(~(Dio4Mask | MapPreambleDetect)),
        Fsk::Dio4Unused);
    auto& h = SX1276.Settings.FskPacketHandler;
    h.FifoThresh = readFifoThresh();
    // FifoLevel low means FifoThresh bytes or fewer are left: the rest of the FIFO is room.
    h.ChunkSize = static_cast<std::uint8_t>(FskFifoSize - h.FifoThresh);
}

void routeLoRaTx() {
    routeLoRa(IrqMask::Tx, DioMapping::LoRa::Dio0TxDone);
}

// The FIFO is loaded in standby, from empty: whatever the chip does with its FIFO on the
// way from reception to transmission (it may clear it), and whatever a reception left in
// it (a packet cut short by this send), the packet that goes out is exactly this one.
void prepareFskFifo() {
    const bool asleep = (rd(RegOpMode) & OpMode::ModeMask) == OpMode::Sleep;
    SX1276SetStby();
    if (asleep) {
        DelayMs(kWakeFromSleepMs);  // (datasheet: FIFO usable once the oscillator runs)
    }
    wr(RegIrqFlags2, IrqFlags2::FifoOverrun);  // (datasheet: also empties the FIFO)
}

void sendFsk(std::uint8_t* buffer, std::uint8_t size) {
    auto& s = SX1276.Settings;
    auto& h = s.FskPacketHandler;
    if (size == 0) {
        // No packet to send: a fixed-length transmitter would wait for a FIFO byte that
        // never comes. Reported like a bad link setting; nothing is sent or changed.
        configError("FSK payload size", size);
        return;
    }
    prepareFskFifo();
    clearFskPacketProgress();
    h.Size = size;
    std::uint8_t fifoRoom = FskFifoSize;
    if (s.Fsk.FixLen) {
        wr(RegPayloadLengthFsk, size);
    } else {
        SX1276WriteFifo(&size, 1);
        --fifoRoom;  // the length byte occupies the FIFO too
    }
    // The FIFO starts full, so the first refill is due only once it has drained to its
    // threshold.
    const std::uint8_t first = size <= fifoRoom ? size : fifoRoom;
    if (first < size) {
        for (std::size_t i = 0; i < size; ++i) {
            RxTxBuffer[i] = buffer[i];
        }
    }
    SX1276WriteFifo(buffer, first);
    h.NbBytes = first;
    SX1276SetTx(s.Fsk.TxTimeout);
}

void sendLoRa(std::uint8_t* buffer, std::uint8_t size) {
    auto& s = SX1276.Settings;
    setLoRaIq(false, s.LoRa.IqInverted);
    s.LoRaPacketHandler.Size = size;
    wr(RegPayloadLengthLoRa, size);
    wr(RegFifoTxBaseAddr, 0);
    wr(RegFifoAddrPtr, 0);
    // (datasheet: the LoRa FIFO is not accessible in sleep)
    if ((rd(RegOpMode) & OpMode::ModeMask) == OpMode::Sleep) {
        SX1276SetStby();
        DelayMs(kWakeFromSleepMs);
    }
    SX1276WriteFifo(buffer, size);
    SX1276SetTx(s.LoRa.TxTimeout);
}

// What both link directions program alike, from the settings just stored: bandwidth,
// coding rate, header mode, spreading factor (clamped to what the chip takes), payload CRC
// and the low data rate optimisation, in the three modem configuration registers.
// RegModemConfig2 keeps `keep2` and takes `extra2` beside the spreading factor and the CRC
// bit. Returns the spreading factor as programmed.
std::uint8_t writeLoRaModemConfig(std::uint8_t keep2, std::uint8_t extra2) {
    auto& lora = SX1276.Settings.LoRa;
    const std::uint8_t sf = clampSf(lora.Datarate);
    lora.LowDatarateOptimize = lowDatarateOptimize(lora.Bandwidth, sf);
    rmw(RegModemConfig1, 0,
        static_cast<std::uint8_t>((lora.Bandwidth << ModemConfig1::BandwidthShift) |
                                  (lora.Coderate << ModemConfig1::CodingRateShift) |
                                  (lora.FixLen ? ModemConfig1::ImplicitHeaderOn : 0)));
    rmw(RegModemConfig2, keep2,
        static_cast<std::uint8_t>((sf << ModemConfig2::SpreadingFactorShift) |
                                  boolBit(lora.CrcOn, ModemConfig2::RxPayloadCrcOnShift) | extra2));
    rmw(RegModemConfig3, ModemConfig3::KeepOnLdro,
        boolBit(lora.LowDatarateOptimize, ModemConfig3::LowDataRateOptimizeShift));
    return sf;
}

void setRxConfigFsk(std::uint32_t bandwidth, std::uint32_t datarate, std::uint32_t bandwidthAfc,
                    std::uint16_t preambleLen, std::uint16_t symbTimeout, bool fixLen,
                    std::uint8_t payloadLen, bool crcOn, bool iqInverted, bool rxContinuous) {
    if (datarate < kFskMinDatarate) {
        configError("FSK datarate", datarate);
        return;
    }
    auto& fsk = SX1276.Settings.Fsk;
    fsk.Bandwidth = bandwidth;
    fsk.Datarate = datarate;
    fsk.BandwidthAfc = bandwidthAfc;
    fsk.FixLen = fixLen;
    fsk.PayloadLen = payloadLen;
    fsk.CrcOn = crcOn;
    fsk.IqInverted = iqInverted;
    fsk.RxContinuous = rxContinuous;
    fsk.PreambleLen = preambleLen;
    fsk.RxSingleTimeout =
        static_cast<std::uint32_t>(symbTimeout) * kBitsPerByte * kMsPerSecond / datarate;
    writeFskBitrate(datarate);
    const std::uint8_t rxBw = GetFskBandwidthRegValue(bandwidth);
    if (rxBw == kFskBandwidthNoCode) {
        configError("FSK bandwidth", bandwidth);
        return;
    }
    wr(RegRxBw, rxBw);
    const std::uint8_t afcBw = GetFskBandwidthRegValue(bandwidthAfc);
    if (afcBw == kFskBandwidthNoCode) {
        configError("FSK AFC bandwidth", bandwidthAfc);
        return;
    }
    wr(RegAfcBw, afcBw);
    wr16(RegPreambleMsbFsk, RegPreambleLsbFsk, preambleLen);
    wr(RegPayloadLengthFsk, fixLen ? payloadLen : PayloadLengthFsk::VariableMax);
    writeFskPacketFormat(fixLen, crcOn);
}

void setRxConfigLoRa(std::uint32_t bandwidth, std::uint32_t datarate, std::uint8_t coderate,
                     std::uint16_t preambleLen, std::uint16_t symbTimeout, bool fixLen,
                     std::uint8_t payloadLen, bool crcOn, bool freqHopOn, std::uint8_t hopPeriod,
                     bool iqInverted, bool rxContinuous) {
    if (bandwidth > kLoRaBandwidthIndexMax) {
        configError("LoRa bandwidth index", bandwidth);
        return;
    }
    auto& s = SX1276.Settings;
    auto& lora = s.LoRa;
    const std::uint8_t code = static_cast<std::uint8_t>(bandwidth + ModemConfig1::Bw125kHz);
    lora.Bandwidth = code;
    lora.Datarate = datarate;
    lora.Coderate = coderate;
    lora.PreambleLen = preambleLen;
    lora.FixLen = fixLen;
    lora.PayloadLen = payloadLen;
    lora.CrcOn = crcOn;
    lora.FreqHopOn = freqHopOn;
    lora.HopPeriod = hopPeriod;
    lora.IqInverted = iqInverted;
    lora.RxContinuous = rxContinuous;
    const std::uint8_t sf =
        writeLoRaModemConfig(ModemConfig2::KeepOnRxConfig,
                             static_cast<std::uint8_t>((symbTimeout >> SymbTimeout::MsbShift) &
                                                       ModemConfig2::SymbTimeoutMsbMask));
    wr(RegSymbTimeoutLsb, static_cast<std::uint8_t>(symbTimeout & SymbTimeout::LsbMask));
    wr16(RegPreambleMsbLoRa, RegPreambleLsbLoRa, preambleLen);
    if (fixLen) {
        wr(RegPayloadLengthLoRa, payloadLen);
    }
    if (lora.FreqHopOn) {
        enableFastHopping(lora.HopPeriod);
    }
    if (code == ModemConfig1::Bw500kHz) {
        wr(RegHighBwOptimize1, HighBwOptimize1::Bw500kHz);
        wr(RegHighBwOptimize2, s.Channel > RF_BAND_SPLIT_FREQ ? HighBwOptimize2::Bw500kHzHighBand
                                                              : HighBwOptimize2::Bw500kHzLowBand);
    } else {
        wr(RegHighBwOptimize1, HighBwOptimize1::Other);
    }
    writeLoRaDetection(sf);
}

void setTxConfigFsk(std::int8_t power, std::uint32_t fdev, std::uint32_t bandwidth,
                    std::uint32_t datarate, std::uint16_t preambleLen, bool fixLen, bool crcOn,
                    bool iqInverted, std::uint32_t timeout) {
    if (datarate < kFskMinDatarate) {
        configError("FSK datarate", datarate);
        return;
    }
    auto& fsk = SX1276.Settings.Fsk;
    fsk.Power = power;
    fsk.Datarate = datarate;
    fsk.Fdev = fdev;
    fsk.Bandwidth = bandwidth;
    fsk.PreambleLen = preambleLen;
    fsk.FixLen = fixLen;
    fsk.CrcOn = crcOn;
    fsk.IqInverted = iqInverted;
    fsk.TxTimeout = timeout;
    wr16(RegFdevMsb, RegFdevLsb, static_cast<std::uint16_t>(SX1276ConvertFreqInHzToPllStep(fdev)));
    writeFskBitrate(datarate);
    wr16(RegPreambleMsbFsk, RegPreambleLsbFsk, preambleLen);
    writeFskPacketFormat(fixLen, crcOn);
}

void setTxConfigLoRa(std::int8_t power, std::uint32_t bandwidth, std::uint32_t datarate,
                     std::uint8_t coderate, std::uint16_t preambleLen, bool fixLen, bool crcOn,
                     bool freqHopOn, std::uint8_t hopPeriod, bool iqInverted,
                     std::uint32_t timeout) {
    auto& lora = SX1276.Settings.LoRa;
    lora.Power = power;
    if (bandwidth > kLoRaBandwidthIndexMax) {
        configError("LoRa bandwidth index", bandwidth);
        return;
    }
    const std::uint8_t code = static_cast<std::uint8_t>(bandwidth + ModemConfig1::Bw125kHz);
    lora.Bandwidth = code;
    lora.Datarate = datarate;
    lora.Coderate = coderate;
    lora.PreambleLen = preambleLen;
    lora.FixLen = fixLen;
    lora.FreqHopOn = freqHopOn;
    lora.HopPeriod = hopPeriod;
    lora.CrcOn = crcOn;
    lora.IqInverted = iqInverted;
    lora.TxTimeout = timeout;
    if (freqHopOn) {
        enableFastHopping(lora.HopPeriod);
    }
    const std::uint8_t sf = writeLoRaModemConfig(ModemConfig2::KeepOnTxConfig, 0);
    wr16(RegPreambleMsbLoRa, RegPreambleLsbLoRa, preambleLen);
    writeLoRaDetection(sf);
}

}  // namespace

// ------------------------------------------------------------------ conversions

[[gnu::noinline]] std::uint32_t SX1276ConvertFreqInHzToPllStep(std::uint32_t freqInHz) {
    const std::uint32_t stepsInt = freqInHz / SX1276_PLL_STEP_SCALED;
    const std::uint32_t stepsFrac = freqInHz - stepsInt * SX1276_PLL_STEP_SCALED;
    return (stepsInt << SX1276_PLL_STEP_SHIFT_AMOUNT) +
           ((stepsFrac << SX1276_PLL_STEP_SHIFT_AMOUNT) + kPllStepRound) / SX1276_PLL_STEP_SCALED;
}

[[gnu::noinline]] std::uint32_t SX1276ConvertPllStepToFreqInHz(std::uint32_t pllSteps) {
    const std::uint32_t freqInHzInt = pllSteps >> SX1276_PLL_STEP_SHIFT_AMOUNT;
    const std::uint32_t freqInHzFrac = pllSteps - (freqInHzInt << SX1276_PLL_STEP_SHIFT_AMOUNT);
    return freqInHzInt * SX1276_PLL_STEP_SCALED +
           ((freqInHzFrac * SX1276_PLL_STEP_SCALED + kPllFracRound) >>
            SX1276_PLL_STEP_SHIFT_AMOUNT);
}

std::uint8_t GetFskBandwidthRegValue(std::uint32_t bw) {
    constexpr std::size_t rows = sizeof(FskBandwidths) / sizeof(FskBandwidths[0]);
    for (std::size_t i = 0; i + 1 < rows; ++i) {
        if (bw >= FskBandwidths[i].bandwidth && bw < FskBandwidths[i + 1].bandwidth) {
            return FskBandwidths[i].RegValue;
        }
    }
    return kFskBandwidthNoCode;
}

std::int8_t SX1276ConvertSnr(std::uint8_t regValue) {
    // (datasheet: RegPktSnrValue) two's complement quarter dB; +2 rounds halves upwards.
    return static_cast<std::int8_t>((static_cast<std::int8_t>(regValue) + 2) >> 2);
}

std::int16_t SX1276ConvertPacketRssi(std::uint8_t regValue, std::int8_t snr,
                                     std::uint32_t channel) {
    const std::int16_t offset = channel > RF_BAND_SPLIT_FREQ ? RSSI_OFFSET_HF : RSSI_OFFSET_LF;
    // (datasheet: packet RSSI) linear correction by 16/15 of the register value.
    std::int32_t rssi = offset + regValue + (regValue >> 4);
    if (snr < 0) {
        rssi += snr;
    }
    return static_cast<std::int16_t>(rssi);
}

// ------------------------------------------------------------------ modes and channel

void RxChainCalibration() {
    const std::uint8_t regPaConfigInitVal = rd(RegPaConfig);
    const std::uint32_t steps = (static_cast<std::uint32_t>(rd(RegFrfMsb)) << kFrfMsbShift) |
                                (static_cast<std::uint32_t>(rd(RegFrfMid)) << kFrfMidShift) |
                                rd(RegFrfLsb);
    const std::uint32_t initialFreq = SX1276ConvertPllStepToFreqInHz(steps);
    // (datasheet: image calibration) run with the PA off.
    wr(RegPaConfig, PaConfig::DuringCalibration);
    // A chip that did not finish the first calibration will not finish the second: one
    // report and one 50 ms wait are enough.
    if (runImageCalibration()) {
        SX1276SetChannel(kCalibrationFreqHz);
        runImageCalibration();
    }
    wr(RegPaConfig, regPaConfigInitVal);
    SX1276SetChannel(initialFreq);
}

void SX1276SetModem(RadioModems_t modem) {
    const irq::DioIrqGuard guard;
    auto& s = SX1276.Settings;
    s.Modem = (rd(RegOpMode) & OpMode::LongRangeMode) != 0 ? MODEM_LORA : MODEM_FSK;
    if (s.Modem == modem) {
        return;
    }
    s.Modem = modem;
    // (datasheet: LongRangeMode can only be changed in sleep)
    SX1276SetOpMode(OpMode::Sleep);
    if (modem == MODEM_LORA) {
        rmw(RegOpMode, 0xFF, OpMode::LongRangeMode);
        wr(RegDioMapping1, DioMapping::LoRa::Mapping1Default);
        wr(RegDioMapping2, DioMapping::LoRa::Mapping2Default);
    } else {
        rmw(RegOpMode, OpMode::KeepOnFskSelect, 0);
        wr(RegDioMapping1, DioMapping::Fsk::Mapping1Default);
        wr(RegDioMapping2, DioMapping::Fsk::Mapping2Default);
    }
}

void SX1276SetOpMode(std::uint8_t opMode) {
    const irq::DioIrqGuard guard;
    const bool tx = opMode == OpMode::Transmitter;
    const bool rx = opMode == OpMode::Receiver || opMode == OpMode::ReceiverSingle;
    SX1276DbgPinTxWrite(tx ? 1 : 0);
    SX1276DbgPinRxWrite(rx ? 1 : 0);
    if (opMode == OpMode::Sleep) {
        SX1276SetAntSwLowPower(true);
    } else {
        SX1276SetBoardTcxo(1);
        SX1276SetAntSwLowPower(false);
        SX1276SetAntSw(opMode);
    }
    rmw(RegOpMode, OpMode::KeepOnModeChange, static_cast<std::uint8_t>(opMode & OpMode::ModeMask));
}

void SX1276SetAntSwLowPower(bool status) {
    if (RadioIsActive == status) {
        return;
    }
    RadioIsActive = status;
    if (status) {
        SX1276AntSwDeInit();
    } else {
        SX1276AntSwInit();
    }
}

void SX1276SetChannel(std::uint32_t freq) {
    const irq::DioIrqGuard guard;
    const std::uint32_t freqInPllSteps = SX1276ConvertFreqInHzToPllStep(freq);
    SX1276.Settings.Channel = freq;
    wr(RegFrfMsb, static_cast<std::uint8_t>(freqInPllSteps >> kFrfMsbShift));
    wr(RegFrfMid, static_cast<std::uint8_t>(freqInPllSteps >> kFrfMidShift));
    wr(RegFrfLsb, static_cast<std::uint8_t>(freqInPllSteps));
}

void SX1276SetSleep() {
    const irq::DioIrqGuard guard;
    stopTimeouts();
    SX1276SetOpMode(OpMode::Sleep);
    SX1276SetBoardTcxo(0);
    SX1276.Settings.State = RF_IDLE;
}

void SX1276SetStby() {
    const irq::DioIrqGuard guard;
    stopTimeouts();
    SX1276SetOpMode(OpMode::Standby);
    SX1276.Settings.State = RF_IDLE;
}

RadioState_t SX1276GetStatus() {
    return SX1276.Settings.State;
}

void SX1276SetPublicNetwork(bool enable) {
    const irq::DioIrqGuard guard;
    SX1276SetModem(MODEM_LORA);
    SX1276.Settings.LoRa.PublicNetwork = enable;
    wr(RegSyncWord, enable ? LORA_MAC_PUBLIC_SYNCWORD : LORA_MAC_PRIVATE_SYNCWORD);
}

void SX1276SetMaxPayloadLength(RadioModems_t modem, std::uint8_t max) {
    const irq::DioIrqGuard guard;
    SX1276SetModem(modem);
    if (modem == MODEM_FSK) {
        // With fixed-length packets the register holds the length itself.
        if (!SX1276.Settings.Fsk.FixLen) {
            wr(RegPayloadLengthFsk, max);
        }
    } else if (modem == MODEM_LORA) {
        wr(RegMaxPayloadLength, max);
    }
}

std::uint32_t SX1276GetWakeupTime() {
    return SX1276GetBoardTcxoWakeupTime() + RADIO_WAKEUP_TIME;
}

// ------------------------------------------------------------------ link configuration

void SX1276SetRfTxPower(std::int8_t power) {
    const irq::DioIrqGuard guard;
    std::uint8_t paConfig = rd(RegPaConfig);
    std::uint8_t paDac = rd(RegPaDac);
    paConfig = static_cast<std::uint8_t>((paConfig & PaConfig::KeepOnPaSelect) |
                                         SX1276GetPaSelect(SX1276.Settings.Channel));
    paDac =
        static_cast<std::uint8_t>((paDac & PaDac::KeepOnWrite) |
                                  (power > kPowerBoostAbove ? PaDac::Boost20dBm : PaDac::Default));
    std::int8_t code;
    if ((paDac & PaDac::Mask) == PaDac::Boost20dBm) {
        code = static_cast<std::int8_t>(clampPower(power, kPowerMinBoost, kPowerMaxBoost) -
                                        kPowerMinBoost);
    } else {
        code = static_cast<std::int8_t>(clampPower(power, kPowerMinNormal, kPowerMaxNormal) -
                                        kPowerMinNormal);
    }
    paConfig = static_cast<std::uint8_t>((paConfig & PaConfig::KeepOnOutputPower) |
                                         (code & PaConfig::OutputPowerMask));
    wr(RegPaConfig, paConfig);
    wr(RegPaDac, paDac);
    // The PA must be allowed the current its setting draws, or the chip limits the output.
    wr(RegOcp, (paDac & PaDac::Mask) == PaDac::Boost20dBm ? Ocp::Limit140mA : Ocp::Limit100mA);
}

void SX1276SetRxConfig(RadioModems_t modem, std::uint32_t bandwidth, std::uint32_t datarate,
                       std::uint8_t coderate, std::uint32_t bandwidthAfc, std::uint16_t preambleLen,
                       std::uint16_t symbTimeout, bool fixLen, std::uint8_t payloadLen, bool crcOn,
                       bool freqHopOn, std::uint8_t hopPeriod, bool iqInverted, bool rxContinuous) {
    const irq::DioIrqGuard guard;
    SX1276SetModem(modem);
    SX1276SetStby();
    if (modem == MODEM_FSK) {
        setRxConfigFsk(bandwidth, datarate, bandwidthAfc, preambleLen, symbTimeout, fixLen,
                       payloadLen, crcOn, iqInverted, rxContinuous);
    } else if (modem == MODEM_LORA) {
        setRxConfigLoRa(bandwidth, datarate, coderate, preambleLen, symbTimeout, fixLen, payloadLen,
                        crcOn, freqHopOn, hopPeriod, iqInverted, rxContinuous);
    }
}

void SX1276SetTxConfig(RadioModems_t modem, std::int8_t power, std::uint32_t fdev,
                       std::uint32_t bandwidth, std::uint32_t datarate, std::uint8_t coderate,
                       std::uint16_t preambleLen, bool fixLen, bool crcOn, bool freqHopOn,
                       std::uint8_t hopPeriod, bool iqInverted, std::uint32_t timeout) {
    const irq::DioIrqGuard guard;
    SX1276SetModem(modem);
    SX1276SetStby();
    SX1276SetRfTxPower(power);
    if (modem == MODEM_FSK) {
        setTxConfigFsk(power, fdev, bandwidth, datarate, preambleLen, fixLen, crcOn, iqInverted,
                       timeout);
    } else if (modem == MODEM_LORA) {
        setTxConfigLoRa(power, bandwidth, datarate, coderate, preambleLen, fixLen, crcOn, freqHopOn,
                        hopPeriod, iqInverted, timeout);
    }
}

// ------------------------------------------------------------------ transmit and receive

void SX1276WriteFifo(std::uint8_t* buffer, std::uint8_t size) {
    SX1276WriteBuffer(RegFifo.addr, buffer, size);
}

void SX1276ReadFifo(std::uint8_t* buffer, std::uint8_t size) {
    SX1276ReadBuffer(RegFifo.addr, buffer, size);
}

void SX1276Send(std::uint8_t* buffer, std::uint8_t size) {
    const irq::DioIrqGuard guard;
    if (SX1276.Settings.Modem == MODEM_FSK) {
        sendFsk(buffer, size);
    } else {
        sendLoRa(buffer, size);
    }
}

void SX1276SetTx(std::uint32_t timeout) {
    const irq::DioIrqGuard guard;
    TimerStop(&RxTimeoutTimer);
    if (SX1276.Settings.Modem == MODEM_FSK) {
        routeFskTx();
    } else {
        routeLoRaTx();
    }
    SX1276.Settings.State = RF_TX_RUNNING;
    startTimeout(TxTimeoutTimer, timeout);
    SX1276SetOpMode(OpMode::Transmitter);
}

void SX1276SetRx(std::uint32_t timeout) {
    const irq::DioIrqGuard guard;
    auto& s = SX1276.Settings;
    TimerStop(&TxTimeoutTimer);
    bool rxContinuous = false;
    if (s.Modem == MODEM_FSK) {
        rxContinuous = s.Fsk.RxContinuous;
        routeFskRx();
    } else {
        routeLoRaRx();
        rxContinuous = s.LoRa.RxContinuous;
    }
    for (std::uint8_t& b : RxTxBuffer) {
        b = 0;
    }
    s.State = RF_RX_RUNNING;
    if (timeout != 0) {
        startTimeout(RxTimeoutTimer, timeout);
    }
    if (s.Modem == MODEM_FSK) {
        SX1276SetOpMode(OpMode::Receiver);
        if (!rxContinuous) {
            startTimeout(RxTimeoutSyncWord, s.Fsk.RxSingleTimeout);
        }
    } else {
        SX1276SetOpMode(rxContinuous ? OpMode::Receiver : OpMode::ReceiverSingle);
    }
}

void SX1276StartCad() {
    const irq::DioIrqGuard guard;
    if (SX1276.Settings.Modem != MODEM_LORA) {
        return;
    }
    wr(RegIrqFlagsMask, IrqMask::Cad);
    clearStaleLoRaFlags();
    rmw(RegDioMapping1, static_cast<std::uint8_t>(~DioMapping::Dio3Mask),
        DioMapping::LoRa::Dio3CadDone);
    SX1276.Settings.State = RF_CAD;
    SX1276SetOpMode(OpMode::Cad);
}

void SX1276SetTxContinuousWave(std::uint32_t freq, std::int8_t power, std::uint16_t time) {
    const irq::DioIrqGuard guard;
    const std::uint32_t timeout = static_cast<std::uint32_t>(time) * kMsPerSecond;
    SX1276SetChannel(freq);
    SX1276SetTxConfig(MODEM_FSK, power, 0, 0, kCwDatarate, 0, kCwPreambleLen, false, false, false,
                      0, false, timeout);
    rmw(RegPacketConfig2, PacketConfig2::KeepOnContinuous, 0);
    wr(RegDioMapping1, DioMapping::Fsk::Mapping1ContinuousWave);
    wr(RegDioMapping2, DioMapping::Fsk::Mapping2ContinuousWave);
    // The carrier has no packet: what an earlier, unfinished send left to refill must
    // not be fed into the FIFO while the carrier is on.
    auto& h = SX1276.Settings.FskPacketHandler;
    h.Size = 0;
    h.NbBytes = 0;
    SX1276.Settings.State = RF_TX_RUNNING;
    startTimeout(TxTimeoutTimer, timeout);
    SX1276SetOpMode(OpMode::Transmitter);
}

// ------------------------------------------------------------------ handlers

namespace {

// An FSK transmission that did not put the asked packet on the air (the FIFO ran dry
// before the last byte was in): the transmitter is stopped and the application hears
// TxTimeout, the event that says "this packet was not sent", never TxDone.
void fskTxFailed() {
    TimerStop(&TxTimeoutTimer);
    SX1276SetOpMode(OpMode::Standby);
    SX1276.Settings.State = RF_IDLE;
    notify(&RadioEvents_t::TxTimeout);
}

void fskTxDone() {
    const auto& h = SX1276.Settings.FskPacketHandler;
    if ((rd(RegIrqFlags2) & IrqFlags2::PacketSent) == 0) {
        return;  // the line stood for an event that is no longer there
    }
    if (h.NbBytes < h.Size) {
        fskTxFailed();  // the packet ended before all of it was in the FIFO
        return;
    }
    TimerStop(&TxTimeoutTimer);
    SX1276.Settings.State = RF_IDLE;
    notify(&RadioEvents_t::TxDone);
}

}  // namespace

void SX1276OnDio0Irq(void* /*context*/) {
    auto& s = SX1276.Settings;
    // An edge held off while the main loop changed the activity is served afterwards: if
    // the line is low now, the event it stood for no longer holds under the current
    // mapping (a packet completed just as a send or sleep began) and is no event.
    if (SX1276GetDio0PinState() == 0) {
        return;
    }
    switch (s.State) {
        case RF_RX_RUNNING:
            if (s.Modem == MODEM_FSK) {
                fskRxDone();
            } else {
                loraRxDone();
            }
            break;
        case RF_TX_RUNNING:
            if (s.Modem == MODEM_FSK) {
                fskTxDone();
                break;
            }
            TimerStop(&TxTimeoutTimer);
            wr(RegIrqFlags, IrqFlags::TxDone);
            s.State = RF_IDLE;
            notify(&RadioEvents_t::TxDone);
            break;
        default:
            break;
    }
}

void SX1276OnDio1Irq(void* /*context*/) {
    auto& s = SX1276.Settings;
    if (s.State == RF_RX_RUNNING) {
        if (s.Modem == MODEM_FSK) {
            fskDrainFifo();
        } else if (SX1276GetDio1PinState() != 0 && (rd(RegIrqFlags) & IrqFlags::RxTimeout) != 0) {
            TimerStop(&RxTimeoutTimer);
            wr(RegIrqFlags, IrqFlags::RxTimeout);
            s.State = RF_IDLE;
            notify(&RadioEvents_t::RxTimeout);
        }
    } else if (s.State == RF_TX_RUNNING && s.Modem == MODEM_FSK) {
        if (!fskRefillFifo()) {
            fskTxFailed();
        }
    }
}

void SX1276OnDio2Irq(void* /*context*/) {
    auto& s = SX1276.Settings;
    if ((s.State != RF_RX_RUNNING && s.State != RF_TX_RUNNING) || SX1276GetDioPinState(2) == 0) {
        return;
    }
    if (s.Modem == MODEM_FSK) {
        if (s.State == RF_RX_RUNNING) {
            fskSyncAddress();
        }
        return;
    }
    if (!s.LoRa.FreqHopOn || (rd(RegIrqFlags) & IrqFlags::FhssChangeChannel) == 0) {
        return;
    }
    wr(RegIrqFlags, IrqFlags::FhssChangeChannel);
    if (RadioEvents != nullptr && RadioEvents->FhssChangeChannel != nullptr) {
        RadioEvents->FhssChangeChannel(
            static_cast<std::uint8_t>(rd(RegHopChannel) & HopChannel::ChannelMask));
    }
}

// Only a CAD that is running ends in CadDone: an edge left over from before a reset or a
// modem change (the line may even have been mapped to something else then) is no event.
void SX1276OnDio3Irq(void* /*context*/) {
    if (SX1276.Settings.Modem != MODEM_LORA || SX1276.Settings.State != RF_CAD ||
        SX1276GetDioPinState(3) == 0) {
        return;
    }
    const std::uint8_t flags = rd(RegIrqFlags);
    if ((flags & IrqFlags::CadDone) == 0) {
        return;
    }
    const bool detected = (flags & IrqFlags::CadDetected) != 0;
    wr(RegIrqFlags, detected ? IrqFlags::CadDetected | IrqFlags::CadDone : IrqFlags::CadDone);
    notify<&RadioEvents_t::CadDone>(detected);
}

void SX1276OnDio4Irq(void* /*context*/) {
    auto& s = SX1276.Settings;
    if (s.Modem == MODEM_FSK && s.State == RF_RX_RUNNING && SX1276GetDioPinState(4) != 0) {
        s.FskPacketHandler.PreambleDetected = 1;
    }
}

void SX1276OnTimeoutIrq(void* /*context*/) {
    PlainEvent RadioEvents_t::*report = nullptr;  // none: nothing timed out
    {
        // State is tested and acted on as one step: a DIO handler that ended the
        // operation first leaves RF_IDLE here, and then there is nothing to time out.
        const irq::DioIrqGuard guard;
        auto& s = SX1276.Settings;
        if (s.State == RF_RX_RUNNING) {
            if (s.Modem == MODEM_FSK) {
                clearFskPacketProgress();
                clearFskRxFlags();
                finishFskReception();
            }
            report = &RadioEvents_t::RxTimeout;
        } else if (s.State == RF_TX_RUNNING) {
            recoverAfterTxTimeout();
            report = &RadioEvents_t::TxTimeout;
        }
    }
    if (report != nullptr) {
        notify(report);
    }
}

// ------------------------------------------------------------------ measurements

std::uint32_t SX1276GetGfskTimeOnAirNumerator(std::uint16_t preambleLen, bool fixLen,
                                              std::uint8_t payloadLen, bool crcOn) {
    const std::uint32_t payloadBytes = payloadLen + (crcOn ? kFskCrcBytes : 0);
    return preambleLen * kBitsPerByte + (fixLen ? 0 : kBitsPerByte) +
           SyncConfig::SyncWordBytes * kBitsPerByte + payloadBytes * kBitsPerByte;
}

std::uint32_t SX1276GetLoRaBandwidthInHz(std::uint32_t bw) {
    return bw <= kLoRaBandwidthIndexMax ? kLoRaBandwidthHz[bw] : 0;
}

// (datasheet: LoRa time on air) symbols = preamble + 4.25 + payload symbols, in chips.
std::uint32_t SX1276GetLoRaTimeOnAirNumerator(std::uint32_t bandwidth, std::uint32_t datarate,
                                              std::uint8_t coderate, std::uint16_t preambleLen,
                                              bool fixLen, std::uint8_t payloadLen, bool crcOn) {
    if (datarate < kToaMinSf || datarate > kToaMaxSf) {
        return 0;  // no such spreading factor: no airtime, as for an unknown bandwidth
    }
    const std::int32_t sf = static_cast<std::int32_t>(datarate);
    const std::int32_t crDenom = coderate + 4;
    std::int32_t preamble = preambleLen;
    if ((sf == kSf5 || sf == ModemConfig2::SfMin) && preamble < kLoRaMinPreambleSf56) {
        preamble = kLoRaMinPreambleSf56;
    }
    const bool ldro = (bandwidth == kLoRaBwIndex125kHz &&
                       (sf == kLdroMinSf125kHz || sf == ModemConfig2::SfMax)) ||
                      (bandwidth == kLoRaBwIndex250kHz && sf == ModemConfig2::SfMax);
    // (datasheet: payload symbol count) ceil((8 PL - 4 SF + 28 + 16 CRC - 20 IH) / 4 SF).
    std::int32_t ceilNumerator =
        payloadLen * 8 + (crcOn ? kLoRaCrcBits : 0) - 4 * sf + (fixLen ? 0 : kLoRaHeaderBits);
    std::int32_t ceilDenominator;
    if (sf <= 6) {
        ceilDenominator = 4 * sf;
    } else {
        ceilNumerator += kLoRaPayloadBitsSf7Up;
        ceilDenominator = ldro ? 4 * (sf - 2) : 4 * sf;
    }
    if (ceilNumerator < 0) {
        ceilNumerator = 0;
    }
    std::int32_t intermediate =
        ((ceilNumerator + ceilDenominator - 1) / ceilDenominator) * crDenom + preamble +
        kLoRaSyncSymbols;
    if (sf <= 6) {
        intermediate += kLoRaExtraSymbolsSf56;
    }
    // The 0.25 symbol of the sync counted in quarters: (4 n + 1) * 2^SF / 4.
    return static_cast<std::uint32_t>((4 * intermediate + 1) * (1 << (sf - 2)));
}

std::uint32_t SX1276GetTimeOnAir(RadioModems_t modem, std::uint32_t bandwidth,
                                 std::uint32_t datarate, std::uint8_t coderate,
                                 std::uint16_t preambleLen, bool fixLen, std::uint8_t payloadLen,
                                 bool crcOn) {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
    if (modem == MODEM_FSK) {
        // At most 65535 preamble bytes, 8 + 24 header and 257 payload bytes: 1000 x the
        // bit count stays below 2^32.
        numerator =
            kMsPerSecond * SX1276GetGfskTimeOnAirNumerator(preambleLen, fixLen, payloadLen, crcOn);
        denominator = datarate;
    } else if (modem == MODEM_LORA) {
        // Chips / (bandwidth / 1000) instead of 1000 x chips / bandwidth: the same result,
        // since each bandwidth is a whole number of kHz, without the overflow of 1000 x
        // chips past about 34 s of airtime at 125 kHz.
        numerator = SX1276GetLoRaTimeOnAirNumerator(bandwidth, datarate, coderate, preambleLen,
                                                    fixLen, payloadLen, crcOn);
        denominator = SX1276GetLoRaBandwidthInHz(bandwidth) / kMsPerSecond;
    }
    if (denominator == 0) {
        return 0;
    }
    // The ceiling without numerator + denominator - 1, which a huge bit rate would wrap.
    return numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
}

std::int16_t SX1276ReadRssi(RadioModems_t modem) {
    if (modem == MODEM_FSK) {
        return static_cast<std::int16_t>(-(rd(RegRssiValueFsk) >> 1));
    }
    if (modem == MODEM_LORA) {
        return static_cast<std::int16_t>(rd(RegRssiValueLoRa) + loraRssiOffset());
    }
    return -1;
}

std::uint32_t SX1276Random() {
    std::uint32_t rnd = 0;
    SX1276SetModem(MODEM_LORA);
    wr(RegIrqFlagsMask, IrqMask::All);
    SX1276SetOpMode(OpMode::Receiver);
    for (std::uint32_t i = 0; i < kRandomBits; ++i) {
        DelayMs(kWakeFromSleepMs);  // a fresh wideband RSSI sample each millisecond
        rnd |= static_cast<std::uint32_t>(rd(RegRssiWideband) & RssiWideband::RandomBit) << i;
    }
    SX1276SetSleep();
    return rnd;
}

bool SX1276IsChannelFree(std::uint32_t freq, std::uint32_t rxBandwidth, std::int16_t rssiThresh,
                         std::uint32_t maxCarrierSenseTime) {
    bool status = true;
    SX1276SetSleep();
    SX1276SetModem(MODEM_FSK);
    SX1276SetChannel(freq);
    const std::uint8_t bwCode = GetFskBandwidthRegValue(rxBandwidth);
    if (bwCode == kFskBandwidthNoCode) {
        configError("FSK bandwidth", rxBandwidth);
        return false;  // never report an unmeasured channel as free
    }
    wr(RegRxBw, bwCode);
    wr(RegAfcBw, bwCode);
    SX1276SetOpMode(OpMode::Receiver);
    DelayMs(kWakeFromSleepMs);
    const TimerTime_t carrierSenseTime = TimerGetCurrentTime();
    while (TimerGetElapsedTime(carrierSenseTime) < maxCarrierSenseTime) {
        if (SX1276ReadRssi(MODEM_FSK) > rssiThresh) {
            status = false;
            break;
        }
    }
    SX1276SetSleep();
    return status;
}

// ------------------------------------------------------------------ start-up

void SX1276Init(RadioEvents_t* events) {
    RadioEvents = events;
    TimerInit(&TxTimeoutTimer, SX1276OnTimeoutIrq);
    TimerInit(&RxTimeoutTimer, SX1276OnTimeoutIrq);
    TimerInit(&RxTimeoutSyncWord, SX1276OnTimeoutIrq);
    SX1276IoInit();
    SX1276Reset();
    RxChainCalibration();
    SX1276SetOpMode(OpMode::Sleep);
    // Outside any guard: it enables the DIO lines the guard would otherwise restore.
    SX1276IoIrqInit(DioIrq);
    const irq::DioIrqGuard guard;
    loadRegisterTable();
    SX1276SetModem(MODEM_FSK);
    SX1276.Settings.State = RF_IDLE;
}
