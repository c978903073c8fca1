#include "sim/sx1276/lora_modem.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sim/air/time_on_air.h"
#include "sim/sx1276/chip.h"

namespace sim::sx1276 {

namespace {

// Low data rate optimisation is mandatory above this symbol time (datasheet).
constexpr Nanos kLdroMandatorySymbol = 16 * kNsPerMs;
// Packet RSSI: the 16/15-corrected reading is linear up to here, then compresses.
constexpr double kPktRssiLinearTopDbm = -100.0;
constexpr double kPktRssiCompressionSpanDb = 50.0;
// RegModemConfig2: TxContinuousMode, RxPayloadCrcOn, SymbTimeout(9:8).
constexpr std::uint8_t TxContinuousMode = 0x08;
constexpr std::uint8_t RxPayloadCrcOn = 0x04;
constexpr std::uint8_t SymbTimeoutMsbMask = 0x03;
// RegModemConfig1: ImplicitHeaderModeOn. RegModemConfig3: LowDataRateOptimize.
constexpr std::uint8_t ImplicitHeaderModeOn = 0x01;
constexpr std::uint8_t LowDataRateOptimize = 0x08;
// RegHopChannel: PllTimeout and CrcOnPayload kept, FhssPresentChannel (5:0) counts hops.
constexpr std::uint8_t HopFlagsMask = 0xC0;
constexpr std::uint8_t CrcOnPayload = 0x40;
constexpr std::uint8_t FhssPresentChannelMask = 0x3F;
// RegInvertIQ: bit 0 = 1 transmits normal IQ, bit 6 = 1 receives inverted IQ.
constexpr std::uint8_t InvertIqTxNormal = 0x01;
constexpr std::uint8_t InvertIqRx = 0x40;
// RegModemStat: modem clear, header info valid, and the three reception bits (signal
// detected, synchronized, RX on-going).
constexpr std::uint8_t ModemClear = 0x10;
constexpr std::uint8_t HeaderInfoValid = 0x08;
constexpr std::uint8_t ReceptionBits = 0x07;

}  // namespace

void LoRaModem::reset() {
    fifo_.fill(0);
    rx_write_ptr_ = 0;
    rx_single_window_open_ = false;
    lock_ = {};
    last_rx_cr_ = 0;
}

void LoRaModem::abandon_reception() {
    lock_ = {};
    rx_single_window_open_ = false;
}

void LoRaModem::clear_counters() {
    // Valid-header and valid-packet counters: reset in sleep and on entering Rx.
    for (std::uint8_t a = RegRxHeaderCntValueMsb; a <= RegRxPacketCntValueLsb; ++a) {
        chip_.regs.lora(a) = 0;
    }
}

void LoRaModem::count(std::uint8_t msb_address) {
    RegisterFile& r = chip_.regs;
    const std::uint16_t cnt =
        static_cast<std::uint16_t>(((r.lora(msb_address) << 8) | r.lora(msb_address + 1)) + 1);
    r.lora(msb_address) = static_cast<std::uint8_t>(cnt >> 8);
    r.lora(msb_address + 1) = static_cast<std::uint8_t>(cnt);
}

void LoRaModem::on_enter_mode(Sx1276::Mode, Sx1276::Mode to) {
    RegisterFile& r = chip_.regs;
    if (to == Sx1276::Mode::Sleep) {
        // Sleep clears the buffer and the header/packet counters (datasheet).
        fifo_.fill(0);
        clear_counters();
    } else if (to == Sx1276::Mode::RxContinuous || to == Sx1276::Mode::RxSingle) {
        clear_counters();  // counted since the last entry into Rx
        rx_write_ptr_ = r.lora(RegFifoRxBaseAddr);
        r.lora(RegHopChannel) &= HopFlagsMask;
    }
}

void LoRaModem::on_mode_ready(Sx1276::Mode active) {
    switch (active) {
        case Sx1276::Mode::Tx:
            start_tx();
            break;
        case Sx1276::Mode::RxContinuous:
        case Sx1276::Mode::RxSingle:
            start_rx();
            break;
        case Sx1276::Mode::Cad:
            start_cad();
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- configuration

LoRaModem::Config LoRaModem::config() const {
    const RegisterFile& r = chip_.regs;
    Config c{};
    // Choice: reserved codes are clamped to the nearest defined one (the datasheet does
    // not say what the modem does with them).
    c.sf = std::clamp(r.lora(RegModemConfig2) >> 4, 6, 12);
    c.bw_code = std::min(r.lora(RegModemConfig1) >> 4, 9);
    c.cr = std::clamp((r.lora(RegModemConfig1) >> 1) & 0x07, 1, 4);
    c.implicit = (r.lora(RegModemConfig1) & ImplicitHeaderModeOn) != 0;
    c.crc = (r.lora(RegModemConfig2) & RxPayloadCrcOn) != 0;
    c.ldro = (r.lora(RegModemConfig3) & LowDataRateOptimize) != 0;
    c.preamble = (r.lora(RegPreambleMsbLora) << 8) | r.lora(RegPreambleLsbLora);
    c.sync = r.lora(RegSyncWord);
    c.iq_tx_inverted = (r.lora(RegInvertIQ) & InvertIqTxNormal) == 0;
    c.iq_rx_inverted = (r.lora(RegInvertIQ) & InvertIqRx) != 0;
    return c;
}

LoRaSettings LoRaModem::settings(const Config& c, bool for_tx) const {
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

// ---------------------------------------------------------------- flags and registers

bool LoRaModem::flag(std::uint8_t bit) const {
    return (chip_.regs.lora(RegIrqFlags) & bit) != 0;
}

void LoRaModem::raise(std::uint8_t bits) {
    // Decision: a masked interrupt sets no flag (and so drives no DIO).
    RegisterFile& r = chip_.regs;
    r.lora(RegIrqFlags) |= static_cast<std::uint8_t>(bits & ~r.lora(RegIrqFlagsMask));
    chip_.update_dios();
}

std::uint8_t LoRaModem::fifo_read(bool advance) {
    std::uint8_t& ptr = chip_.regs.lora(RegFifoAddrPtr);
    const std::uint8_t v = fifo_[ptr];
    if (advance) {
        ++ptr;  // each access moves the pointer
    }
    return v;
}

void LoRaModem::fifo_write(std::uint8_t value) {
    fifo_[chip_.regs.lora(RegFifoAddrPtr)++] = value;
}

std::uint8_t LoRaModem::peek_fifo() const {
    return fifo_[chip_.regs.lora(RegFifoAddrPtr)];
}

std::uint8_t LoRaModem::modem_status() const {
    std::uint8_t v = static_cast<std::uint8_t>(last_rx_cr_ << 5);
    if (lock_.active) {
        v |= ReceptionBits | (lock_.header_ok ? HeaderInfoValid : 0x00);
    } else {
        v |= ModemClear;
    }
    return v;
}

bool LoRaModem::receiving() const {
    const Sx1276::Mode m = chip_.seq.active();
    return chip_.lora_mode() && (m == Sx1276::Mode::RxContinuous || m == Sx1276::Mode::RxSingle) &&
           chip_.seq.mode_ready();
}

double LoRaModem::rssi_offset() const {
    // -164 dBm on the LF port (433/470 MHz and 169 MHz), -157 dBm on the HF port.
    return chip_.seq.frequency_hz() <= 525'000'000 ? -164.0 : -157.0;
}

std::uint8_t LoRaModem::rssi_read(bool sample) {
    std::uint8_t& reg = chip_.regs.lora(RegRssiValueLora);
    if (sample && receiving()) {
        const auto bw = Sx1276::lora_bandwidth_hz(config().bw_code);
        const double dbm = chip_.air ? chip_.air->rssi_dbm(chip_.port, chip_.seq.frequency_hz(), bw)
                                     : Air::noise_floor_dbm(bw);
        reg = clamp_u8(dbm - rssi_offset());
    }
    return reg;
}

std::uint8_t LoRaModem::random_read(bool fresh) {
    std::uint8_t& reg = chip_.regs.lora(RegRssiWideband);
    // Decision: fresh random bits while a LoRa receive mode runs, the last value otherwise.
    if (fresh && receiving()) {
        reg = static_cast<std::uint8_t>(chip_.random().bits());
    }
    return reg;
}

// ---------------------------------------------------------------- transmit

void LoRaModem::start_tx() {
    RegisterFile& r = chip_.regs;
    const Config c = config();
    const int n = r.lora(RegPayloadLengthLora);
    // Decision: RegPayloadLength bytes from RegFifoTxBaseAddr, wrapping at 256.
    std::vector<std::uint8_t> payload(n);
    for (int i = 0; i < n; ++i) {
        payload[i] = fifo_[static_cast<std::uint8_t>(r.lora(RegFifoTxBaseAddr) + i)];
    }
    check_rules(c);
    Transmission tx;
    tx.modulation = Modulation::LoRa;
    tx.frequency_hz = chip_.seq.frequency_hz();
    tx.lora = settings(c, true);
    tx.start = chip_.now();
    if (chip_.opt.tx_never_ends) {
        // The modem never finishes the packet: the PA stays on and TxDone never comes.
        tx.modulation = Modulation::ContinuousWave;
        tx.end = 0;
        chip_.front.transmit(tx);
        return;
    }
    tx.end = chip_.now() + sim::lora_time_on_air(tx.lora, payload.size());
    tx.payload = std::move(payload);
    chip_.front.transmit(tx);
    r.lora(RegHopChannel) &= HopFlagsMask;
    schedule_hops(c, c.preamble, tx.start, tx.end, std::nullopt);
    chip_.post_mode(tx.end, [this] { tx_done(); });
}

void LoRaModem::tx_done() {
    chip_.front.transmission_ended();
    raise(lirq::TxDone);
    if (chip_.regs.lora(RegModemConfig2) & TxContinuousMode) {
        start_tx();  // packets back to back, staying in Tx
        return;
    }
    chip_.seq.auto_standby();
}

// Decision (the datasheet's hopping section against an unconfirmed "after the first
// header symbol"): the preamble and the header stay on channel 0; the first hop comes when
// the header ends (at the end of the preamble in implicit mode), then one every
// RegHopPeriod symbols. `rx_id`: the packet being received (hops stop if it is dropped).
void LoRaModem::schedule_hops(const Config& c, int preamble, Nanos start, Nanos end,
                              std::optional<std::uint64_t> rx_id) {
    const int period = chip_.regs.lora(RegHopPeriod);
    if (period == 0) {
        return;
    }
    const Nanos ts = Sx1276::lora_symbol_time(c.sf, c.bw_code);
    Nanos t = start + (4 * Nanos(preamble) + 17) * ts / 4 + (c.implicit ? 0 : 8 * ts);
    for (; t < end; t += Nanos(period) * ts) {
        chip_.post_mode(t, [this, rx_id] {
            if (rx_id && !(lock_.active && lock_.tx_id == *rx_id)) {
                return;
            }
            std::uint8_t& hop = chip_.regs.lora(RegHopChannel);
            const std::uint8_t ch = static_cast<std::uint8_t>((hop + 1) & FhssPresentChannelMask);
            hop = static_cast<std::uint8_t>((hop & HopFlagsMask) | ch);
            raise(lirq::FhssChangeChannel);
        });
    }
}

// Rules of the modem configuration, checked when a transmission, reception or CAD starts;
// each configuration is warned about once.
void LoRaModem::check_rules(const Config& c) {
    const RegisterFile& r = chip_.regs;
    const std::uint32_t f = chip_.seq.frequency_hz();
    const bool band_ok = Air::lora_bandwidth_supported(Sx1276::lora_bandwidth_hz(c.bw_code), f);
    const std::uint32_t key =
        (band_ok ? 0u : 1u << 24) | (std::uint32_t{r.lora(RegModemConfig1)} << 16) |
        (std::uint32_t{r.lora(RegModemConfig2)} << 8) | r.lora(RegModemConfig3);
    if (warned_for_ == key) {
        return;
    }
    const Nanos ts = Sx1276::lora_symbol_time(c.sf, c.bw_code);
    if (c.sf == 6 && !c.implicit) {
        warned_for_ = key;
        chip_.warn(sx1276_rule::kSf6Explicit,
                   format("RegModemConfig1 0x%02X with SF6; no radio receives such packets",
                          r.lora(RegModemConfig1)));
    }
    if (!band_ok) {
        // 250 and 500 kHz are not supported in the low band (datasheet); the air links none.
        warned_for_ = key;
        chip_.warn(
            sx1276_rule::kLowBandBandwidth,
            format("%.0f kHz at %.3f MHz", Sx1276::lora_bandwidth_hz(c.bw_code) / 1000.0, f / 1e6));
    }
    if (ts > kLdroMandatorySymbol && !c.ldro) {
        warned_for_ = key;
        chip_.warn(sx1276_rule::kLdroOff,
                   format("SF%d at %.1f kHz has %.3f ms symbols; RegModemConfig3 0x%02X", c.sf,
                          Sx1276::lora_bandwidth_hz(c.bw_code) / 1000.0,
                          double(ts) / double(kNsPerMs), r.lora(RegModemConfig3)));
    }
}

// ---------------------------------------------------------------- receive

void LoRaModem::start_rx() {
    const RegisterFile& r = chip_.regs;
    const Config c = config();
    check_rules(c);
    if (chip_.seq.active() == Sx1276::Mode::RxSingle) {
        const int symbols =
            ((r.lora(RegModemConfig2) & SymbTimeoutMsbMask) << 8) | r.lora(RegSymbTimeoutLsb);
        rx_single_window_open_ = true;
        // RxTimeout after SymbTimeout x Ts without a preamble.
        // Choice: SymbTimeout = 0 closes the window at once.
        chip_.post_mode(chip_.now() + Nanos(symbols) * Sx1276::lora_symbol_time(c.sf, c.bw_code),
                        [this] {
                            if (rx_single_window_open_ && !lock_.active) {
                                rx_single_window_open_ = false;
                                raise(lirq::RxTimeout);
                                chip_.seq.auto_standby();
                            }
                        });
    }
    // Last: the air may announce a packet whose preamble is still going on.
    ListenSettings ls;
    ls.modulation = Modulation::LoRa;
    ls.frequency_hz = chip_.seq.frequency_hz();
    ls.lora = settings(c, false);
    ls.payload_length = r.lora(RegPayloadLengthLora);  // what an implicit header takes
    chip_.front.listen(ls);
}

void LoRaModem::air_start(const Transmission& tx) {
    if (!receiving() || (lock_.active && lock_.header_done) || tx.modulation != Modulation::LoRa) {
        return;
    }
    const Config c = config();
    // The air judges the link (matching settings, level, lock and capture, interference so
    // far). A packet it lets through while the modem follows another's preamble has
    // captured the receiver: the air lost the other one to it.
    if (chip_.air == nullptr || !chip_.air->decodable(chip_.port, tx.id)) {
        return;  // no preamble is detected
    }
    if (chip_.seq.active() == Sx1276::Mode::RxSingle && !rx_single_window_open_) {
        return;
    }
    // RxTimeout is not raised while a packet is being received (datasheet).
    lock_ = {
        true, tx.id, false, false, tx.payload.size(), tx.lora.implicit_header, tx.lora.coding_rate};
    chip_.regs.lora(RegHopChannel) &= HopFlagsMask;
    const Nanos header_at = Air::lora_header_end(tx);
    chip_.post_mode(std::max(header_at, chip_.now()), [this, id = tx.id] { header(id); });
    schedule_hops(c, tx.lora.preamble_symbols, tx.start, tx.end, tx.id);
}

// Header decoded (or, in implicit mode, the point where it would be).
void LoRaModem::header(std::uint64_t id) {
    if (!lock_.active || lock_.tx_id != id || lock_.header_done) {
        return;
    }
    lock_.header_done = true;
    const Config c = config();
    // A header announcing more than RegMaxPayloadLength is a header error, as is an
    // implicit-header packet met by an explicit-header receiver. Choice (the datasheet is
    // silent): a header error raises no flag and the modem drops the packet; in RXSINGLE it
    // ends the reception like a lost signal (RxTimeout, standby).
    if (!c.implicit && (lock_.length > chip_.regs.lora(RegMaxPayloadLength) || lock_.tx_implicit)) {
        lock_ = {};
        if (chip_.seq.active() == Sx1276::Mode::RxSingle) {
            raise(lirq::RxTimeout);
            chip_.seq.auto_standby();
        }
        return;
    }
    lock_.header_ok = true;
    last_rx_cr_ = static_cast<std::uint8_t>(c.implicit ? c.cr : lock_.tx_cr);
    count(RegRxHeaderCntValueMsb);
    raise(lirq::ValidHeader);  // also in implicit mode
}

// RegPktRssiValue for a packet of true level `dbm` (datasheet packet strength: for
// SNR >= 0 the slope-corrected offset + 16/15 x PacketRssi, for SNR < 0
// offset + PacketRssi + SNR). The reading is linear up to -100 dBm and compresses above
// (it reads low there, by about 0.5 dB at -66 dBm and 4 dB at 0 dBm).
std::uint8_t LoRaModem::packet_rssi_register(double dbm, double snr_db) const {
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

void LoRaModem::air_end(const Reception& rx, bool received) {
    if (!lock_.active || rx.tx == nullptr || rx.tx->id != lock_.tx_id) {
        return;
    }
    const Transmission& tx = *rx.tx;
    if (!lock_.header_done) {
        header(tx.id);
    }
    if (!lock_.active || !lock_.header_ok) {
        return;
    }
    lock_ = {};
    const bool single = chip_.seq.active() == Sx1276::Mode::RxSingle;
    if (!received) {
        // The modem lost the signal: the packet is dropped; RXSINGLE ends with RxTimeout
        // (datasheet), RXCONTINUOUS keeps listening.
        if (single) {
            raise(lirq::RxTimeout);
            chip_.seq.auto_standby();
        }
        return;
    }
    RegisterFile& r = chip_.regs;
    // What the modem demodulated, framed by its settings (an implicit header takes its own
    // length, coding rate and CRC presence): the air judges it, as for every radio.
    const std::vector<std::uint8_t>& payload = rx.payload;
    const bool crc_present = rx.crc_on;
    const bool crc_error = crc_present && !rx.crc_ok;
    // Decision: RXSINGLE writes from the base; RXCONTINUOUS goes on where the last packet
    // ended, wrapping at 256.
    const std::uint8_t start = single ? r.lora(RegFifoRxBaseAddr) : rx_write_ptr_;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        fifo_[static_cast<std::uint8_t>(start + i)] = payload[i];
    }
    rx_write_ptr_ = static_cast<std::uint8_t>(start + payload.size());
    r.lora(RegFifoRxCurrentAddr) = start;
    r.lora(RegRxNbBytes) = static_cast<std::uint8_t>(payload.size());
    // Choice: RegFifoRxByteAddr holds the next write address (last byte written + 1).
    r.lora(RegFifoRxByteAddr) = rx_write_ptr_;
    // Packet SNR: the demodulator's estimate (the air's), in quarter dB.
    const double snr = std::clamp(rx.reported_snr_db, -32.0, 31.75);
    const long snr_q = std::lround(snr * 4.0);
    r.lora(RegPktSnrValue) = static_cast<std::uint8_t>(static_cast<std::int8_t>(snr_q));
    r.lora(RegPktRssiValue) = packet_rssi_register(rx.rssi_dbm, double(snr_q) / 4.0);
    r.lora(RegHopChannel) = static_cast<std::uint8_t>((r.lora(RegHopChannel) & ~CrcOnPayload) |
                                                      (crc_present ? CrcOnPayload : 0x00));
    if (!crc_error) {
        count(RegRxPacketCntValueMsb);
    }
    raise(static_cast<std::uint8_t>(lirq::RxDone | (crc_error ? lirq::PayloadCrcError : 0)));
    if (single) {
        chip_.seq.auto_standby();
    }
}

// ---------------------------------------------------------------- CAD

void LoRaModem::start_cad() {
    const Config c = config();
    const LoRaSettings s = settings(c, false);
    const std::uint32_t f = chip_.seq.frequency_hz();
    const bool seen = chip_.air && chip_.air->lora_activity(chip_.port, f, s);
    // Capture (2^SF + 32)/BW (datasheet); choice: the correlation that follows takes one
    // symbol time (the datasheet says "a bit under one symbol").
    const Nanos ts = Sx1276::lora_symbol_time(c.sf, c.bw_code);
    const Nanos capture = ts + 32 * ts / (Nanos(1) << c.sf);
    chip_.post_mode(chip_.now() + capture, [this, seen, s, c, f, ts] {
        const bool detected = seen || (chip_.air && chip_.air->lora_activity(chip_.port, f, s));
        chip_.post_mode(chip_.now() + ts, [this, detected] {
            raise(static_cast<std::uint8_t>(lirq::CadDone | (detected ? lirq::CadDetected : 0)));
            chip_.seq.auto_standby();
        });
    });
}

}  // namespace sim::sx1276
