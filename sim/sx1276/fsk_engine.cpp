#include "sim/sx1276/fsk_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "sim/sx1276/chip.h"

namespace sim::sx1276 {

namespace {

constexpr std::uint32_t kFxosc = 32'000'000;

// FSK receiver wake-up time TS_RE against the receiver bandwidth (datasheet table).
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

// RegRxConfig: AfcAutoOn, RxTrigger.
constexpr std::uint8_t AfcAutoOn = 0x10;
// RegAfcFei: AfcAutoClearOn.
constexpr std::uint8_t AfcAutoClearOn = 0x01;
constexpr std::uint8_t RxTriggerMask = 0x07;
constexpr std::uint8_t RxTriggerRssi = 0x01;
constexpr std::uint8_t RxTriggerPreamble = 0x06;
// RegSyncConfig: AutoRestartRxMode (7:6), SyncOn, SyncSize (2:0).
constexpr int AutoRestartShift = 6;
constexpr std::uint8_t SyncOn = 0x10;
constexpr std::uint8_t SyncSizeMask = 0x07;
// RegPacketConfig1: PacketFormat, CrcOn, CrcAutoClearOff, AddressFiltering (2:1).
constexpr std::uint8_t PacketFormatVariable = 0x80;
constexpr std::uint8_t CrcOn = 0x10;
constexpr std::uint8_t CrcAutoClearOff = 0x08;
constexpr int AddressFilteringShift = 1;
// RegPacketConfig2: DataMode (packet), PayloadLength(10:8).
constexpr std::uint8_t DataModePacket = 0x40;
constexpr std::uint8_t PayloadLengthMsbMask = 0x07;
// RegFifoThresh: TxStartCondition, FifoThreshold.
constexpr std::uint8_t TxStartFifoNotEmpty = 0x80;
constexpr std::uint8_t FifoThresholdMask = 0x3F;
// RegPreambleDetect: PreambleDetectorOn, PreambleDetectorSize (6:5).
constexpr std::uint8_t PreambleDetectorOn = 0x80;
// RegRssiConfig: RssiOffset (7:3), two's complement dB.
constexpr std::uint8_t RssiOffsetMask = 0xF8;
// RegFdevMsb: Fdev(13:8).
constexpr std::uint8_t FdevMsbMask = 0x3F;
// RegBitRateFrac: BitRateFrac (3:0).
constexpr std::uint8_t BitRateFracMask = 0x0F;

// Fstep = FXOSC / 2^19: the unit of the AFC and FEI values.
constexpr int kFstepShift = 19;

double rx_bw_hz(std::uint8_t reg) {
    // RxBw = FXOSC / (RxBwMant x 2^(RxBwExp + 2)), mantissa 16/20/24.
    const int mant_code = (reg >> 3) & 0x03;
    const int mant = mant_code == 0 ? 16 : mant_code == 1 ? 20 : 24;
    return double(kFxosc) / (mant * double(1u << ((reg & 0x07) + 2)));
}

}  // namespace

template <class F>
void FskEngine::post_rx(Nanos when, F fn) {
    // An event of the current receive run (dropped on a mode change or restart too).
    const auto g = chip_.gen;
    const auto r = rx_gen_;
    chip_.post(when, [this, g, r, fn = std::move(fn)]() mutable {
        if (g == chip_.gen && r == rx_gen_) {
            fn();
        }
    });
}

void FskEngine::reset() {
    ++rx_gen_;
    fifo_.clear();
    fifo_level_ = false;
    fifo_overrun_ = false;
    packet_sent_ = payload_ready_ = crc_ok_ = timeout_ = tx_ready_ = rx_ready_ = false;
    irq1_latched_ = 0;
    tx_ = Tx::Idle;
    rx_ = Rx::Idle;
}

void FskEngine::abandon(Sx1276::Mode from) {
    ++rx_gen_;
    if (from == Sx1276::Mode::Tx) {
        packet_sent_ = false;  // cleared on leaving Tx
    }
    if (from == Sx1276::Mode::RxContinuous) {
        // Cleared on leaving Rx; PreambleDetect only by writing 1.
        irq1_latched_ &= static_cast<std::uint8_t>(~(firq1::Rssi | firq1::SyncAddressMatch));
    }
    tx_ready_ = rx_ready_ = false;
    timeout_ = false;
    tx_ = Tx::Idle;
    rx_ = Rx::Idle;
}

void FskEngine::on_enter_mode(Sx1276::Mode from, Sx1276::Mode to) {
    // FIFO on mode changes: entering Rx clears it, Rx -> Tx too.
    if ((to == Sx1276::Mode::RxContinuous && from != Sx1276::Mode::RxContinuous) ||
        (to == Sx1276::Mode::Tx && from == Sx1276::Mode::RxContinuous)) {
        fifo_clear();
    }
}

void FskEngine::clear_on_page_change() {
    fifo_.clear();
    refresh_fifo_level();
}

void FskEngine::on_mode_ready(Sx1276::Mode active) {
    if (active == Sx1276::Mode::Tx) {
        tx_ready_ = true;
        if (ook()) {
            chip_.warn(sx1276_rule::kNotModelled, "OOK transmission is sent on the air as FSK");
        }
        if (packet_mode()) {
            tx_ = Tx::Waiting;
            try_start_tx();
        } else {
            start_continuous_wave();
        }
    } else if (active == Sx1276::Mode::RxContinuous) {
        rx_ready_ = true;
        if (!packet_mode()) {
            chip_.warn(sx1276_rule::kNotModelled,
                       "FSK continuous-mode reception (no data on DIO2)");
        }
        rx_start();
    }
}

Nanos FskEngine::transmitter_startup() const {
    // TS_TR = 5 µs + 1.25 x PaRamp + Tbit/2 (FSK), 5 µs + Tbit/2 (OOK).
    const Nanos ramp = pa_ramp_time(chip_.regs.fsk(RegPaRamp));
    return 5 * kNsPerUs + bits(1) / 2 + (ook() ? 0 : ramp * 5 / 4);
}

Nanos FskEngine::receiver_wakeup() const {
    // The active bandwidth is AfcBw when AfcAutoOn.
    const RegisterFile& r = chip_.regs;
    const double bw = rx_bw_hz((r.fsk(RegRxConfig) & AfcAutoOn) ? r.fsk(RegAfcBw) : r.fsk(RegRxBw));
    const TsRe* best = &kTsRe[0];
    for (const auto& e : kTsRe) {
        if (std::fabs(e.bw_hz - bw) < std::fabs(best->bw_hz - bw)) {
            best = &e;
        }
    }
    return best->time;
}

// ---------------------------------------------------------------- configuration

bool FskEngine::packet_mode() const {
    return (chip_.regs.fsk(RegPacketConfig2) & DataModePacket) != 0;
}

bool FskEngine::ook() const {
    return (chip_.regs.fsk(RegOpMode) & OpModeModulationMask) == OpModeOok;
}

std::uint64_t FskEngine::bitrate16() const {
    // BitRate = FXOSC / (BitRate + BitrateFrac/16); the fraction is ignored in OOK.
    const RegisterFile& r = chip_.regs;
    std::uint64_t br = ((std::uint64_t{r.fsk(RegBitrateMsb)} << 8) | r.fsk(RegBitrateLsb)) * 16;
    if (!ook()) {
        br += r.fsk(RegBitRateFrac) & BitRateFracMask;
    }
    return std::max<std::uint64_t>(br, 1);
}

// Duration of `n` bits at the programmed bit rate: n * (br16/16) / 32 MHz.
Nanos FskEngine::bits(std::uint64_t n) const {
    return n * bitrate16() * 125 / 64;
}

std::uint32_t FskEngine::bitrate() const {
    return static_cast<std::uint32_t>((std::uint64_t{kFxosc} * 16 + bitrate16() / 2) / bitrate16());
}

std::vector<std::uint8_t> FskEngine::sync_word() const {
    const RegisterFile& r = chip_.regs;
    std::vector<std::uint8_t> s;
    if (r.fsk(RegSyncConfig) & SyncOn) {
        const int n = (r.fsk(RegSyncConfig) & SyncSizeMask) + 1;
        for (int i = 0; i < n; ++i) {
            s.push_back(r.fsk(static_cast<std::uint8_t>(RegSyncValue1 + i)));
        }
    }
    return s;
}

FskSettings FskEngine::settings() const {
    const RegisterFile& r = chip_.regs;
    FskSettings s;
    s.bitrate = bitrate();
    // Fdev = Fstep x Fdev(13:0).
    s.fdev_hz = static_cast<std::uint32_t>(
        ((((std::uint64_t{r.fsk(RegFdevMsb)} & FdevMsbMask) << 8) | r.fsk(RegFdevLsb)) * kFxosc +
         (1u << 18)) >>
        19);
    s.sync_word = sync_word();
    s.variable_length = (r.fsk(RegPacketConfig1) & PacketFormatVariable) != 0;
    s.crc_on = (r.fsk(RegPacketConfig1) & CrcOn) != 0;
    s.preamble_bytes =
        static_cast<std::uint16_t>((r.fsk(RegPreambleMsbFsk) << 8) | r.fsk(RegPreambleLsbFsk));
    return s;
}

int FskEngine::rssi_offset_db() const {
    return static_cast<std::int8_t>(chip_.regs.fsk(RegRssiConfig) & RssiOffsetMask) >> 3;
}

std::size_t FskEngine::fixed_length() const {
    const RegisterFile& r = chip_.regs;
    return (std::size_t(r.fsk(RegPacketConfig2) & PayloadLengthMsbMask) << 8) |
           r.fsk(RegPayloadLengthFsk);
}

// ---------------------------------------------------------------- DIO and flags

bool FskEngine::signal(DioSignal s) const {
    const bool rssi_pd = (chip_.regs.fsk(RegDioMapping2) & MapPreambleDetect)
                             ? (irq1_latched_ & firq1::PreambleDetect) != 0
                             : (irq1_latched_ & firq1::Rssi) != 0;
    switch (s) {
        case DioSignal::PayloadReady:
            return payload_ready_;
        case DioSignal::PacketSent:
            return packet_sent_;
        case DioSignal::CrcOk:
            return crc_ok_;
        case DioSignal::FifoLevel:
            return fifo_level_;
        case DioSignal::FifoEmpty:
            return fifo_.empty();
        case DioSignal::FifoFull:
            return fifo_.size() >= kFskFifoSize;
        case DioSignal::RxReady:
            return rx_ready_;
        case DioSignal::TxReady:
            return tx_ready_;
        case DioSignal::Timeout:
            return timeout_;
        case DioSignal::SyncAddress:
            return (irq1_latched_ & firq1::SyncAddressMatch) != 0;
        case DioSignal::RssiPreambleDetect:
            return rssi_pd;
        default:
            return false;
    }
}

std::uint8_t FskEngine::irq_flags1() const {
    const Sx1276::Mode m = chip_.seq.active();
    std::uint8_t v = irq1_latched_;
    v |= chip_.seq.mode_ready() ? firq1::ModeReady : 0;
    v |= (m == Sx1276::Mode::RxContinuous && rx_ready_) ? firq1::RxReady : 0;
    v |= (m == Sx1276::Mode::Tx && tx_ready_) ? firq1::TxReady : 0;
    v |= chip_.seq.pll_locked() ? firq1::PllLock : 0;
    v |= timeout_ ? firq1::Timeout : 0;
    return v;
}

std::uint8_t FskEngine::irq_flags2() const {
    std::uint8_t v = 0;
    v |= fifo_.size() >= kFskFifoSize ? firq2::FifoFull : 0;
    v |= fifo_.empty() ? firq2::FifoEmpty : 0;
    v |= fifo_level_ ? firq2::FifoLevel : 0;
    v |= fifo_overrun_ ? firq2::FifoOverrun : 0;
    v |= packet_sent_ ? firq2::PacketSent : 0;
    v |= payload_ready_ ? firq2::PayloadReady : 0;
    v |= crc_ok_ ? firq2::CrcOk : 0;
    return v;
}

void FskEngine::clear_irq_flags1(std::uint8_t written) {
    const RegisterInfo* r = find_register(false, RegIrqFlags1);
    irq1_latched_ &= static_cast<std::uint8_t>(~(written & r->triggers));
}

void FskEngine::clear_irq_flags2(std::uint8_t written) {
    if (written & firq2::FifoOverrun) {
        fifo_overrun_ = false;  // clearing the overrun also empties the FIFO
        fifo_clear();
    }
}

// ---------------------------------------------------------------- FIFO

void FskEngine::refresh_fifo_level() {
    fifo_level_ =
        fifo_.size() >= std::size_t((chip_.regs.fsk(RegFifoThresh) & FifoThresholdMask) + 1);
}

void FskEngine::fifo_clear() {
    fifo_.clear();
    refresh_fifo_level();
    fifo_became_empty();
}

void FskEngine::fifo_became_empty() {
    // PayloadReady and CrcOk clear when the FIFO is empty; SyncAddressMatch and Timeout
    // too, once no packet is coming in (a long one is emptied while it still arrives).
    const bool was_ready = payload_ready_;
    payload_ready_ = false;
    crc_ok_ = false;
    if (rx_ != Rx::Receiving) {
        irq1_latched_ &= static_cast<std::uint8_t>(~firq1::SyncAddressMatch);
        timeout_ = false;
    }
    if (was_ready && chip_.seq.active() == Sx1276::Mode::RxContinuous && rx_ == Rx::Done) {
        const int auto_restart = (chip_.regs.fsk(RegSyncConfig) >> AutoRestartShift) & 0x03;
        // Choice: AutoRestartRxMode restarts once the packet has been read out.
        if (auto_restart == 1) {
            restart_receiver(false);
        } else if (auto_restart == 2) {
            restart_receiver(true);
        }
    }
}

void FskEngine::fifo_push(std::uint8_t b) {
    if (fifo_.size() >= kFskFifoSize) {
        fifo_overrun_ = true;  // the byte is lost
    } else {
        fifo_.push_back(b);
    }
    refresh_fifo_level();
}

std::uint8_t FskEngine::fifo_pop() {
    if (fifo_.empty()) {
        return 0x00;  // choice: reading an empty FIFO returns 0x00 and changes nothing
    }
    const std::uint8_t b = fifo_.front();
    fifo_.pop_front();
    refresh_fifo_level();
    if (fifo_.empty()) {
        fifo_became_empty();
    }
    return b;
}

std::uint8_t FskEngine::fifo_read(bool take) {
    if (!take) {
        return peek_fifo();
    }
    const std::uint8_t v = fifo_pop();
    chip_.update_dios();
    return v;
}

void FskEngine::fifo_write(std::uint8_t value) {
    fifo_push(value);
    try_start_tx();
}

std::uint8_t FskEngine::peek_fifo() const {
    return fifo_.empty() ? 0x00 : fifo_.front();
}

// ---------------------------------------------------------------- transmit

void FskEngine::start_continuous_wave() {
    Transmission tx;
    tx.modulation = Modulation::ContinuousWave;
    tx.frequency_hz = chip_.seq.frequency_hz();
    tx.fsk = settings();
    tx.start = chip_.now();
    tx.end = 0;
    chip_.front.transmit(tx);  // lasts until the mode changes
}

void FskEngine::try_start_tx() {
    if (chip_.seq.active() != Sx1276::Mode::Tx || tx_ != Tx::Waiting || !packet_mode()) {
        return;
    }
    // TxStartCondition: 1 = FIFO not empty, 0 = FifoLevel.
    const bool go =
        (chip_.regs.fsk(RegFifoThresh) & TxStartFifoNotEmpty) ? !fifo_.empty() : fifo_level_;
    if (!go) {
        return;
    }
    const FskSettings s = settings();
    std::size_t n;  // bytes taken from the FIFO
    if (s.variable_length) {
        n = 1 + std::size_t(fifo_.front());
    } else {
        n = fixed_length();
        if (n == 0) {
            chip_.warn(sx1276_rule::kNotModelled,
                       "unlimited-length FSK packet; the FIFO content is sent as one packet");
            n = fifo_.size();
        }
    }
    tx_ = Tx::Sending;
    tx_bytes_.clear();
    tx_total_ = n;
    tx_start_ = chip_.now();
    const std::size_t head = s.preamble_bytes + s.sync_word.size();
    const std::size_t total = head + n + (s.crc_on ? 2 : 0);
    tx_end_ = tx_start_ + bits(8 * total);
    // Each byte leaves the FIFO when it enters the shift register.
    for (std::size_t k = 0; k < n; ++k) {
        chip_.post_mode(tx_start_ + bits(8 * (head + k)), [this] { tx_take_byte(); });
    }
    chip_.post_mode(tx_end_, [this] { tx_end(); });
    // The packet is on the air from its first preamble bit, with its true length: the air
    // gets the bytes the FIFO holds now, and each later one as it leaves the FIFO.
    announce(std::min(n, fifo_.size()));
    chip_.update_dios();
}

void FskEngine::announce(std::size_t known) {
    const FskSettings s = settings();
    Transmission tx;
    tx.source = chip_.port;
    tx.modulation = Modulation::Fsk;
    tx.frequency_hz = chip_.seq.frequency_hz();
    tx.power_dbm = chip_.front.programmed_power_dbm();
    tx.fsk = s;
    std::vector<std::uint8_t> bytes(fifo_.begin(), fifo_.begin() + long(known));
    bytes.resize(tx_total_, 0x00);  // the bytes still to come
    if (s.variable_length) {
        bytes.erase(bytes.begin());  // the length byte is part of the framing
    }
    tx.payload = std::move(bytes);
    tx.payload_pending = static_cast<std::uint32_t>(tx_total_ - known);
    tx_known_ = known;
    tx.start = tx_start_;
    tx.end = tx_end_;
    chip_.front.transmit(tx);
}

void FskEngine::tx_take_byte() {
    if (tx_ != Tx::Sending) {
        return;
    }
    if (fifo_.empty()) {
        tx_underrun();
        return;
    }
    const std::uint8_t b = fifo_pop();
    tx_bytes_.push_back(b);
    if (tx_bytes_.size() > tx_known_) {
        chip_.front.supply({b});
    }
    chip_.update_dios();
}

void FskEngine::tx_underrun() {
    // The FIFO ran dry while the packet was due more bytes: the packet ends here, short
    // (a receiver's CRC fails); the packet handler is done with it.
    chip_.front.cut();
    tx_ = Tx::Done;
    packet_sent_ = true;
    chip_.update_dios();
}

void FskEngine::tx_end() {
    if (tx_ != Tx::Sending) {
        return;
    }
    chip_.front.transmission_ended();
    tx_ = Tx::Done;  // choice: one packet per entry into Tx; the chip stays in Tx
    packet_sent_ = true;
    chip_.update_dios();
}

// ---------------------------------------------------------------- receive

void FskEngine::rx_start() {
    ++rx_gen_;
    rx_ = Rx::Searching;
    timeout_ = false;
    seen_rssi_ = seen_preamble_ = seen_sync_ = false;
    const RegisterFile& r = chip_.regs;
    if ((r.fsk(RegRxConfig) & AfcAutoOn) && (r.fsk(RegAfcFei) & AfcAutoClearOn)) {
        clear_afc();  // cleared at the start of the automatic AFC phase
    }
    if (!chip_.front.listening()) {
        ListenSettings ls;
        ls.modulation = Modulation::Fsk;
        ls.frequency_hz = chip_.seq.frequency_hz();
        ls.fsk = settings();
        ls.fsk_rx_bandwidth_hz =
            static_cast<std::uint32_t>(std::lround(rx_bw_hz(chip_.regs.fsk(RegRxBw))));
        if (chip_.regs.fsk(RegRxConfig) & AfcAutoOn) {
            ls.fsk_afc_bandwidth_hz =
                static_cast<std::uint32_t>(std::lround(rx_bw_hz(chip_.regs.fsk(RegAfcBw))));
        }
        if (!ls.fsk.variable_length) {
            ls.payload_length = static_cast<std::uint16_t>(fixed_length());
        }
        chip_.front.listen(ls);
    }
    check_rssi_threshold(sample_rssi_dbm());
    // Rx timeouts, value x 16 x Tbit after the receiver starts, armed by RxTrigger.
    const int trig = r.fsk(RegRxConfig) & RxTriggerMask;
    const Nanos now = chip_.now();
    if ((trig & RxTriggerRssi) && r.fsk(RegRxTimeout1)) {
        post_rx(now + bits(16ull * r.fsk(RegRxTimeout1)), [this] {
            if (!seen_rssi_) {
                rx_timeout();
            }
        });
    }
    if ((trig & RxTriggerPreamble) == RxTriggerPreamble && r.fsk(RegRxTimeout2)) {
        post_rx(now + bits(16ull * r.fsk(RegRxTimeout2)), [this] {
            if (!seen_preamble_) {
                rx_timeout();
            }
        });
    }
    if (r.fsk(RegRxTimeout3)) {
        post_rx(now + bits(16ull * r.fsk(RegRxTimeout3)), [this] {
            if (!seen_sync_) {
                rx_timeout();
            }
        });
    }
}

void FskEngine::rx_timeout() {
    timeout_ = true;
    chip_.update_dios();
}

void FskEngine::restart_receiver(bool relock) {
    if (chip_.seq.active() != Sx1276::Mode::RxContinuous || chip_.lora_mode()) {
        return;
    }
    ++rx_gen_;
    rx_ = Rx::Idle;
    rx_ready_ = false;
    Nanos t = receiver_wakeup();
    if (relock) {
        chip_.seq.latch_frequency();  // a new Frf applies on a receiver restart (datasheet)
        t += kTsFs;
        chip_.front.stop_listening();
    }
    post_rx(chip_.now() + t, [this] {
        rx_ready_ = true;
        rx_start();
        chip_.update_dios();
    });
    chip_.update_dios();
}

double FskEngine::sample_rssi_dbm() {
    const double bw = rx_bw_hz(chip_.regs.fsk(RegRxBw));
    double dbm = chip_.air ? chip_.air->rssi_dbm(chip_.port, chip_.seq.frequency_hz(),
                                                 static_cast<std::uint32_t>(bw))
                           : Air::noise_floor_dbm(static_cast<std::uint32_t>(std::lround(bw)));
    // RssiOffset corrects the reading.
    dbm += rssi_offset_db();
    chip_.regs.fsk(RegRssiValueFsk) = clamp_u8(-2.0 * dbm);  // RSSI = -RssiValue/2
    return dbm;
}

std::uint8_t FskEngine::rssi_read(bool sample) {
    if (sample && chip_.seq.active() == Sx1276::Mode::RxContinuous && !chip_.lora_mode() &&
        rx_ready_) {
        sample_rssi_dbm();
    }
    return chip_.regs.fsk(RegRssiValueFsk);
}

void FskEngine::check_rssi_threshold(double dbm) {
    if (dbm >= -double(chip_.regs.fsk(RegRssiThresh)) / 2.0) {
        seen_rssi_ = true;
        irq1_latched_ |= firq1::Rssi;
    }
}

void FskEngine::air_start(const Transmission& tx, double rssi_dbm) {
    if (chip_.lora_mode() || chip_.seq.active() != Sx1276::Mode::RxContinuous || !rx_ready_ ||
        !packet_mode()) {
        return;
    }
    const RegisterFile& r = chip_.regs;
    check_rssi_threshold(rssi_dbm + rssi_offset_db());
    chip_.update_dios();
    if (rx_ != Rx::Searching || tx.modulation != Modulation::Fsk) {
        return;
    }
    // The air judges the link (level against the receiver's filter, lock, interference so
    // far): a packet it cannot detect never gets the receiver.
    if (chip_.air == nullptr || !chip_.air->decodable(chip_.port, tx.id)) {
        return;
    }
    const FskSettings mine = settings();
    // The air announces packets by the settings the receiver was started with; the chip
    // judges them by its registers now. Choice: the bit synchronizer follows a transmitter
    // within 5 % of the programmed bit rate; the carrier must fall inside the receiver
    // bandwidth.
    const double bw = rx_bw_hz(r.fsk(RegRxBw));
    if (std::fabs(double(tx.frequency_hz) - double(chip_.seq.frequency_hz())) > bw ||
        std::fabs(double(tx.fsk.bitrate) - double(mine.bitrate)) > 0.05 * mine.bitrate ||
        tx.fsk.sync_word != mine.sync_word) {
        return;
    }
    auto at_bits = [&](std::uint64_t n) { return tx.start + n * kNsPerS / tx.fsk.bitrate; };
    const std::uint64_t head = 8ull * (tx.fsk.preamble_bytes + tx.fsk.sync_word.size());
    if (chip_.now() > at_bits(head)) {
        return;  // the sync word has already gone by
    }
    if (r.fsk(RegPreambleDetect) & PreambleDetectorOn) {
        const int size = std::min(((r.fsk(RegPreambleDetect) >> 5) & 0x03) + 1, 3);
        if (tx.fsk.preamble_bytes >= size) {
            post_rx(std::max(chip_.now(), at_bits(8ull * size)), [this] {
                seen_preamble_ = true;
                irq1_latched_ |= firq1::PreambleDetect;
                measure_offset();  // the AFC and FEI run on the detected preamble
                chip_.update_dios();
            });
        }
    }
    rx_ = Rx::Receiving;
    rx_tx_id_ = tx.id;
    rx_stream_.clear();
    if (tx.fsk.variable_length) {
        rx_stream_.push_back(static_cast<std::uint8_t>(tx.payload.size()));
    }
    rx_stream_.insert(rx_stream_.end(), tx.payload.begin(), tx.payload.end());
    rx_known_ = rx_stream_.size() - tx.payload_pending;
    rx_planned_end_ = tx.end;
    rx_offset_hz_ = chip_.air ? chip_.air->carrier_offset_hz(chip_.port, tx.id) : 0.0;
    rx_measured_ = rx_cut_ = rx_late_ = false;
    rx_mismatch_ = tx.fsk.variable_length != mine.variable_length || tx.fsk.crc_on != mine.crc_on;
    if (mine.variable_length) {
        rx_expected_ = rx_stream_.empty() ? 1 : 1 + std::size_t(rx_stream_[0]);
    } else {
        rx_expected_ = fixed_length();
        if (rx_expected_ != rx_stream_.size()) {
            rx_mismatch_ = true;
        }
    }
    rx_pushed_ = 0;
    const bool filtering = ((r.fsk(RegPacketConfig1) >> AddressFilteringShift) & 0x03) != 0;
    if (!filtering) {
        post_rx(at_bits(head), [this] { sync_match(); });
    }
    const std::size_t arriving = std::min(rx_expected_, rx_stream_.size());
    for (std::size_t k = 0; k < arriving; ++k) {
        post_rx(at_bits(head + 8 * (k + 1)), [this, k] { rx_byte(k); });
    }
}

void FskEngine::sync_match() {
    measure_offset();  // without the preamble detector, by the sync word at the latest
    seen_sync_ = true;
    irq1_latched_ |= firq1::SyncAddressMatch;
    chip_.update_dios();
}

void FskEngine::rx_byte(std::size_t k) {
    if (rx_ != Rx::Receiving || k != rx_pushed_ || k >= rx_expected_) {
        return;
    }
    const RegisterFile& r = chip_.regs;
    const std::uint8_t b = k < rx_stream_.size() ? rx_stream_[k] : 0x00;
    if (k < rx_stream_.size() && k >= rx_known_ && !rx_cut_) {
        // The simulation failed to bring the byte from its sender in time; the packet
        // cannot be taken as received.
        rx_late_ = true;
        chip_.warn(sx1276_rule::kNotModelled,
                   format("FSK byte %zu reached the receiver after it was due", k));
    }
    ++rx_pushed_;
    const bool variable = (r.fsk(RegPacketConfig1) & PacketFormatVariable) != 0;
    if (variable && k == 0 && b > r.fsk(RegPayloadLengthFsk)) {
        // Longer than the accepted maximum: the packet is dropped (datasheet:
        // RegPayloadLength is the maximum length in Rx); the search starts again.
        abort_packet();
        return;
    }
    const int filtering = (r.fsk(RegPacketConfig1) >> AddressFilteringShift) & 0x03;
    if (filtering != 0 && k == (variable ? 1u : 0u)) {
        const bool ok = b == r.fsk(RegNodeAdrs) || (filtering == 2 && b == r.fsk(RegBroadcastAdrs));
        if (!ok) {
            abort_packet();
            return;
        }
        sync_match();
    }
    fifo_push(b);
    chip_.update_dios();
}

void FskEngine::abort_packet() {
    ++rx_gen_;
    rx_ = Rx::Idle;
    fifo_clear();
    rx_start();
    chip_.update_dios();
}

void FskEngine::air_end(const Reception& rx, bool received) {
    if (chip_.lora_mode() || rx_ != Rx::Receiving || rx.tx == nullptr || rx.tx->id != rx_tx_id_) {
        return;
    }
    const bool good = received && rx.crc_ok && !rx_mismatch_;
    if (!good && chip_.now() < rx_planned_end_) {
        // The packet left the air early: the receiver goes on shifting in noise until the
        // packet it expects is complete, then fails its CRC.
        rx_cut_ = true;
        post_rx(rx_planned_end_, [this] { finish_reception(false); });
        return;
    }
    finish_reception(good);
}

void FskEngine::air_bytes(const Transmission& tx) {
    if (rx_ != Rx::Receiving || tx.id != rx_tx_id_) {
        return;
    }
    const std::size_t at = tx.fsk.variable_length ? 1 : 0;  // after the length byte
    for (std::size_t i = 0; i < tx.payload.size() && at + i < rx_stream_.size(); ++i) {
        rx_stream_[at + i] = tx.payload[i];
    }
    rx_known_ = at + tx.payload.size() - tx.payload_pending;
}

void FskEngine::finish_reception(bool good) {
    while (rx_ == Rx::Receiving && rx_pushed_ < rx_expected_) {
        rx_byte(rx_pushed_);  // bytes still in flight land now
    }
    if (rx_ != Rx::Receiving) {
        return;
    }
    good = good && !rx_late_;
    ++rx_gen_;
    const std::uint8_t config1 = chip_.regs.fsk(RegPacketConfig1);
    const bool crc_on = (config1 & CrcOn) != 0;
    rx_ = Rx::Done;
    if (crc_on && !good) {
        if ((config1 & CrcAutoClearOff) == 0) {
            // CrcAutoClearOff = 0: FIFO cleared, reception restarts, no PayloadReady.
            fifo_clear();
            rx_ = Rx::Idle;
            rx_start();
            chip_.update_dios();
            return;
        }
        payload_ready_ = true;
    } else {
        payload_ready_ = true;
        crc_ok_ = crc_on;
    }
    chip_.update_dios();
}

void FskEngine::measure_offset() {
    if (rx_measured_) {
        return;
    }
    rx_measured_ = true;
    // FEI (and, with AfcAutoOn, the AFC value): the carrier's error in Fstep units, two's
    // complement.
    const long steps = std::clamp<long>(
        std::lround(rx_offset_hz_ * double(1u << kFstepShift) / kFxosc), INT16_MIN, INT16_MAX);
    const auto value = static_cast<std::uint16_t>(steps);
    RegisterFile& r = chip_.regs;
    r.fsk(RegFeiMsbFsk) = static_cast<std::uint8_t>(value >> 8);
    r.fsk(RegFeiLsbFsk) = static_cast<std::uint8_t>(value);
    if (r.fsk(RegRxConfig) & AfcAutoOn) {
        r.fsk(RegAfcMsb) = static_cast<std::uint8_t>(value >> 8);
        r.fsk(RegAfcLsb) = static_cast<std::uint8_t>(value);
    }
}

void FskEngine::clear_afc() {
    chip_.regs.fsk(RegAfcMsb) = 0;
    chip_.regs.fsk(RegAfcLsb) = 0;
}

}  // namespace sim::sx1276
