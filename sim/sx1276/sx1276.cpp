// SX1276 behavioural model. Facts and section numbers cited here are from the chip-facts
// file the model is built from; choices where the datasheet is silent are marked "Choice:".
#include "sim/sx1276/sx1276.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <optional>
#include <unordered_set>

#include "sim/air/peer.h"

namespace sim {

namespace {

// ---- Register addresses (datasheet names). 0x00..0x0C and 0x40.. are common to both pages.
constexpr std::uint8_t RegFifo = 0x00;
constexpr std::uint8_t RegOpMode = 0x01;
constexpr std::uint8_t RegBitrateMsb = 0x02;
constexpr std::uint8_t RegBitrateLsb = 0x03;
constexpr std::uint8_t RegFdevMsb = 0x04;
constexpr std::uint8_t RegFdevLsb = 0x05;
constexpr std::uint8_t RegFrfMsb = 0x06;
constexpr std::uint8_t RegFrfMid = 0x07;
constexpr std::uint8_t RegFrfLsb = 0x08;
constexpr std::uint8_t RegPaConfig = 0x09;
constexpr std::uint8_t RegPaRamp = 0x0A;
constexpr std::uint8_t RegOcp = 0x0B;
constexpr std::uint8_t RegDioMapping1 = 0x40;
constexpr std::uint8_t RegDioMapping2 = 0x41;
constexpr std::uint8_t RegVersion = 0x42;
constexpr std::uint8_t RegFormerTemp = 0x5B;
constexpr std::uint8_t RegPaDac = 0x4D;
constexpr std::uint8_t RegBitRateFrac = 0x5D;

// FSK/OOK page.
constexpr std::uint8_t RegRxConfig = 0x0D;
constexpr std::uint8_t RegRssiConfig = 0x0E;
constexpr std::uint8_t RegRssiThresh = 0x10;
constexpr std::uint8_t RegRssiValueFsk = 0x11;
constexpr std::uint8_t RegRxBw = 0x12;
constexpr std::uint8_t RegAfcBw = 0x13;
constexpr std::uint8_t RegAfcFei = 0x1A;
constexpr std::uint8_t RegPreambleDetect = 0x1F;
constexpr std::uint8_t RegRxTimeout1 = 0x20;
constexpr std::uint8_t RegRxTimeout2 = 0x21;
constexpr std::uint8_t RegRxTimeout3 = 0x22;
constexpr std::uint8_t RegPreambleMsbFsk = 0x25;
constexpr std::uint8_t RegPreambleLsbFsk = 0x26;
constexpr std::uint8_t RegSyncConfig = 0x27;
constexpr std::uint8_t RegSyncValue1 = 0x28;
constexpr std::uint8_t RegPacketConfig1 = 0x30;
constexpr std::uint8_t RegPacketConfig2 = 0x31;
constexpr std::uint8_t RegPayloadLengthFsk = 0x32;
constexpr std::uint8_t RegNodeAdrs = 0x33;
constexpr std::uint8_t RegBroadcastAdrs = 0x34;
constexpr std::uint8_t RegFifoThresh = 0x35;
constexpr std::uint8_t RegSeqConfig1 = 0x36;
constexpr std::uint8_t RegImageCal = 0x3B;
constexpr std::uint8_t RegTemp = 0x3C;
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
constexpr std::uint8_t RegFeiMsb = 0x28;
constexpr std::uint8_t RegFeiLsb = 0x2A;
constexpr std::uint8_t RegRssiWideband = 0x2C;
constexpr std::uint8_t RegInvertIQ = 0x33;
constexpr std::uint8_t RegSyncWord = 0x39;

// RegOpMode fields.
constexpr std::uint8_t OpModeLongRange = 0x80;
constexpr std::uint8_t OpModeAccessSharedReg = 0x40;  // LoRa page only
constexpr std::uint8_t OpModeModulationMask = 0x60;   // FSK page only
constexpr std::uint8_t OpModeOok = 0x20;
constexpr std::uint8_t OpModeModeMask = 0x07;

// LoRa RegIrqFlags / RegIrqFlagsMask bits (write 1 to clear; mask 1 = event suppressed).
namespace lirq {
constexpr std::uint8_t RxTimeout = 0x80;
constexpr std::uint8_t RxDone = 0x40;
constexpr std::uint8_t PayloadCrcError = 0x20;
constexpr std::uint8_t ValidHeader = 0x10;
constexpr std::uint8_t TxDone = 0x08;
constexpr std::uint8_t CadDone = 0x04;
constexpr std::uint8_t FhssChangeChannel = 0x02;
constexpr std::uint8_t CadDetected = 0x01;
}  // namespace lirq

// FSK RegIrqFlags1 latched bits (write 1 to clear); the others follow the chip state.
namespace firq1 {
constexpr std::uint8_t ModeReady = 0x80;
constexpr std::uint8_t RxReady = 0x40;
constexpr std::uint8_t TxReady = 0x20;
constexpr std::uint8_t PllLock = 0x10;
constexpr std::uint8_t Rssi = 0x08;
constexpr std::uint8_t Timeout = 0x04;
constexpr std::uint8_t PreambleDetect = 0x02;
constexpr std::uint8_t SyncAddressMatch = 0x01;
constexpr std::uint8_t Clearable = Rssi | PreambleDetect | SyncAddressMatch;
}  // namespace firq1
namespace firq2 {
constexpr std::uint8_t FifoFull = 0x80;
constexpr std::uint8_t FifoEmpty = 0x40;
constexpr std::uint8_t FifoLevel = 0x20;
constexpr std::uint8_t FifoOverrun = 0x10;
constexpr std::uint8_t PacketSent = 0x08;
constexpr std::uint8_t PayloadReady = 0x04;
constexpr std::uint8_t CrcOk = 0x02;
// Bit 0 LowBat stays 0: the battery monitor is not modelled.
}  // namespace firq2

constexpr std::size_t kFskFifoSize = 64;
constexpr std::uint32_t kFxosc = 32'000'000;

// Timing (chip-facts 3.5, 11, 14.7, 14.8).
constexpr Nanos kPorReady = 10 * kNsPerMs;
constexpr Nanos kResetReady = 5 * kNsPerMs;
constexpr Nanos kResetMinEffective = 1 * kNsPerUs;
constexpr Nanos kResetMinPulse = 100 * kNsPerUs;
constexpr Nanos kTsOsc = 250 * kNsPerUs;
constexpr Nanos kTsFs = 60 * kNsPerUs;
// The transmitter's shortest start-up once the synthesiser runs: OOK's 5 us + Tbit/2 (FSK
// adds 1.25 x PaRamp, LoRa the PA ramp of at least 10 us).
constexpr Nanos kShortestTxStartUp = 5 * kNsPerUs;
constexpr Nanos kImageCalTime = 10 * kNsPerMs;

// RegPaRamp ramp times in µs (datasheet RegPaRamp table).
constexpr std::array<std::uint32_t, 16> kPaRampUs = {3400, 2000, 1000, 500, 250, 125, 100, 62,
                                                     50,   40,   31,   25,  20,  15,  12,  10};

// LoRa bandwidths are 500 kHz divided by these (7.8 kHz = 500/64 ... 500 kHz = 500/1), which
// keeps symbol times exact in nanoseconds.
constexpr std::array<std::uint32_t, 10> kLoraBwDivider = {64, 48, 32, 24, 16, 12, 8, 4, 2, 1};

// RegOcp: OcpOn (bit 5) and OcpTrim (bits 4-0); Imax = 45 + 5 x trim mA up to trim 15,
// -30 + 10 x trim mA up to 27, 240 mA above (datasheet RegOcp).
constexpr std::uint8_t OcpOn = 0x20;
constexpr std::uint8_t OcpTrimMask = 0x1F;
// PA_BOOST supply current against output power: about 87 mA at +17 dBm and 120 mA at
// +20 dBm (datasheet current table), about 11 mA per dB between.
constexpr double kPaBoostMaPer17Dbm = 87.0;
constexpr double kPaBoostMaPerDb = 11.0;
// +20 dBm is rated for at most 1 % duty cycle; the model judges it over an hour.
constexpr Nanos kDutyWindow = 3600 * kNsPerS;
constexpr Nanos kDutyBudget = kDutyWindow / 100;
// Low data rate optimisation is mandatory above this symbol time (datasheet).
constexpr Nanos kLdroMandatorySymbol = 16 * kNsPerMs;
// Packet RSSI: the 16/15-corrected reading is linear up to here, then compresses.
constexpr double kPktRssiLinearTopDbm = -100.0;
constexpr double kPktRssiCompressionSpanDb = 50.0;

// FSK receiver wake-up time TS_RE against the receiver bandwidth (chip-facts 3.5).
struct TsRe {
    double bw_hz;
    Nanos time;
};
constexpr std::array<TsRe, 21> kTsRe = {
    {{2600, 2330 * kNsPerUs}, {3100, 1940 * kNsPerUs}, {3900, 1560 * kNsPerUs},
     {5200, 1180 * kNsPerUs}, {6300, 984 * kNsPerUs},  {7800, 791 * kNsPerUs},
     {10400, 601 * kNsPerUs}, {12500, 504 * kNsPerUs}, {15600, 407 * kNsPerUs},
     {20800, 313 * kNsPerUs}, {25000, 264 * kNsPerUs}, {31300, 215 * kNsPerUs},
     {41700, 169 * kNsPerUs}, {50000, 144 * kNsPerUs}, {62500, 119 * kNsPerUs},
     {83300, 97 * kNsPerUs},  {100000, 84 * kNsPerUs}, {125000, 71 * kNsPerUs},
     {166700, 85 * kNsPerUs}, {200000, 74 * kNsPerUs}, {250000, 63 * kNsPerUs}}};

std::string format(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

double noise_floor_dbm(double bandwidth_hz) {
    return Air::noise_floor_dbm(static_cast<std::uint32_t>(std::lround(bandwidth_hz)));
}

std::uint8_t clamp_u8(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

bool is_rx_side(Sx1276::Mode m) {
    return m == Sx1276::Mode::FsRx || m == Sx1276::Mode::RxContinuous ||
           m == Sx1276::Mode::RxSingle || m == Sx1276::Mode::Cad;
}
bool is_tx_side(Sx1276::Mode m) {
    return m == Sx1276::Mode::FsTx || m == Sx1276::Mode::Tx;
}
int synth_side(Sx1276::Mode m) {
    return is_rx_side(m) ? 2 : is_tx_side(m) ? 1 : 0;
}

// Power-on values (chip-facts 2.2 "Reset" column; 14.8).
void load_reset_values(std::array<std::uint8_t, 128>& fsk, std::array<std::uint8_t, 128>& lora) {
    fsk.fill(0x00);
    lora.fill(0x00);
    // Common registers live in the FSK array.
    const std::pair<std::uint8_t, std::uint8_t> common[] = {
        {RegOpMode, 0x09},  // decision 14.1: FSK/OOK page, low-frequency bank, standby
        {RegBitrateMsb, 0x1A},  {RegBitrateLsb, 0x0B},  {RegFdevMsb, 0x00}, {RegFdevLsb, 0x52},
        {RegFrfMsb, 0x6C},      {RegFrfMid, 0x80},      {RegFrfLsb, 0x00},  {RegPaConfig, 0x4F},
        {RegPaRamp, 0x09},      {0x0B, 0x2B},           {0x0C, 0x20},       {RegDioMapping1, 0x00},
        {RegDioMapping2, 0x00}, {RegVersion, 0x12},     {0x44, 0x2D},       {0x4B, 0x09},
        {RegPaDac, 0x84},       {RegBitRateFrac, 0x00}, {0x61, 0x13},       {0x62, 0x0E},
        {0x63, 0x5B},           {0x64, 0xDB},           {0x70, 0xD0},
    };
    for (auto [a, v] : common) {
        fsk[a] = v;
    }
    const std::pair<std::uint8_t, std::uint8_t> fsk_page[] = {
        {RegRxConfig, 0x08},
        {RegRssiConfig, 0x02},
        {0x0F, 0x0A},
        {RegRssiThresh, 0xFF},
        {RegRxBw, 0x15},
        {RegAfcBw, 0x0B},
        {0x14, 0x28},
        {0x15, 0x0C},
        {0x16, 0x12},
        {0x17, 0x47},
        {0x18, 0x32},
        {0x19, 0x3E},
        {RegPreambleDetect, 0x40},
        {0x24, 0x05},
        {RegPreambleLsbFsk, 0x03},
        {RegSyncConfig, 0x93},
        // Choice: the Reset column (0x55) rather than the recommended default (0x01).
        {0x28, 0x55},
        {0x29, 0x55},
        {0x2A, 0x55},
        {0x2B, 0x55},
        {0x2C, 0x55},
        {0x2D, 0x55},
        {0x2E, 0x55},
        {0x2F, 0x55},
        {RegPacketConfig1, 0x90},
        {RegPacketConfig2, 0x40},
        {RegPayloadLengthFsk, 0x40},
        {RegFifoThresh, 0x0F},
        {0x39, 0xF5},
        {0x3A, 0x20},
        {RegImageCal, 0x82},
        {0x3D, 0x02},
    };
    for (auto [a, v] : fsk_page) {
        fsk[a] = v;
    }
    const std::pair<std::uint8_t, std::uint8_t> lora_page[] = {
        {RegFifoTxBaseAddr, 0x80},
        {RegModemStat, 0x10},
        {RegModemConfig1, 0x72},
        {RegModemConfig2, 0x70},
        {RegSymbTimeoutLsb, 0x64},
        {RegPreambleLsbLora, 0x08},
        {RegPayloadLengthLora, 0x01},
        {RegMaxPayloadLength, 0xFF},
        {RegModemConfig3, 0x04},
        // Choice (facts silent): IF frequency 2 and high-bandwidth optimise 1 take the values
        // the real chip reads after reset as far as known; InvertIQ2 reads 0x1D (normal IQ).
        {0x2F, 0x20},
        {0x31, 0xC3},
        {RegInvertIQ, 0x27},
        {0x36, 0x03},
        {0x37, 0x0A},
        {RegSyncWord, 0x12},
        {0x3B, 0x1D},
    };
    for (auto [a, v] : lora_page) {
        lora[a] = v;
    }
}

bool read_only(bool lora_page, std::uint8_t a) {
    // Registers whose table value is "n/a" (chip-facts 2.2): the chip writes them.
    if (a == RegVersion || a == RegFormerTemp) {
        return true;
    }
    if (a < 0x0D || a > 0x3F) {
        return false;
    }
    if (!lora_page) {
        return a == RegRssiValueFsk || a == RegTemp;
    }
    return a == RegFifoRxCurrentAddr || (a >= RegRxNbBytes && a <= RegHopChannel) ||
           a == RegFifoRxByteAddr || (a >= RegFeiMsb && a <= RegFeiLsb) || a == RegRssiWideband;
}

std::string reg_name(bool lora_page, std::uint8_t a) {
    static const std::pair<std::uint8_t, const char*> lora_names[] = {
        {RegFifoRxCurrentAddr, "RegFifoRxCurrentAddr"},
        {RegRxNbBytes, "RegRxNbBytes"},
        {RegRxHeaderCntValueMsb, "RegRxHeaderCntValueMsb"},
        {RegRxHeaderCntValueLsb, "RegRxHeaderCntValueLsb"},
        {RegRxPacketCntValueMsb, "RegRxPacketCntValueMsb"},
        {RegRxPacketCntValueLsb, "RegRxPacketCntValueLsb"},
        {RegModemStat, "RegModemStat"},
        {RegPktSnrValue, "RegPktSnrValue"},
        {RegPktRssiValue, "RegPktRssiValue"},
        {RegRssiValueLora, "RegRssiValue"},
        {RegHopChannel, "RegHopChannel"},
        {RegFifoRxByteAddr, "RegFifoRxByteAddr"},
        {RegFeiMsb, "RegFeiMsb"},
        {0x29, "RegFeiMid"},
        {RegFeiLsb, "RegFeiLsb"},
        {RegRssiWideband, "RegRssiWideband"}};
    if (a == RegVersion) {
        return "RegVersion (0x42)";
    }
    if (a == RegFormerTemp) {
        return "RegFormerTemp (0x5B)";
    }
    if (lora_page) {
        for (auto [r, n] : lora_names) {
            if (r == a) {
                return format("%s (LoRa page 0x%02X)", n, a);
            }
        }
    } else if (a == RegRssiValueFsk) {
        return "RegRssiValue (FSK page 0x11)";
    } else if (a == RegTemp) {
        return "RegTemp (FSK page 0x3C)";
    }
    return format("register 0x%02X", a);
}

}  // namespace

// ============================================================================================

struct Sx1276::Impl {
    Impl(Scheduler& s, Channel* a, Options o) : sched(s), air(a), opt(o), own_random(o.seed) {}

    Scheduler& sched;
    Channel* air;
    Options opt;
    int port = -1;
    // Without an air the chip draws from its own generator; on an air, from the air's
    // (the simulation's one generator).
    Random own_random;
    Random& random() { return air ? air->random() : own_random; }

    // Datasheet-rule state: the end of the oscillator start-up after sleep, +20 dBm
    // transmissions of the last hour (start, end; end 0 while on), and the configuration
    // each once-per-configuration warning was last given for.
    Nanos osc_ready_at = 0;
    std::deque<std::pair<Nanos, Nanos>> high_power;
    std::optional<std::uint32_t> ocp_warned_for;
    std::optional<std::uint32_t> lora_cfg_warned_for;

    // Registers: common addresses and the FSK page in `fsk`, the LoRa page in `lora`.
    std::array<std::uint8_t, 128> fsk{};
    std::array<std::uint8_t, 128> lora{};

    // Pins and reset.
    bool nss = true;
    bool nreset = true;  // line level (undriven = high)
    bool held = false;   // reset has taken effect and the line is still low
    std::uint64_t reset_edge = 0;
    Nanos reset_low_since = 0;
    Nanos ready_at = kPorReady;

    // Current SPI frame.
    bool in_frame = false;
    Nanos frame_start = 0;
    std::vector<std::uint8_t> frame_mosi, frame_miso;
    std::uint8_t frame_addr = 0;
    bool frame_write = false;
    bool frame_fifo = false;
    bool frame_ignored = false;
    bool frame_fifo_warned = false;

    // Observers and logs.
    std::vector<std::function<void(int, bool)>> dio_observers;
    std::vector<std::function<void(Nanos, const std::string&)>> warning_observers;
    std::vector<FrameObserver> frame_observers;
    std::vector<std::pair<Nanos, std::string>> warnings;
    std::array<bool, 6> dio_level{};

    // Events: `gen` changes on every mode change and reset, so stale modem events do nothing.
    EventSet pending{sched};
    std::uint64_t gen = 0;

    // Mode state.
    Mode active = Mode::Standby;  // what the chip does (reserved FSK codes act as standby)
    Nanos mode_ready_at = kPorReady;
    Nanos pll_lock_at = 0;
    std::uint32_t frf_hz = 434'000'000;  // latched synthesizer frequency
    Nanos cal_end = 0;
    bool cal_forever = false;

    // Air.
    std::optional<std::uint64_t> air_tx;  // our transmission on the air
    bool listening = false;

    // LoRa modem.
    std::array<std::uint8_t, 256> lfifo{};
    std::uint8_t rx_write_ptr = 0;
    bool rx_single_window_open = false;
    struct LoraLock {
        bool active = false;
        std::uint64_t tx_id = 0;
        bool header_done = false;
        bool header_ok = false;
        std::size_t length = 0;  // what the transmitter's header announces
        bool tx_implicit = false;
        std::uint8_t tx_cr = 1;
    } llock;
    std::uint8_t rssi_last_lora = 0;
    std::uint8_t wideband_last = 0;
    std::uint8_t last_rx_cr = 0;

    // FSK packet engine.
    std::deque<std::uint8_t> ffifo;
    bool fifo_level = false;  // refreshed only on FIFO traffic (chip-facts 6.1)
    bool fifo_overrun = false;
    bool packet_sent = false;
    bool payload_ready = false;
    bool crc_ok = false;
    bool timeout = false;
    bool tx_ready = false;
    bool rx_ready = false;
    std::uint8_t irq1_latched = 0;
    std::uint8_t rssi_last_fsk = 0xFF;
    enum class FskTx : std::uint8_t { Idle, Waiting, Sending, Done } ftx = FskTx::Idle;
    std::vector<std::uint8_t> ftx_bytes;  // bytes taken from the FIFO for this packet
    std::size_t ftx_total = 0;
    Nanos ftx_start = 0, ftx_end = 0;
    bool ftx_announced = false;
    bool ftx_underrun = false;
    enum class FskRx : std::uint8_t { Idle, Searching, Receiving, Done } frx = FskRx::Idle;
    std::uint64_t rx_gen = 0;
    std::uint64_t frx_tx_id = 0;
    std::vector<std::uint8_t> frx_stream;  // what the receiver will shift in
    std::size_t frx_expected = 0;          // bytes of this packet that go to the FIFO
    std::size_t frx_pushed = 0;
    bool frx_mismatch = false;
    bool seen_rssi = false, seen_preamble = false, seen_sync = false;

    // ---------------------------------------------------------------- helpers

    Nanos now() const { return sched.now(); }

    template <class F>
    void post(Nanos when, F fn) {
        pending.at(when, std::move(fn));
    }
    // An event that belongs to the current mode (dropped after a mode change or reset).
    template <class F>
    void post_mode(Nanos when, F fn) {
        const auto g = gen;
        post(when, [this, g, fn = std::move(fn)]() mutable {
            if (g == gen) {
                fn();
            }
        });
    }
    // An event that belongs to the current FSK receive run (dropped on restart too).
    template <class F>
    void post_rx(Nanos when, F fn) {
        const auto g = gen;
        const auto r = rx_gen;
        post(when, [this, g, r, fn = std::move(fn)]() mutable {
            if (g == gen && r == rx_gen) {
                fn();
            }
        });
    }

    void warn(std::string_view rule, const std::string& detail) {
        std::string text(rule);
        text += ": ";
        text += detail;
        warnings.emplace_back(now(), text);
        for (auto& o : warning_observers) {
            o(now(), text);
        }
    }

    bool chip_ready() const { return nreset && !held && now() >= ready_at; }
    bool lora_mode() const { return (fsk[RegOpMode] & OpModeLongRange) != 0; }
    bool lora_page_visible() const {
        return lora_mode() && (fsk[RegOpMode] & OpModeAccessSharedReg) == 0;
    }
    Mode mode_field() const { return static_cast<Mode>(fsk[RegOpMode] & OpModeModeMask); }
    bool ook() const { return (fsk[RegOpMode] & OpModeModulationMask) == OpModeOok; }
    bool mode_ready() const { return now() >= mode_ready_at; }
    bool pll_locked() const { return synth_side(active) != 0 && now() >= pll_lock_at; }

    std::uint8_t& store(bool lora_page, std::uint8_t a) {
        return (lora_page && a >= 0x0D && a <= 0x3F) ? lora[a] : fsk[a];
    }
    std::uint8_t stored(bool lora_page, std::uint8_t a) const {
        return (lora_page && a >= 0x0D && a <= 0x3F) ? lora[a] : fsk[a];
    }

    std::uint32_t frf_register_hz() const {
        const std::uint64_t frf = (std::uint64_t{fsk[RegFrfMsb]} << 16) |
                                  (std::uint64_t{fsk[RegFrfMid]} << 8) | fsk[RegFrfLsb];
        return static_cast<std::uint32_t>((frf * kFxosc + (1u << 18)) >> 19);
    }
    double rssi_offset() const { return frf_hz <= 525'000'000 ? -164.0 : -157.0; }

    int tx_power_dbm() const {
        const std::uint8_t pa = fsk[RegPaConfig];
        const int out = pa & 0x0F;
        if (pa & 0x80) {
            // PA_BOOST; +20 dBm mode with PaDac = 0x7 (chip-facts 7.6).
            return (fsk[RegPaDac] & 0x07) == 0x07 ? 20 - (15 - out) : 17 - (15 - out);
        }
        const double pmax = 10.8 + 0.6 * ((pa >> 4) & 0x07);
        return static_cast<int>(std::lround(pmax - (15 - out)));
    }

    // ---------------------------------------------------------------- LoRa configuration

    struct LoraCfg {
        int sf, bw_code, cr;
        bool implicit, crc, ldro;
        int preamble;
        std::uint8_t sync;
        bool iq_tx_inverted, iq_rx_inverted;
    };
    LoraCfg lora_cfg() const {
        LoraCfg c{};
        // Choice: reserved codes are clamped to the nearest defined one (the datasheet does
        // not say what the modem does with them).
        c.sf = std::clamp(lora[RegModemConfig2] >> 4, 6, 12);
        c.bw_code = std::min(lora[RegModemConfig1] >> 4, 9);
        c.cr = std::clamp((lora[RegModemConfig1] >> 1) & 0x07, 1, 4);
        c.implicit = (lora[RegModemConfig1] & 0x01) != 0;
        c.crc = (lora[RegModemConfig2] & 0x04) != 0;
        c.ldro = (lora[RegModemConfig3] & 0x08) != 0;
        c.preamble = (lora[RegPreambleMsbLora] << 8) | lora[RegPreambleLsbLora];
        c.sync = lora[RegSyncWord];
        // RegInvertIQ: bit 0 = 1 transmits normal IQ, bit 6 = 1 receives inverted IQ.
        c.iq_tx_inverted = (lora[RegInvertIQ] & 0x01) == 0;
        c.iq_rx_inverted = (lora[RegInvertIQ] & 0x40) != 0;
        return c;
    }
    LoRaSettings lora_settings(const LoraCfg& c, bool for_tx) const {
        LoRaSettings s;
        s.spreading_factor = static_cast<std::uint8_t>(c.sf);
        s.bandwidth_hz = Sx1276::lora_bandwidth_hz(c.bw_code);
        s.coding_rate = static_cast<std::uint8_t>(c.cr);
        s.implicit_header = c.implicit;
        s.crc_on = c.crc;
        s.preamble_symbols = static_cast<std::uint16_t>(c.preamble);
        s.sync_word = c.sync;
        s.iq_inverted = for_tx ? c.iq_tx_inverted : c.iq_rx_inverted;
        s.low_data_rate_optimize = c.ldro;
        return s;
    }

    // ---------------------------------------------------------------- FSK configuration

    bool fsk_packet_mode() const { return (fsk[RegPacketConfig2] & 0x40) != 0; }
    std::uint64_t bitrate16() const {
        // BitRate = FXOSC / (BitRate + BitrateFrac/16); the fraction is ignored in OOK.
        std::uint64_t br = ((std::uint64_t{fsk[RegBitrateMsb]} << 8) | fsk[RegBitrateLsb]) * 16;
        if (!ook()) {
            br += fsk[RegBitRateFrac] & 0x0F;
        }
        return std::max<std::uint64_t>(br, 1);
    }
    // Duration of `bits` bits at the programmed bit rate: bits * (br16/16) / 32 MHz.
    Nanos fsk_bits(std::uint64_t bits) const { return bits * bitrate16() * 125 / 64; }
    std::uint32_t fsk_bitrate() const {
        return static_cast<std::uint32_t>((std::uint64_t{kFxosc} * 16 + bitrate16() / 2) /
                                          bitrate16());
    }
    static double rx_bw_hz(std::uint8_t reg) {
        const int mant_code = (reg >> 3) & 0x03;
        const int mant = mant_code == 0 ? 16 : mant_code == 1 ? 20 : 24;
        return double(kFxosc) / (mant * double(1u << ((reg & 0x07) + 2)));
    }
    Nanos ts_re() const {
        // The active bandwidth is AfcBw when AfcAutoOn (chip-facts 3.5).
        const double bw = rx_bw_hz((fsk[RegRxConfig] & 0x10) ? fsk[RegAfcBw] : fsk[RegRxBw]);
        const TsRe* best = &kTsRe[0];
        for (const auto& e : kTsRe) {
            if (std::fabs(e.bw_hz - bw) < std::fabs(best->bw_hz - bw)) {
                best = &e;
            }
        }
        return best->time;
    }
    std::vector<std::uint8_t> fsk_sync_word() const {
        std::vector<std::uint8_t> s;
        if (fsk[RegSyncConfig] & 0x10) {
            const int n = (fsk[RegSyncConfig] & 0x07) + 1;
            for (int i = 0; i < n; ++i) {
                s.push_back(fsk[RegSyncValue1 + i]);
            }
        }
        return s;
    }
    FskSettings fsk_settings() const {
        FskSettings s;
        s.bitrate = fsk_bitrate();
        s.fdev_hz = static_cast<std::uint32_t>(
            ((((std::uint64_t{fsk[RegFdevMsb]} & 0x3F) << 8) | fsk[RegFdevLsb]) * kFxosc +
             (1u << 18)) >>
            19);
        s.sync_word = fsk_sync_word();
        s.variable_length = (fsk[RegPacketConfig1] & 0x80) != 0;
        s.crc_on = (fsk[RegPacketConfig1] & 0x10) != 0;
        s.preamble_bytes =
            static_cast<std::uint16_t>((fsk[RegPreambleMsbFsk] << 8) | fsk[RegPreambleLsbFsk]);
        return s;
    }

    // ---------------------------------------------------------------- DIO lines

    bool lora_flag(std::uint8_t bit) const { return (lora[RegIrqFlags] & bit) != 0; }

    bool dio_signal(int pin) const {
        if (!chip_ready()) {
            return false;
        }
        const int map = pin < 4 ? (fsk[RegDioMapping1] >> (6 - 2 * pin)) & 0x03
                                : (fsk[RegDioMapping2] >> (6 - 2 * (pin - 4))) & 0x03;
        if (map == 3 && lora_mode()) {
            return false;
        }
        // ClkOut and Data cannot be shown as a level; they read low (clock output off).
        if (lora_mode()) {  // chip-facts 5.1
            switch (pin) {
                case 0:
                    return lora_flag(map == 0   ? lirq::RxDone
                                     : map == 1 ? lirq::TxDone
                                                : lirq::CadDone);
                case 1:
                    return lora_flag(map == 0   ? lirq::RxTimeout
                                     : map == 1 ? lirq::FhssChangeChannel
                                                : lirq::CadDetected);
                case 2:
                    return lora_flag(lirq::FhssChangeChannel);
                case 3:
                    return lora_flag(map == 0   ? lirq::CadDone
                                     : map == 1 ? lirq::ValidHeader
                                                : lirq::PayloadCrcError);
                case 4:
                    return map == 0 ? lora_flag(lirq::CadDetected) : pll_locked();
                default:
                    return map == 0 ? mode_ready() : false;
            }
        }
        const bool rx = active == Mode::RxContinuous;
        const bool tx = active == Mode::Tx;
        const bool rssi_pd = (fsk[RegDioMapping2] & 0x01)
                                 ? (irq1_latched & firq1::PreambleDetect) != 0
                                 : (irq1_latched & firq1::Rssi) != 0;
        const bool sync = (irq1_latched & firq1::SyncAddressMatch) != 0;
        if (fsk_packet_mode()) {  // chip-facts 5.2, decision 14.6
            switch (pin) {
                case 0:
                    return map == 0   ? (rx   ? payload_ready
                                         : tx ? packet_sent
                                              : false)
                           : map == 1 ? rx && crc_ok
                                      : false;
                case 1:
                    return map == 0   ? fifo_level
                           : map == 1 ? ffifo.empty()
                           : map == 2 ? ffifo.size() >= kFskFifoSize
                                      : false;
                case 2:
                    return map == 0   ? ffifo.size() >= kFskFifoSize
                           : map == 1 ? rx && rx_ready
                           : map == 2 ? rx && timeout
                                      : rx && sync;
                case 3:
                    return (map == 0 || map == 2) ? ffifo.empty() : tx_ready;
                case 4:
                    return map == 0   ? false
                           : map == 1 ? pll_locked()
                           : map == 2 ? rx && timeout
                                      : rx && rssi_pd;
                default:
                    return map == 1 ? pll_locked() : map == 3 ? mode_ready() : false;
            }
        }
        switch (pin) {  // continuous mode, chip-facts 5.3
            case 0:
                return map == 0   ? (rx ? sync : tx_ready)
                       : map == 1 ? rx && rssi_pd
                       : map == 2 ? (rx ? rx_ready : tx_ready)
                                  : false;
            case 3:
                return map == 0 ? timeout : map == 1 ? rssi_pd : false;
            case 4:
                return map == 1   ? pll_locked()
                       : map == 2 ? timeout
                       : map == 3 ? mode_ready()
                                  : false;
            case 5:
                return map == 1   ? pll_locked()
                       : map == 2 ? rssi_pd
                       : map == 3 ? mode_ready()
                                  : false;
            default:
                return false;  // DIO1 DCLK, DIO2 DATA
        }
    }

    void update_dios() {
        for (int pin = 0; pin < 6; ++pin) {
            const bool level = dio_signal(pin);
            if (level != dio_level[pin]) {
                dio_level[pin] = level;
                for (auto& o : dio_observers) {
                    o(pin, level);
                }
            }
        }
    }

    void raise_lora(std::uint8_t bits) {
        // Decision 14.3: a masked interrupt sets no flag (and so drives no DIO).
        lora[RegIrqFlags] |= static_cast<std::uint8_t>(bits & ~lora[RegIrqFlagsMask]);
        update_dios();
    }

    // ---------------------------------------------------------------- PA and its rules

    bool high_power_mode() const {
        return (fsk[RegPaConfig] & 0x80) != 0 && (fsk[RegPaDac] & 0x07) == 0x07;
    }
    double ocp_limit_ma() const {
        const int trim = fsk[RegOcp] & OcpTrimMask;
        return trim <= 15 ? 45.0 + 5.0 * trim : trim <= 27 ? -30.0 + 10.0 * trim : 240.0;
    }
    // Radiated power: the programmed one, unless the PA_BOOST current it needs is above
    // the over-current limit; then the limit holds the current, and the power, down.
    int radiated_power_dbm() {
        const int wanted = tx_power_dbm();
        if ((fsk[RegPaConfig] & 0x80) == 0 || (fsk[RegOcp] & OcpOn) == 0) {
            return wanted;
        }
        const double needed_ma = kPaBoostMaPer17Dbm + kPaBoostMaPerDb * (wanted - 17);
        const double limit_ma = ocp_limit_ma();
        if (needed_ma <= limit_ma) {
            return wanted;
        }
        const int limited =
            static_cast<int>(std::floor(17.0 + (limit_ma - kPaBoostMaPer17Dbm) / kPaBoostMaPerDb));
        const std::uint32_t key = (std::uint32_t{fsk[RegPaConfig]} << 16) |
                                  (std::uint32_t{fsk[RegPaDac]} << 8) | fsk[RegOcp];
        if (ocp_warned_for != key) {
            ocp_warned_for = key;
            warn(sx1276_rule::kOverCurrent,
                 format("%+d dBm needs about %.0f mA, RegOcp 0x%02X limits the PA to %.0f mA; "
                        "radiating %+d dBm",
                        wanted, needed_ma, fsk[RegOcp], limit_ma, limited));
        }
        return std::min(wanted, limited);
    }

    // +20 dBm time already used in the hour before now.
    Nanos high_power_used() {
        const Nanos from = now() > kDutyWindow ? now() - kDutyWindow : 0;
        while (!high_power.empty() && high_power.front().second != 0 &&
               high_power.front().second <= from) {
            high_power.pop_front();
        }
        Nanos used = 0;
        for (const auto& [start, end] : high_power) {
            const Nanos stop = end == 0 ? now() : end;
            used += stop - std::max(start, from);
        }
        return used;
    }

    // Puts our transmission on the air (its power after the over-current limit) and
    // watches the +20 dBm duty cycle. `tx.end` 0: on until the mode changes.
    void send_on_air(Transmission tx) {
        tx.source = port;
        tx.power_dbm = radiated_power_dbm();
        if (high_power_mode()) {
            const Nanos used = high_power_used();
            const Nanos left = used < kDutyBudget ? kDutyBudget - used : 0;
            high_power.emplace_back(now(), 0);
            auto breach = [this, used](Nanos length) {
                warn(sx1276_rule::kDutyCycle,
                     format("+20 dBm for %.3f s within an hour (%.3f s before this "
                            "transmission); at most %.0f s is allowed",
                            double(used + length) / double(kNsPerS), double(used) / double(kNsPerS),
                            double(kDutyBudget) / double(kNsPerS)));
            };
            if (tx.end != 0 && tx.end - now() > left) {
                breach(tx.end - now());
            } else if (tx.end == 0) {
                const Nanos at = now() + left;
                post_mode(at, [breach, left] { breach(left); });
            }
        }
        if (air) {
            air_tx = air->transmit(port, tx);
        }
    }

    void pa_off() {
        if (!high_power.empty() && high_power.back().second == 0) {
            high_power.back().second = std::max(now(), high_power.back().first + 1);
        }
    }

    // ---------------------------------------------------------------- reset

    void stop_air() {
        if (air && air_tx) {
            air->stop(*air_tx);
        }
        air_tx.reset();
        pa_off();
        if (air && listening) {
            air->listen(port, std::nullopt);
        }
        listening = false;
    }

    void reset_state() {
        ++gen;
        ++rx_gen;
        stop_air();
        load_reset_values(fsk, lora);
        fsk[RegVersion] = opt.version;
        active = Mode::Standby;
        pll_lock_at = 0;
        frf_hz = frf_register_hz();
        cal_end = 0;
        cal_forever = false;
        lfifo.fill(0);
        rx_write_ptr = 0;
        rx_single_window_open = false;
        llock = {};
        rssi_last_lora = 0;
        wideband_last = 0;
        last_rx_cr = 0;
        ffifo.clear();
        fifo_level = false;
        fifo_overrun = false;
        packet_sent = payload_ready = crc_ok = timeout = tx_ready = rx_ready = false;
        irq1_latched = 0;
        rssi_last_fsk = 0xFF;
        ftx = FskTx::Idle;
        frx = FskRx::Idle;
    }

    void set_reset(bool level) {
        if (level == nreset) {
            return;
        }
        nreset = level;
        const auto edge = ++reset_edge;
        if (!level) {
            reset_low_since = now();
            // Decision 14.8: a low level of at least 1 µs resets the chip.
            post(now() + kResetMinEffective, [this, edge] {
                if (edge == reset_edge && !nreset) {
                    held = true;
                    reset_state();
                    update_dios();
                }
            });
            return;
        }
        const Nanos width = now() - reset_low_since;
        if (width < kResetMinPulse) {
            warn(sx1276_rule::kShortReset,
                 format("NRESET held low for %.3f us", double(width) / double(kNsPerUs)));
        }
        if (held) {
            held = false;
            // A manual reset cannot shorten the power-on start-up (chip-facts 11).
            ready_at = std::max(ready_at, now() + kResetReady);
            mode_ready_at = ready_at;
            post(ready_at, [this] { update_dios(); });
        }
        update_dios();
    }

    // ---------------------------------------------------------------- modes

    void set_mode_field(Mode m) {
        fsk[RegOpMode] = static_cast<std::uint8_t>((fsk[RegOpMode] & ~OpModeModeMask) |
                                                   static_cast<std::uint8_t>(m));
    }

    void auto_standby() {
        set_mode_field(Mode::Standby);
        enter_mode(Mode::Standby);
    }

    void write_opmode(std::uint8_t v) {
        const std::uint8_t old = fsk[RegOpMode];
        const Mode cur = mode_field();
        if (((v ^ old) & OpModeLongRange) != 0 && cur != Mode::Sleep) {
            // The page bit only changes in sleep (chip-facts 2.1); the other fields apply
            // (chip-facts 12, open question 15).
            warn(sx1276_rule::kPageChange,
                 format("RegOpMode 0x%02X written in mode %d", v, static_cast<int>(cur)));
            v = static_cast<std::uint8_t>((v & ~OpModeLongRange) | (old & OpModeLongRange));
        }
        fsk[RegOpMode] = v;
        const bool page_changed = ((v ^ old) & OpModeLongRange) != 0;
        if (page_changed) {
            // Both modems' state starts afresh on a modem change (the FIFO RAM is shared).
            lfifo.fill(0);
            ffifo.clear();
            refresh_fifo_level();
        }
        if (mode_field() != cur || page_changed) {
            enter_mode(mode_field());
        } else {
            update_dios();
        }
    }

    void enter_mode(Mode requested) {
        const Mode from = active;
        Mode to = requested;
        if (!lora_mode() && (to == Mode::RxSingle || to == Mode::Cad)) {
            // Choice: the reserved FSK mode codes 110/111 do nothing (chip stays idle).
            to = Mode::Standby;
        }
        ++gen;
        ++rx_gen;
        stop_air();
        llock = {};
        rx_single_window_open = false;
        if (from == Mode::Tx) {
            packet_sent = false;  // cleared on leaving Tx (chip-facts 2.4)
        }
        tx_ready = rx_ready = false;
        timeout = false;
        ftx = FskTx::Idle;
        frx = FskRx::Idle;
        active = to;

        Nanos t = 0;
        if (from == Mode::Sleep && to != Mode::Sleep) {
            t += kTsOsc;
            osc_ready_at = now() + kTsOsc;
        }
        const int side = synth_side(to);
        if (side != 0 && side != synth_side(from)) {
            t += kTsFs;
            frf_hz = frf_register_hz();  // Frf applies on entering FS (datasheet p.94)
        }
        pll_lock_at = now() + t;
        if (to == Mode::Tx) {
            const Nanos ramp = kPaRampUs[fsk[RegPaRamp] & 0x0F] * kNsPerUs;
            if (lora_mode()) {
                t += ramp;  // chip-facts 3.5: model LoRa Tx start-up as TS_FS plus PA ramp
            } else {
                // TS_TR = 5 µs + 1.25 x PaRamp + Tbit/2 (FSK), 5 µs + Tbit/2 (OOK).
                t += 5 * kNsPerUs + fsk_bits(1) / 2 + (ook() ? 0 : ramp * 5 / 4);
            }
        }
        if (to == Mode::RxContinuous && !lora_mode()) {
            t += ts_re();
        }
        mode_ready_at = now() + t;

        if (to == Mode::Sleep && lora_mode()) {
            // Sleep clears the LoRa FIFO and the header/packet counters (datasheet p.111).
            lfifo.fill(0);
            for (std::uint8_t a = RegRxHeaderCntValueMsb; a <= RegRxPacketCntValueLsb; ++a) {
                lora[a] = 0;
            }
        }
        if (!lora_mode()) {
            // FSK FIFO on mode changes (chip-facts 3.4): entering Rx clears it, Rx -> Tx too.
            if ((to == Mode::RxContinuous && from != Mode::RxContinuous) ||
                (to == Mode::Tx && from == Mode::RxContinuous)) {
                fsk_fifo_clear();
            }
        } else if (to == Mode::RxContinuous || to == Mode::RxSingle) {
            for (std::uint8_t a = RegRxHeaderCntValueMsb; a <= RegRxPacketCntValueLsb; ++a) {
                lora[a] = 0;  // counted since the last entry into Rx
            }
            rx_write_ptr = lora[RegFifoRxBaseAddr];
            lora[RegHopChannel] &= 0xC0;
        }
        if (pll_lock_at > now()) {
            post_mode(pll_lock_at, [this] { update_dios(); });
        }
        post_mode(mode_ready_at, [this] { on_mode_ready(); });
        update_dios();
    }

    void on_mode_ready() {
        if (lora_mode()) {
            switch (active) {
                case Mode::Tx:
                    start_lora_tx();
                    break;
                case Mode::RxContinuous:
                case Mode::RxSingle:
                    start_lora_rx();
                    break;
                case Mode::Cad:
                    start_cad();
                    break;
                default:
                    break;
            }
        } else if (active == Mode::Tx) {
            tx_ready = true;
            if (ook()) {
                warn(sx1276_rule::kNotModelled, "OOK transmission is sent on the air as FSK");
            }
            if (fsk_packet_mode()) {
                ftx = FskTx::Waiting;
                fsk_try_start_tx();
            } else {
                start_continuous_wave();
            }
        } else if (active == Mode::RxContinuous) {
            rx_ready = true;
            if (!fsk_packet_mode()) {
                warn(sx1276_rule::kNotModelled, "FSK continuous-mode reception (no data on DIO2)");
            }
            fsk_rx_start();
        }
        update_dios();
    }

    // ---------------------------------------------------------------- LoRa transmit

    void start_lora_tx() {
        const LoraCfg c = lora_cfg();
        const int n = lora[RegPayloadLengthLora];
        // Decision 14.4: RegPayloadLength bytes from RegFifoTxBaseAddr, wrapping at 256.
        std::vector<std::uint8_t> payload(n);
        for (int i = 0; i < n; ++i) {
            payload[i] = lfifo[static_cast<std::uint8_t>(lora[RegFifoTxBaseAddr] + i)];
        }
        check_lora_rules(c);
        Transmission tx;
        tx.modulation = Modulation::LoRa;
        tx.frequency_hz = frf_hz;
        tx.lora = lora_settings(c, true);
        tx.start = now();
        if (opt.tx_never_ends) {
            // The modem never finishes the packet: the PA stays on and TxDone never comes.
            tx.modulation = Modulation::ContinuousWave;
            tx.end = 0;
            send_on_air(tx);
            return;
        }
        tx.end = now() + sim::lora_time_on_air(tx.lora, payload.size());
        tx.payload = std::move(payload);
        send_on_air(tx);
        lora[RegHopChannel] &= 0xC0;
        schedule_hops(c, c.preamble, tx.start, tx.end, std::nullopt);
        post_mode(tx.end, [this] { lora_tx_done(); });
    }

    void lora_tx_done() {
        air_tx.reset();  // ended on its own
        pa_off();
        raise_lora(lirq::TxDone);
        if (lora[RegModemConfig2] & 0x08) {
            start_lora_tx();  // TxContinuousMode: packets back to back, staying in Tx
            return;
        }
        auto_standby();  // chip-facts 3.3, decision 14.5
    }

    // Decision (datasheet p.32 vs. an unconfirmed "after the first header symbol"): the
    // preamble and the header stay on channel 0; the first hop comes when the header ends
    // (at the end of the preamble in implicit mode), then one every RegHopPeriod symbols.
    // `rx_id`: the packet being received (hops stop if the receiver drops it).
    void schedule_hops(const LoraCfg& c, int preamble, Nanos start, Nanos end,
                       std::optional<std::uint64_t> rx_id) {
        const int period = lora[RegHopPeriod];
        if (period == 0) {
            return;
        }
        const Nanos ts = Sx1276::lora_symbol_time(c.sf, c.bw_code);
        Nanos t = start + (4 * Nanos(preamble) + 17) * ts / 4 + (c.implicit ? 0 : 8 * ts);
        for (; t < end; t += Nanos(period) * ts) {
            post_mode(t, [this, rx_id] {
                if (rx_id && !(llock.active && llock.tx_id == *rx_id)) {
                    return;
                }
                const std::uint8_t ch = static_cast<std::uint8_t>((lora[RegHopChannel] + 1) & 0x3F);
                lora[RegHopChannel] = static_cast<std::uint8_t>((lora[RegHopChannel] & 0xC0) | ch);
                raise_lora(lirq::FhssChangeChannel);
            });
        }
    }

    // Rules of the modem configuration, checked when a transmission, reception or CAD
    // starts; each configuration is warned about once.
    void check_lora_rules(const LoraCfg& c) {
        const std::uint32_t key = (std::uint32_t{lora[RegModemConfig1]} << 16) |
                                  (std::uint32_t{lora[RegModemConfig2]} << 8) |
                                  lora[RegModemConfig3];
        if (lora_cfg_warned_for == key) {
            return;
        }
        const Nanos ts = Sx1276::lora_symbol_time(c.sf, c.bw_code);
        if (c.sf == 6 && !c.implicit) {
            lora_cfg_warned_for = key;
            warn(sx1276_rule::kSf6Explicit,
                 format("RegModemConfig1 0x%02X with SF6; no radio receives such packets",
                        lora[RegModemConfig1]));
        }
        if (ts > kLdroMandatorySymbol && !c.ldro) {
            lora_cfg_warned_for = key;
            warn(sx1276_rule::kLdroOff,
                 format("SF%d at %.1f kHz has %.3f ms symbols; RegModemConfig3 0x%02X", c.sf,
                        Sx1276::lora_bandwidth_hz(c.bw_code) / 1000.0,
                        double(ts) / double(kNsPerMs), lora[RegModemConfig3]));
        }
    }

    // ---------------------------------------------------------------- LoRa receive

    void start_lora_rx() {
        const LoraCfg c = lora_cfg();
        check_lora_rules(c);
        if (active == Mode::RxSingle) {
            const int symbols = ((lora[RegModemConfig2] & 0x03) << 8) | lora[RegSymbTimeoutLsb];
            rx_single_window_open = true;
            // RxTimeout after SymbTimeout x Ts without a preamble (chip-facts 4.5).
            // Choice: SymbTimeout = 0 closes the window at once.
            post_mode(now() + Nanos(symbols) * Sx1276::lora_symbol_time(c.sf, c.bw_code), [this] {
                if (rx_single_window_open && !llock.active) {
                    rx_single_window_open = false;
                    raise_lora(lirq::RxTimeout);
                    auto_standby();
                }
            });
        }
        if (air) {
            // Last: the air may announce a packet whose preamble is still going on.
            ListenSettings ls;
            ls.modulation = Modulation::LoRa;
            ls.frequency_hz = frf_hz;
            ls.lora = lora_settings(c, false);
            listening = true;
            air->listen(port, ls);
        }
    }

    bool lora_receiving() const {
        return lora_mode() && (active == Mode::RxContinuous || active == Mode::RxSingle) &&
               mode_ready();
    }

    void lora_air_start(const Transmission& tx) {
        if (!lora_receiving() || llock.active || tx.modulation != Modulation::LoRa) {
            return;
        }
        const LoraCfg c = lora_cfg();
        // The air judges the link (matching settings, level, interference so far).
        if (air == nullptr || !air->decodable(port, tx.id)) {
            return;  // no preamble is detected
        }
        if (active == Mode::RxSingle && !rx_single_window_open) {
            return;
        }
        // RxTimeout is not raised while a packet is being received (datasheet p.41).
        llock = {true,
                 tx.id,
                 false,
                 false,
                 tx.payload.size(),
                 tx.lora.implicit_header,
                 tx.lora.coding_rate};
        lora[RegHopChannel] &= 0xC0;
        const Nanos header_at = Air::lora_header_end(tx);
        post_mode(std::max(header_at, now()), [this, id = tx.id] { lora_header(id); });
        schedule_hops(c, tx.lora.preamble_symbols, tx.start, tx.end, tx.id);
    }

    // Header decoded (or, in implicit mode, the point where it would be).
    void lora_header(std::uint64_t id) {
        if (!llock.active || llock.tx_id != id || llock.header_done) {
            return;
        }
        llock.header_done = true;
        const LoraCfg c = lora_cfg();
        // A header announcing more than RegMaxPayloadLength is a header error (chip-facts
        // 2.5), as is an implicit-header packet met by an explicit-header receiver. Choice
        // (open question 13): a header error raises no flag and the modem drops the packet;
        // in RXSINGLE it ends the reception like a lost signal (RxTimeout, standby).
        if (!c.implicit && (llock.length > lora[RegMaxPayloadLength] || llock.tx_implicit)) {
            llock = {};
            if (active == Mode::RxSingle) {
                raise_lora(lirq::RxTimeout);
                auto_standby();
            }
            return;
        }
        llock.header_ok = true;
        last_rx_cr = static_cast<std::uint8_t>(c.implicit ? c.cr : llock.tx_cr);
        const std::uint16_t cnt = static_cast<std::uint16_t>(
            ((lora[RegRxHeaderCntValueMsb] << 8) | lora[RegRxHeaderCntValueLsb]) + 1);
        lora[RegRxHeaderCntValueMsb] = static_cast<std::uint8_t>(cnt >> 8);
        lora[RegRxHeaderCntValueLsb] = static_cast<std::uint8_t>(cnt);
        raise_lora(lirq::ValidHeader);  // also in implicit mode (chip-facts 4.2)
    }

    // RegPktRssiValue for a packet of true level `dbm` (datasheet packet strength: for
    // SNR >= 0 the slope-corrected offset + 16/15 x PacketRssi, for SNR < 0
    // offset + PacketRssi + SNR). The reading is linear up to -100 dBm and compresses above
    // (it reads low there, by about 0.5 dB at -66 dBm and 4 dB at 0 dBm).
    std::uint8_t packet_rssi_register(double dbm, double snr_db) const {
        if (snr_db < 0) {
            return clamp_u8(dbm - rssi_offset() - snr_db);
        }
        double reading = dbm;
        if (dbm > kPktRssiLinearTopDbm) {
            const double over = (dbm - kPktRssiLinearTopDbm) / kPktRssiCompressionSpanDb;
            reading -= over * over;
        }
        return clamp_u8((reading - rssi_offset()) * 15.0 / 16.0);
    }

    void lora_air_end(const Reception& rx, bool received) {
        if (!llock.active || rx.tx == nullptr || rx.tx->id != llock.tx_id) {
            return;
        }
        const Transmission& tx = *rx.tx;
        if (!llock.header_done) {
            lora_header(tx.id);
        }
        if (!llock.active || !llock.header_ok) {
            return;
        }
        llock = {};
        if (!received) {
            // The modem lost the signal: the packet is dropped; RXSINGLE ends with RxTimeout
            // (datasheet p.41), RXCONTINUOUS keeps listening.
            if (active == Mode::RxSingle) {
                raise_lora(lirq::RxTimeout);
                auto_standby();
            }
            return;
        }
        const LoraCfg c = lora_cfg();
        std::vector<std::uint8_t> payload = tx.payload;
        bool crc_present = c.implicit ? c.crc : tx.lora.crc_on;
        bool mismatch = false;
        if (c.implicit) {
            // Implicit header: length, coding rate and CRC presence are the receiver's own.
            const std::size_t n = lora[RegPayloadLengthLora];
            mismatch = payload.size() != n || tx.lora.coding_rate != c.cr ||
                       tx.lora.crc_on != c.crc || !tx.lora.implicit_header;
            payload.resize(n, 0x00);
        }
        const bool crc_error = crc_present && (!rx.crc_ok || mismatch);
        // Decision 14.4: RXSINGLE writes from the base; RXCONTINUOUS goes on where the last
        // packet ended, wrapping at 256.
        const std::uint8_t start =
            active == Mode::RxSingle ? lora[RegFifoRxBaseAddr] : rx_write_ptr;
        for (std::size_t i = 0; i < payload.size(); ++i) {
            lfifo[static_cast<std::uint8_t>(start + i)] = payload[i];
        }
        rx_write_ptr = static_cast<std::uint8_t>(start + payload.size());
        lora[RegFifoRxCurrentAddr] = start;
        lora[RegRxNbBytes] = static_cast<std::uint8_t>(payload.size());
        // Choice: RegFifoRxByteAddr holds the next write address (last byte written + 1).
        lora[RegFifoRxByteAddr] = rx_write_ptr;
        // Packet SNR: the demodulator's estimate (the air's), in quarter dB.
        const double snr = std::clamp(rx.reported_snr_db, -32.0, 31.75);
        const long snr_q = std::lround(snr * 4.0);
        lora[RegPktSnrValue] = static_cast<std::uint8_t>(static_cast<std::int8_t>(snr_q));
        lora[RegPktRssiValue] = packet_rssi_register(rx.rssi_dbm, double(snr_q) / 4.0);
        lora[RegHopChannel] =
            static_cast<std::uint8_t>((lora[RegHopChannel] & 0xBF) | (crc_present ? 0x40 : 0x00));
        if (!crc_error) {
            const std::uint16_t cnt = static_cast<std::uint16_t>(
                ((lora[RegRxPacketCntValueMsb] << 8) | lora[RegRxPacketCntValueLsb]) + 1);
            lora[RegRxPacketCntValueMsb] = static_cast<std::uint8_t>(cnt >> 8);
            lora[RegRxPacketCntValueLsb] = static_cast<std::uint8_t>(cnt);
        }
        raise_lora(
            static_cast<std::uint8_t>(lirq::RxDone | (crc_error ? lirq::PayloadCrcError : 0)));
        if (active == Mode::RxSingle) {
            auto_standby();
        }
    }

    // ---------------------------------------------------------------- CAD

    void start_cad() {
        const LoraCfg c = lora_cfg();
        const LoRaSettings s = lora_settings(c, false);
        const bool seen = air && air->lora_activity(port, frf_hz, s);
        // Capture (2^SF + 32)/BW (datasheet p.44); choice: the correlation that follows
        // takes one symbol time (the datasheet says "a bit under one symbol").
        const Nanos div2000 = Nanos(kLoraBwDivider[c.bw_code]) * 2000;
        const Nanos capture = ((Nanos(1) << c.sf) + 32) * div2000;
        post_mode(now() + capture, [this, seen, s, c] {
            const bool detected = seen || (air && air->lora_activity(port, frf_hz, s));
            post_mode(now() + Sx1276::lora_symbol_time(c.sf, c.bw_code), [this, detected] {
                raise_lora(
                    static_cast<std::uint8_t>(lirq::CadDone | (detected ? lirq::CadDetected : 0)));
                auto_standby();
            });
        });
    }

    // ---------------------------------------------------------------- FSK FIFO

    void refresh_fifo_level() {
        fifo_level = ffifo.size() >= std::size_t((fsk[RegFifoThresh] & 0x3F) + 1);
    }
    void fsk_fifo_clear() {
        ffifo.clear();
        refresh_fifo_level();
        fifo_became_empty();
    }
    void fifo_became_empty() {
        // PayloadReady and CrcOk clear when the FIFO is empty (chip-facts 2.4).
        const bool was_ready = payload_ready;
        payload_ready = false;
        crc_ok = false;
        if (was_ready && active == Mode::RxContinuous && frx == FskRx::Done) {
            const int auto_restart = (fsk[RegSyncConfig] >> 6) & 0x03;
            // Choice: AutoRestartRxMode restarts once the packet has been read out.
            if (auto_restart == 1) {
                fsk_rx_restart(false);
            } else if (auto_restart == 2) {
                fsk_rx_restart(true);
            }
        }
    }
    void fsk_fifo_push(std::uint8_t b) {
        if (ffifo.size() >= kFskFifoSize) {
            fifo_overrun = true;  // the byte is lost (chip-facts 6.1)
        } else {
            ffifo.push_back(b);
        }
        refresh_fifo_level();
    }
    std::uint8_t fsk_fifo_pop() {
        if (ffifo.empty()) {
            return 0x00;  // choice: reading an empty FIFO returns 0x00 and changes nothing
        }
        const std::uint8_t b = ffifo.front();
        ffifo.pop_front();
        refresh_fifo_level();
        if (ffifo.empty()) {
            fifo_became_empty();
        }
        return b;
    }

    // ---------------------------------------------------------------- FSK transmit

    void start_continuous_wave() {
        Transmission tx;
        tx.modulation = Modulation::ContinuousWave;
        tx.frequency_hz = frf_hz;
        tx.fsk = fsk_settings();
        tx.start = now();
        tx.end = 0;
        send_on_air(tx);  // lasts until the mode changes
    }

    void fsk_try_start_tx() {
        if (active != Mode::Tx || ftx != FskTx::Waiting || !fsk_packet_mode()) {
            return;
        }
        // TxStartCondition: 1 = FIFO not empty, 0 = FifoLevel (chip-facts 6.1).
        const bool go = (fsk[RegFifoThresh] & 0x80) ? !ffifo.empty() : fifo_level;
        if (!go) {
            return;
        }
        const FskSettings s = fsk_settings();
        std::size_t n;  // bytes taken from the FIFO
        if (s.variable_length) {
            n = 1 + std::size_t(ffifo.front());
        } else {
            n = (std::size_t(fsk[RegPacketConfig2] & 0x07) << 8) | fsk[RegPayloadLengthFsk];
            if (n == 0) {
                warn(sx1276_rule::kNotModelled,
                     "unlimited-length FSK packet; the FIFO content is sent as one packet");
                n = ffifo.size();
            }
        }
        ftx = FskTx::Sending;
        ftx_bytes.clear();
        ftx_total = n;
        ftx_announced = false;
        ftx_underrun = false;
        ftx_start = now();
        const std::size_t head = s.preamble_bytes + s.sync_word.size();
        const std::size_t total = head + n + (s.crc_on ? 2 : 0);
        ftx_end = ftx_start + fsk_bits(8 * total);
        // Each byte leaves the FIFO when it enters the shift register.
        for (std::size_t k = 0; k < n; ++k) {
            post_mode(ftx_start + fsk_bits(8 * (head + k)), [this] { fsk_tx_take_byte(); });
        }
        post_mode(ftx_end, [this] { fsk_tx_end(); });
        // The air needs the packet's bytes when it starts; a packet longer than the FIFO is
        // announced once its last byte has left the FIFO (with its true start time).
        if (ffifo.size() >= n) {
            announce_fsk(std::vector<std::uint8_t>(ffifo.begin(), ffifo.begin() + long(n)));
        }
        update_dios();
    }

    void announce_fsk(std::vector<std::uint8_t> bytes) {
        if (ftx_announced) {
            return;
        }
        ftx_announced = true;
        const FskSettings s = fsk_settings();
        Transmission tx;
        tx.source = port;
        tx.modulation = Modulation::Fsk;
        tx.frequency_hz = frf_hz;
        tx.power_dbm = tx_power_dbm();
        tx.fsk = s;
        if (s.variable_length && !bytes.empty()) {
            bytes.erase(bytes.begin());  // the length byte is part of the framing
        }
        tx.payload = std::move(bytes);
        tx.corrupt_crc = ftx_underrun;
        tx.start = ftx_start;
        tx.end = ftx_end;
        send_on_air(tx);
    }

    void fsk_tx_take_byte() {
        if (ffifo.empty()) {
            // Choice: an underrun sends a filler byte and the packet fails its CRC.
            ftx_underrun = true;
            ftx_bytes.push_back(0x00);
        } else {
            ftx_bytes.push_back(fsk_fifo_pop());
        }
        if (ftx_bytes.size() == ftx_total) {
            announce_fsk(ftx_bytes);
        }
        update_dios();
    }

    void fsk_tx_end() {
        air_tx.reset();
        pa_off();
        ftx = FskTx::Done;  // choice: one packet per entry into Tx; the chip stays in Tx
        packet_sent = true;
        update_dios();
    }

    // ---------------------------------------------------------------- FSK receive

    void fsk_rx_start() {
        ++rx_gen;
        frx = FskRx::Searching;
        timeout = false;
        seen_rssi = seen_preamble = seen_sync = false;
        if (air && !listening) {
            ListenSettings ls;
            ls.modulation = Modulation::Fsk;
            ls.frequency_hz = frf_hz;
            ls.fsk = fsk_settings();
            air->listen(port, ls);
            listening = true;
        }
        check_rssi_threshold(sample_fsk_rssi_dbm());
        // Rx timeouts, value x 16 x Tbit after the receiver starts (datasheet p.54, Table 21).
        const int trig = fsk[RegRxConfig] & 0x07;
        if ((trig & 0x01) && fsk[RegRxTimeout1]) {
            post_rx(now() + fsk_bits(16ull * fsk[RegRxTimeout1]), [this] {
                if (!seen_rssi) {
                    fsk_timeout();
                }
            });
        }
        if ((trig & 0x06) == 0x06 && fsk[RegRxTimeout2]) {
            post_rx(now() + fsk_bits(16ull * fsk[RegRxTimeout2]), [this] {
                if (!seen_preamble) {
                    fsk_timeout();
                }
            });
        }
        if (fsk[RegRxTimeout3]) {
            post_rx(now() + fsk_bits(16ull * fsk[RegRxTimeout3]), [this] {
                if (!seen_sync) {
                    fsk_timeout();
                }
            });
        }
    }

    void fsk_timeout() {
        timeout = true;
        update_dios();
    }

    void fsk_rx_restart(bool relock) {
        if (active != Mode::RxContinuous || lora_mode()) {
            return;
        }
        ++rx_gen;
        frx = FskRx::Idle;
        rx_ready = false;
        Nanos t = ts_re();
        if (relock) {
            frf_hz = frf_register_hz();  // a new Frf applies on a receiver restart (p.94)
            t += kTsFs;
            if (air && listening) {
                air->listen(port, std::nullopt);
                listening = false;
            }
        }
        post_rx(now() + t, [this] {
            rx_ready = true;
            fsk_rx_start();
            update_dios();
        });
        update_dios();
    }

    double sample_fsk_rssi_dbm() {
        const double bw = rx_bw_hz(fsk[RegRxBw]);
        double dbm =
            air ? air->rssi_dbm(port, frf_hz, static_cast<std::uint32_t>(bw)) : noise_floor_dbm(bw);
        // RssiOffset, two's complement dB in RegRssiConfig bits 7-3, corrects the reading.
        const int offset = static_cast<std::int8_t>(fsk[RegRssiConfig] & 0xF8) >> 3;
        dbm += offset;
        rssi_last_fsk = clamp_u8(-2.0 * dbm);  // RSSI = -RssiValue/2
        return dbm;
    }

    void check_rssi_threshold(double dbm) {
        if (dbm >= -double(fsk[RegRssiThresh]) / 2.0) {
            seen_rssi = true;
            irq1_latched |= firq1::Rssi;
        }
    }

    void fsk_air_start(const Transmission& tx, double rssi_dbm) {
        if (lora_mode() || active != Mode::RxContinuous || !rx_ready || !fsk_packet_mode()) {
            return;
        }
        const int offset = static_cast<std::int8_t>(fsk[RegRssiConfig] & 0xF8) >> 3;
        check_rssi_threshold(rssi_dbm + offset);
        update_dios();
        if (frx != FskRx::Searching || tx.modulation != Modulation::Fsk) {
            return;
        }
        const FskSettings mine = fsk_settings();
        const double bw = rx_bw_hz(fsk[RegRxBw]);
        // Choice: the bit synchronizer follows a transmitter within 5 % of the programmed
        // bit rate; the carrier must fall inside the receiver bandwidth.
        if (std::fabs(double(tx.frequency_hz) - double(frf_hz)) > bw ||
            std::fabs(double(tx.fsk.bitrate) - double(mine.bitrate)) > 0.05 * mine.bitrate ||
            tx.fsk.sync_word != mine.sync_word || tx.fsk.bitrate == 0) {
            return;
        }
        auto at_bits = [&](std::uint64_t bits) {
            return tx.start + bits * kNsPerS / tx.fsk.bitrate;
        };
        const std::uint64_t head = 8ull * (tx.fsk.preamble_bytes + tx.fsk.sync_word.size());
        if (now() > at_bits(head)) {
            return;  // the sync word has already gone by
        }
        if (fsk[RegPreambleDetect] & 0x80) {
            const int size = std::min(((fsk[RegPreambleDetect] >> 5) & 0x03) + 1, 3);
            if (tx.fsk.preamble_bytes >= size) {
                post_rx(std::max(now(), at_bits(8ull * size)), [this] {
                    seen_preamble = true;
                    irq1_latched |= firq1::PreambleDetect;
                    update_dios();
                });
            }
        }
        frx = FskRx::Receiving;
        frx_tx_id = tx.id;
        frx_stream.clear();
        if (tx.fsk.variable_length) {
            frx_stream.push_back(static_cast<std::uint8_t>(tx.payload.size()));
        }
        frx_stream.insert(frx_stream.end(), tx.payload.begin(), tx.payload.end());
        frx_mismatch =
            tx.fsk.variable_length != mine.variable_length || tx.fsk.crc_on != mine.crc_on;
        if (mine.variable_length) {
            frx_expected = frx_stream.empty() ? 1 : 1 + std::size_t(frx_stream[0]);
        } else {
            frx_expected =
                (std::size_t(fsk[RegPacketConfig2] & 0x07) << 8) | fsk[RegPayloadLengthFsk];
            if (frx_expected != frx_stream.size()) {
                frx_mismatch = true;
            }
        }
        frx_pushed = 0;
        const bool filtering = ((fsk[RegPacketConfig1] >> 1) & 0x03) != 0;
        if (!filtering) {
            post_rx(at_bits(head), [this] { sync_match(); });
        }
        const std::size_t arriving = std::min(frx_expected, frx_stream.size());
        for (std::size_t k = 0; k < arriving; ++k) {
            post_rx(at_bits(head + 8 * (k + 1)), [this, k] { fsk_rx_byte(k); });
        }
    }

    void sync_match() {
        seen_sync = true;
        irq1_latched |= firq1::SyncAddressMatch;
        update_dios();
    }

    void fsk_rx_byte(std::size_t k) {
        if (frx != FskRx::Receiving || k != frx_pushed || k >= frx_expected) {
            return;
        }
        const std::uint8_t b = k < frx_stream.size() ? frx_stream[k] : 0x00;
        ++frx_pushed;
        const bool variable = (fsk[RegPacketConfig1] & 0x80) != 0;
        if (variable && k == 0 && b > fsk[RegPayloadLengthFsk]) {
            // Longer than the accepted maximum: the packet is dropped (datasheet p.100:
            // RegPayloadLength is the maximum length in Rx); the search starts again.
            abort_fsk_packet();
            return;
        }
        const int filtering = (fsk[RegPacketConfig1] >> 1) & 0x03;
        if (filtering != 0 && k == (variable ? 1u : 0u)) {
            const bool ok = b == fsk[RegNodeAdrs] || (filtering == 2 && b == fsk[RegBroadcastAdrs]);
            if (!ok) {
                abort_fsk_packet();
                return;
            }
            sync_match();
        }
        fsk_fifo_push(b);
        update_dios();
    }

    void abort_fsk_packet() {
        ++rx_gen;
        fsk_fifo_clear();
        frx = FskRx::Idle;
        fsk_rx_start();
        update_dios();
    }

    void fsk_air_end(const Reception& rx, bool received) {
        if (lora_mode() || frx != FskRx::Receiving || rx.tx == nullptr || rx.tx->id != frx_tx_id) {
            return;
        }
        while (frx == FskRx::Receiving && frx_pushed < frx_expected) {
            fsk_rx_byte(frx_pushed);  // bytes still in flight land now
        }
        if (frx != FskRx::Receiving) {
            return;
        }
        ++rx_gen;
        const bool crc_on = (fsk[RegPacketConfig1] & 0x10) != 0;
        const bool good = received && rx.crc_ok && !frx_mismatch;
        frx = FskRx::Done;
        if (crc_on && !good) {
            if ((fsk[RegPacketConfig1] & 0x08) == 0) {
                // CrcAutoClearOff = 0: FIFO cleared, reception restarts, no PayloadReady.
                fsk_fifo_clear();
                frx = FskRx::Idle;
                fsk_rx_start();
                update_dios();
                return;
            }
            payload_ready = true;
        } else {
            payload_ready = true;
            crc_ok = crc_on;
        }
        update_dios();
    }

    // ---------------------------------------------------------------- register access

    std::uint8_t read_reg(bool lp, std::uint8_t a, bool fx) {
        if (a == RegFifo) {
            if (lora_mode()) {
                const std::uint8_t v = lfifo[lora[RegFifoAddrPtr]];
                if (fx) {
                    ++lora[RegFifoAddrPtr];  // each access moves the pointer (chip-facts 1.2)
                }
                return v;
            }
            if (!fx) {
                return ffifo.empty() ? 0x00 : ffifo.front();
            }
            const std::uint8_t v = fsk_fifo_pop();
            update_dios();
            return v;
        }
        if (lp && a >= 0x0D && a <= 0x3F) {
            switch (a) {
                case RegModemStat: {
                    std::uint8_t v = static_cast<std::uint8_t>(last_rx_cr << 5);
                    if (llock.active) {
                        v |= 0x07 | (llock.header_ok ? 0x08 : 0x00);
                    } else {
                        v |= 0x10;  // modem clear
                    }
                    return v;
                }
                case RegRssiValueLora:
                    if (fx && lora_receiving()) {
                        const LoraCfg c = lora_cfg();
                        const auto bw = Sx1276::lora_bandwidth_hz(c.bw_code);
                        const double dbm =
                            air ? air->rssi_dbm(port, frf_hz, bw) : noise_floor_dbm(bw);
                        rssi_last_lora = clamp_u8(dbm - rssi_offset());
                    }
                    return rssi_last_lora;
                case RegRssiWideband:
                    // Decision 14.12: fresh random bits while a LoRa receive mode runs.
                    if (fx && lora_receiving()) {
                        wideband_last = static_cast<std::uint8_t>(random().bits());
                    }
                    return wideband_last;
                default:
                    return lora[a];
            }
        }
        if (!lp && a >= 0x0D && a <= 0x3F) {
            switch (a) {
                case RegRssiValueFsk:
                    if (fx && active == Mode::RxContinuous && !lora_mode() && rx_ready) {
                        sample_fsk_rssi_dbm();
                    }
                    return rssi_last_fsk;
                case RegImageCal: {
                    const bool running = cal_forever || now() < cal_end;
                    return static_cast<std::uint8_t>((fsk[a] & ~0x60) | (running ? 0x20 : 0x00));
                }
                case RegIrqFlags1: {
                    std::uint8_t v = irq1_latched;
                    v |= mode_ready() ? firq1::ModeReady : 0;
                    v |= (active == Mode::RxContinuous && rx_ready) ? firq1::RxReady : 0;
                    v |= (active == Mode::Tx && tx_ready) ? firq1::TxReady : 0;
                    v |= pll_locked() ? firq1::PllLock : 0;
                    v |= timeout ? firq1::Timeout : 0;
                    return v;
                }
                case RegIrqFlags2: {
                    std::uint8_t v = 0;
                    v |= ffifo.size() >= kFskFifoSize ? firq2::FifoFull : 0;
                    v |= ffifo.empty() ? firq2::FifoEmpty : 0;
                    v |= fifo_level ? firq2::FifoLevel : 0;
                    v |= fifo_overrun ? firq2::FifoOverrun : 0;
                    v |= packet_sent ? firq2::PacketSent : 0;
                    v |= payload_ready ? firq2::PayloadReady : 0;
                    v |= crc_ok ? firq2::CrcOk : 0;
                    return v;
                }
                default:
                    return fsk[a];
            }
        }
        return fsk[a];
    }

    void write_reg(bool lp, std::uint8_t a, std::uint8_t v) {
        if (read_only(lp, a)) {
            warn(sx1276_rule::kReadOnly,
                 format("%s written with 0x%02X", reg_name(lp, a).c_str(), v));
            return;
        }
        if (a == RegFifo) {
            if (lora_mode()) {
                lfifo[lora[RegFifoAddrPtr]++] = v;
            } else {
                fsk_fifo_push(v);
                fsk_try_start_tx();
                update_dios();
            }
            return;
        }
        if (a == RegOpMode) {
            write_opmode(v);
            return;
        }
        if (lp && a >= 0x0D && a <= 0x3F) {
            if (a == RegIrqFlags) {
                lora[a] &= static_cast<std::uint8_t>(~v);  // write 1 to clear
            } else {
                lora[a] = v;
            }
            update_dios();
            return;
        }
        if (!lp && a >= 0x0D && a <= 0x3F) {
            switch (a) {
                case RegRxConfig:
                    fsk[a] = v & 0x9F;  // restart bits are triggers and read 0
                    if (v & 0x20) {
                        fsk_rx_restart(true);
                    } else if (v & 0x40) {
                        fsk_rx_restart(false);
                    }
                    break;
                case RegAfcFei:
                    fsk[a] = v & 0xED;  // AgcStart and AfcClear are triggers
                    break;
                case RegImageCal:
                    // TempChange (bit 3) and ImageCalRunning (bit 5) belong to the chip.
                    fsk[a] = static_cast<std::uint8_t>((v & 0x97) | (fsk[a] & 0x08));
                    if (v & 0x40) {
                        if (active == Mode::Standby) {
                            cal_end = now() + kImageCalTime;
                            cal_forever = opt.calibration_never_ends;
                        } else {
                            // Decision 14.7: ignored outside standby.
                            warn(sx1276_rule::kImageCal,
                                 format("RegImageCal 0x%02X written in mode %d", v,
                                        static_cast<int>(mode_field())));
                        }
                    }
                    break;
                case RegIrqFlags1:
                    irq1_latched &= static_cast<std::uint8_t>(~(v & firq1::Clearable));
                    break;
                case RegIrqFlags2:
                    if (v & firq2::FifoOverrun) {
                        fifo_overrun = false;  // clearing the overrun also empties the FIFO
                        fsk_fifo_clear();
                    }
                    break;
                case RegFifoThresh:
                    fsk[a] = v;
                    fsk_try_start_tx();
                    break;
                case RegSeqConfig1:
                    fsk[a] = v & 0x3F;  // SequencerStart/Stop are triggers
                    if (v & 0x80) {
                        warn(sx1276_rule::kNotModelled, "SequencerStart (top-level sequencer)");
                    }
                    break;
                default:
                    fsk[a] = v;
                    break;
            }
            update_dios();
            return;
        }
        fsk[a] = v;
        update_dios();
    }

    // ---------------------------------------------------------------- SPI

    // The FIFO needs the crystal oscillator, RSSI and random bits the synthesizer too: an
    // access before they have settled after sleep is a rule breach (once per frame).
    void check_oscillator(bool lp, std::uint8_t a) {
        if (frame_fifo_warned || mode_field() == Mode::Sleep) {
            return;
        }
        const bool needs_synth =
            a == (lp ? RegRssiValueLora : RegRssiValueFsk) || (lp && a == RegRssiWideband);
        const Nanos settled = osc_ready_at + (needs_synth ? kTsFs : 0);
        if ((a == RegFifo || needs_synth) && now() < settled) {
            frame_fifo_warned = true;
            warn(sx1276_rule::kOscillator,
                 format("%s %.0f us after leaving sleep; it needs %.0f us", reg_name(lp, a).c_str(),
                        double(now() + kTsOsc - osc_ready_at) / double(kNsPerUs),
                        double(settled + kTsOsc - osc_ready_at) / double(kNsPerUs)));
        }
    }

    void set_nss(bool level) {
        if (level == nss) {
            return;
        }
        nss = level;
        if (!level) {
            in_frame = true;
            frame_start = now();
            frame_mosi.clear();
            frame_miso.clear();
            frame_ignored = false;
            frame_fifo_warned = false;
            return;
        }
        if (in_frame) {
            in_frame = false;
            for (auto& o : frame_observers) {
                o(frame_start, now(), frame_mosi, frame_miso);
            }
        }
    }

    std::uint8_t exchange(std::uint8_t mosi) {
        if (nss || !in_frame) {
            return 0x00;  // MISO is high impedance and nothing happens while NSS is high
        }
        const std::size_t pos = frame_mosi.size();
        frame_mosi.push_back(mosi);
        std::uint8_t out = 0x00;
        if (pos == 0 && !chip_ready()) {
            frame_ignored = true;
            warn(sx1276_rule::kNotReady,
                 format("frame with address byte 0x%02X %s", mosi,
                        !nreset || held ? "while NRESET is held low"
                                        : format("%.3f ms before the chip is ready",
                                                 double(ready_at - now()) / double(kNsPerMs))
                                              .c_str()));
        }
        if (frame_ignored || !chip_ready()) {
            frame_ignored = true;
        } else if (pos == 0) {
            frame_addr = mosi & 0x7F;
            frame_write = (mosi & 0x80) != 0;
            frame_fifo = frame_addr == RegFifo;
            out = opt.miso_during_address;  // decision 14.2
        } else {
            const bool lp = lora_page_visible();
            const std::uint8_t a = frame_addr;
            if (a == RegFifo && lora_mode() && mode_field() == Mode::Sleep) {
                // The LoRa FIFO is not accessible in sleep (chip-facts 2.5).
                if (!frame_fifo_warned) {
                    frame_fifo_warned = true;
                    warn(sx1276_rule::kFifoInSleep,
                         format("RegFifo %s in sleep", frame_write ? "written" : "read"));
                }
            } else {
                check_oscillator(lp, a);
                if (frame_write) {
                    out = read_reg(lp, a, false);  // MISO shows the value before the write
                    write_reg(lp, a, mosi);
                } else {
                    out = read_reg(lp, a, true);
                }
            }
            if (!frame_fifo) {
                frame_addr = static_cast<std::uint8_t>((frame_addr + 1) & 0x7F);
            }
        }
        frame_miso.push_back(out);
        return out;
    }
};

// ============================================================================================

Sx1276::Sx1276(Scheduler& scheduler, Channel* air, Options options)
    : impl_(std::make_unique<Impl>(scheduler, air, options)) {
    Impl& m = *impl_;
    load_reset_values(m.fsk, m.lora);
    m.fsk[RegVersion] = options.version;
    m.frf_hz = m.frf_register_hz();
    // Powered at time 0: power-on reset done, SPI usable 10 ms later (chip-facts 11).
    m.ready_at = scheduler.now() + kPorReady;
    m.mode_ready_at = m.ready_at;
    if (air) {
        m.port = air->attach(this, options.path_loss_db);
    }
    m.post(m.ready_at, [&m] { m.update_dios(); });
}

Sx1276::~Sx1276() {
    Impl& m = *impl_;
    if (m.air) {
        m.air->detach(m.port);  // our transmissions stop and the air never calls us again
    }
}

void Sx1276::set_nss(bool level) {
    impl_->set_nss(level);
}
void Sx1276::set_reset(bool level) {
    impl_->set_reset(level);
}
std::uint8_t Sx1276::exchange(std::uint8_t mosi) {
    return impl_->exchange(mosi);
}

void Sx1276::on_dio_change(std::function<void(int, bool)> observer) {
    impl_->dio_observers.push_back(std::move(observer));
}
bool Sx1276::dio(int n) const {
    return n >= 0 && n < 6 && impl_->dio_level[n];
}

void Sx1276::on_warning(std::function<void(Nanos, const std::string&)> observer) {
    impl_->warning_observers.push_back(std::move(observer));
}
const std::vector<std::pair<Nanos, std::string>>& Sx1276::warnings() const {
    return impl_->warnings;
}
void Sx1276::on_frame(FrameObserver observer) {
    impl_->frame_observers.push_back(std::move(observer));
}

int Sx1276::air_port() const {
    return impl_->port;
}

Nanos Sx1276::earliest_air_change() const {
    const Impl& m = *impl_;
    const Nanos now = m.now();
    if (m.air_tx || m.active == Mode::Tx) {
        // A start-up already under way ends at its time; a transmitter that is on (or ready,
        // waiting for FSK data) can change the air at once.
        return std::max(now, m.mode_ready_at);
    }
    Nanos t = now + kShortestTxStartUp;
    if (m.active == Mode::Sleep) {
        t += kTsOsc;
    }
    if (synth_side(m.active) != synth_side(Mode::Tx)) {
        t += kTsFs;
    }
    return t;
}

void Sx1276::on_air_start(const Transmission& tx, double rssi_dbm) {
    Impl& m = *impl_;
    if (!m.chip_ready()) {
        return;
    }
    if (m.lora_mode()) {
        m.lora_air_start(tx);
    } else {
        m.fsk_air_start(tx, rssi_dbm);
    }
}

void Sx1276::on_air_end(const Reception& rx, bool received) {
    Impl& m = *impl_;
    if (!m.chip_ready()) {
        return;
    }
    if (m.lora_mode()) {
        m.lora_air_end(rx, received);
    } else {
        m.fsk_air_end(rx, received);
    }
}

std::uint8_t Sx1276::peek(bool lora_page, std::uint8_t address) const {
    Impl& m = *impl_;
    address &= 0x7F;
    if (address == RegFifo) {
        if (lora_page) {
            return m.lfifo[m.lora[RegFifoAddrPtr]];
        }
        return m.ffifo.empty() ? 0x00 : m.ffifo.front();
    }
    return m.read_reg(lora_page, address, false);
}

Sx1276::Mode Sx1276::mode() const {
    return impl_->mode_field();
}
bool Sx1276::lora_mode() const {
    return impl_->lora_mode();
}
bool Sx1276::in_reset() const {
    return !impl_->nreset || impl_->held;
}
bool Sx1276::ready() const {
    return impl_->chip_ready();
}
const std::array<std::uint8_t, 256>& Sx1276::lora_fifo() const {
    return impl_->lfifo;
}
std::vector<std::uint8_t> Sx1276::fsk_fifo() const {
    return {impl_->ffifo.begin(), impl_->ffifo.end()};
}

std::uint32_t Sx1276::lora_bandwidth_hz(int bw_code) {
    const int c = std::clamp(bw_code, 0, 9);
    return static_cast<std::uint32_t>((500'000 + kLoraBwDivider[c] / 2) / kLoraBwDivider[c]);
}

Nanos Sx1276::lora_symbol_time(int sf, int bw_code) {
    LoRaSettings s;
    s.spreading_factor = static_cast<std::uint8_t>(std::clamp(sf, 6, 12));
    s.bandwidth_hz = lora_bandwidth_hz(bw_code);
    return Air::lora_symbol_time(s);
}

Nanos Sx1276::lora_time_on_air(int sf, int bw_code, int cr, bool implicit_header, bool crc,
                               bool ldro, int preamble, int payload_bytes) {
    LoRaSettings s;
    s.spreading_factor = static_cast<std::uint8_t>(std::clamp(sf, 6, 12));
    s.bandwidth_hz = lora_bandwidth_hz(bw_code);
    s.coding_rate = static_cast<std::uint8_t>(std::clamp(cr, 1, 4));
    s.implicit_header = implicit_header;
    s.crc_on = crc;
    s.low_data_rate_optimize = ldro;
    s.preamble_symbols = static_cast<std::uint16_t>(std::clamp(preamble, 0, 65535));
    return sim::lora_time_on_air(s, static_cast<std::size_t>(std::clamp(payload_bytes, 0, 255)));
}

}  // namespace sim
