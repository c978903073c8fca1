// SX1276 behavioural model: the chip's pins (SPI slave framed by NSS, NRESET, DIO0..5),
// register access through the register table, reset, and the facade over its units
// (chip.h). Choices where the datasheet is silent are marked "Choice:".
#include "sim/sx1276/sx1276.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "sim/air/time_on_air.h"
#include "sim/sx1276/chip.h"

namespace sim {

namespace sx1276 {

namespace {

// A low NRESET level resets the chip once it has lasted this long; the datasheet asks
// for pulses of at least 100 µs.
constexpr Nanos kResetMinEffective = 1 * kNsPerUs;
// Only decides whether a release warns; the reset itself depends on kResetMinEffective. A 50 µs
// pulse resets the chip and warns, a 0.5 µs pulse warns without resetting.
constexpr Nanos kResetMinPulse = 100 * kNsPerUs;

}  // namespace

// Builds the text in a fixed buffer, so a result is cut to 255 characters; vsnprintf still
// terminates it, and the return copies it into a string before the buffer goes.
std::string format(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Rounds to nearest with halves away from zero, then limits: 254.6 gives 255, -3.2 gives 0. The
// limit comes before the cast, which would otherwise wrap 256 to 0. The L suffixes match lround's
// long, as std::clamp needs one type.
std::uint8_t clamp_u8(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

void Chip::warn(std::string_view rule, const std::string& detail) {
    std::string text(rule);
    text += ": ";
    text += detail;
    // Recorded before the observers run, so one that looks at warnings() already finds this entry.
    warnings.emplace_back(now(), text);
    for (auto& o : warning_observers) {
        o(now(), text);
    }
}

// ---------------------------------------------------------------- DIO lines

bool Chip::dio_signal(int pin) const {
    // A chip that is in reset or still starting shows all its lines low, whatever its flags say.
    if (!chip_ready()) {
        return false;
    }
    // The mapping registers are common ones, so they are read from the fsk() array even in LoRa
    // mode.
    const int map = dio_mapping(regs.fsk(RegDioMapping1), regs.fsk(RegDioMapping2), pin);
    const DioModem modem = lora_mode()         ? DioModem::LoRa
                           : fsk.packet_mode() ? DioModem::FskPacket
                                               : DioModem::FskContinuous;
    // Uses the sequencer's active mode, not the mode field. The mapping table has separate columns
    // only for receive and transmit; the rest share Other.
    const DioMode mode = seq.active() == Mode::RxContinuous ? DioMode::Rx
                         : seq.active() == Mode::Tx         ? DioMode::Tx
                                                            : DioMode::Other;
    switch (const DioSignal s = sx1276::dio_signal(modem, mode, pin, map)) {
        case DioSignal::None:
        case DioSignal::ClkOut:
        case DioSignal::TempChangeLowBat:
        case DioSignal::Data:
        case DioSignal::Dclk:
            return false;  // not shown as a level (clock output off, monitors not simulated)
        case DioSignal::ModeReady:
            return seq.mode_ready();
        case DioSignal::PllLock:
            return seq.pll_locked();
        case DioSignal::RxDone:
            return lora.flag(lirq::RxDone);
        case DioSignal::TxDone:
            return lora.flag(lirq::TxDone);
        case DioSignal::CadDone:
            return lora.flag(lirq::CadDone);
        case DioSignal::CadDetected:
            return lora.flag(lirq::CadDetected);
        case DioSignal::RxTimeout:
            return lora.flag(lirq::RxTimeout);
        case DioSignal::ValidHeader:
            return lora.flag(lirq::ValidHeader);
        case DioSignal::PayloadCrcError:
            return lora.flag(lirq::PayloadCrcError);
        case DioSignal::FhssChangeChannel:
            return lora.flag(lirq::FhssChangeChannel);
        default:
            // Every signal not listed above belongs to the FSK modem. A new LoRa signal needs its
            // own case, or it would be asked of the FSK unit.
            return fsk.signal(s);
    }
}

// Works out each pin afresh from the current state and reports only changes, so an extra call does
// no harm, while a state change without a call leaves the pins stale until the next one.
void Chip::update_dios() {
    for (int pin = 0; pin < kDioPins; ++pin) {
        const bool level = dio_signal(pin);
        if (level != dio_level[pin]) {
            // Stored before the observers are told, so an observer that calls dio() reads the new
            // level.
            dio_level[pin] = level;
            for (auto& o : dio_observers) {
                o(pin, level);
            }
        }
    }
}

// ---------------------------------------------------------------- reset

void Chip::reset_state() {
    ++gen;
    front.stop();
    regs.load_reset_values();
    // Must follow load_reset_values(), which overwrites the whole array and would replace the
    // configured version with the table's.
    regs.fsk(RegVersion) = opt.version;
    seq.reset();
    lora.reset();
    fsk.reset();
}

// Handles both edges of NRESET. The falling edge only schedules a decision; the reset happens when
// that decision runs, and `held` records that it did. The rising edge judges the pulse width and,
// if `held` is set, starts the wait until the chip is ready again.
void Chip::set_reset(bool level) {
    if (level == nreset) {
        return;
    }
    nreset = level;
    // Numbers every edge so that a decision posted for an earlier pulse can recognise it is out of
    // date. With low at 0, high at 0.4 and low again at 0.8 µs, the decision at 1.0 µs finds edge
    // 3 instead of 1 and does nothing; the one at 1.8 µs resets the chip.
    const auto edge = ++reset_edge;
    if (!level) {
        reset_low_since = now();
        // Decision: a low level of at least 1 µs resets the chip.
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
    // A pulse too short to reset leaves ready_at alone, so the chip carries on as before.
    if (held) {
        held = false;
        // A manual reset cannot shorten the power-on start-up.
        ready_at = std::max(ready_at, now() + kResetReady);
        seq.set_ready_at(ready_at);
        // Readiness arrives by time passing, with no register write to trigger a refresh, so the
        // lines need an update posted for that moment.
        post(ready_at, [this] { update_dios(); });
    }
    update_dios();
}

// ---------------------------------------------------------------- register access

std::uint8_t Chip::read_reg(bool lp, std::uint8_t a, bool fx) {
    const RegisterInfo* r = find_register(lp, a);
    switch (r ? r->effect : Effect::None) {
        case Effect::Fifo:
            // Chosen by the modem in use rather than by `lp`: RegFifo is common to both pages, and
            // the FSK page can be in view while the LoRa modem is on.
            return lora_mode() ? lora.fifo_read(fx) : fsk.fifo_read(fx);
        case Effect::ModemStatus:
            return lora.modem_status();
        case Effect::RssiSample:
            return lp ? lora.rssi_read(fx) : fsk.rssi_read(fx);
        case Effect::RandomBits:
            return lora.random_read(fx);
        case Effect::ImageCal:
            // Bits 6 and 5 are masked out of the stored value and bit 5 is set live: a stored 0x82
            // reads 0xA2 while a calibration runs and 0x82 afterwards.
            return static_cast<std::uint8_t>((regs.fsk(a) & ~0x60) |
                                             (seq.image_calibration_running() ? 0x20 : 0x00));
        case Effect::FskIrqFlags1:
            return fsk.irq_flags1();
        case Effect::FskIrqFlags2:
            return fsk.irq_flags2();
        default:
            return regs.at(lp, a);
    }
}

// Works in three stages: refuse read-only registers, hand over those whose unit does the whole
// write, then store the byte and act on its trigger bits. Actions come after the store so that
// they see the new register value.
void Chip::write_reg(bool lp, std::uint8_t a, std::uint8_t v) {
    const RegisterInfo* r = find_register(lp, a);
    if (r != nullptr && r->access == Access::ReadOnly) {
        warn(sx1276_rule::kReadOnly,
             format("%s written with 0x%02X", register_label(lp, a).c_str(), v));
        return;
    }
    const Effect effect = r ? r->effect : Effect::None;
    switch (effect) {
        case Effect::Fifo:
            if (lora_mode()) {
                lora.fifo_write(v);
            } else {
                fsk.fifo_write(v);
                update_dios();
            }
            return;
        case Effect::OpMode:
            seq.write_opmode(v);
            return;
        case Effect::FskIrqFlags1:
            fsk.clear_irq_flags1(v);
            update_dios();
            return;
        case Effect::FskIrqFlags2:
            fsk.clear_irq_flags2(v);
            update_dios();
            return;
        default:
            break;
    }
    std::uint8_t& cell = regs.at(lp, a);
    if (r == nullptr) {
        cell = v;  // reserved and test registers hold what is written
    } else if (r->access == Access::ClearOnOne) {
        // With flags 0x50 and a write of 0x40, where that bit is clearable, 0x10 remains; writing
        // 0 clears nothing.
        cell &= static_cast<std::uint8_t>(~(v & r->triggers));
    } else {
        // Bits outside `writable` keep their old value: cell 0x12 with writable 0x0F and a write
        // of 0xA5 becomes 0x15.
        cell = static_cast<std::uint8_t>((cell & ~r->writable) | (v & r->writable));
    }
    // The trigger tests look at `v`, not at `cell`, because trigger bits are not stored.
    switch (effect) {
        case Effect::RxRestart:
            // RestartRxWithPllLock (bit 5) or RestartRxWithoutPllLock (bit 6).
            if (v & 0x20) {
                fsk.restart_receiver(true);
            } else if (v & 0x40) {
                fsk.restart_receiver(false);
            }
            break;
        case Effect::ImageCal:
            if (v & 0x40) {
                seq.start_image_calibration(v);
            }
            break;
        case Effect::TxStartLevel:
            // The threshold just stored may already be met by the bytes waiting in the FIFO.
            fsk.try_start_tx();
            break;
        case Effect::AfcClear:
            if (v & 0x02) {
                fsk.clear_afc();
            }
            break;
        case Effect::SequencerStart:
            if (v & 0x80) {
                warn(sx1276_rule::kNotModelled, "SequencerStart (top-level sequencer)");
            }
            break;
        default:
            break;
    }
    // A write to the mapping registers or a cleared flag can move a pin, so every write that
    // reaches this point refreshes them.
    update_dios();
}

// ---------------------------------------------------------------- SPI

// The FIFO needs the crystal oscillator, RSSI and random bits the synthesizer too: an
// access before they have settled after sleep is a rule breach (once per frame).
void Chip::check_oscillator(bool lp, std::uint8_t a) {
    if (frame_fifo_warned || seq.mode_field() == Mode::Sleep) {
        return;
    }
    // The page matters here: 0x1B is the RSSI value on the LoRa page and 0x11 on the FSK page,
    // while the other page uses those addresses for something else.
    const bool needs_synth =
        a == (lp ? RegRssiValueLora : RegRssiValueFsk) || (lp && a == RegRssiWideband);
    const Nanos osc_ready_at = seq.oscillator_ready_at();
    const Nanos settled = osc_ready_at + (needs_synth ? kTsFs : 0);
    // The times in the message count from the wake-up, which is osc_ready_at minus kTsOsc. The
    // requirement is thus kTsOsc for the FIFO and kTsOsc + kTsFs for registers that need the
    // synthesizer.
    if ((a == RegFifo || needs_synth) && now() < settled) {
        frame_fifo_warned = true;
        warn(sx1276_rule::kOscillator,
             format("%s %.0f us after leaving sleep; it needs %.0f us",
                    register_label(lp, a).c_str(),
                    double(now() + kTsOsc - osc_ready_at) / double(kNsPerUs),
                    double(settled + kTsOsc - osc_ready_at) / double(kNsPerUs)));
    }
}

// The falling edge opens a frame with empty byte logs and cleared flags; the rising edge closes it
// and passes both logs to the observers, even if no byte was exchanged. A repeated level is
// ignored, so it cannot restart a frame midway.
void Chip::set_nss(bool level) {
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

// Takes one byte in and gives one back. The first byte of a frame is the address, with bit 7 set
// for a write: 0xC1 means write to 0x41. Each later byte is data for the current address, which
// then moves on by one.
std::uint8_t Chip::exchange(std::uint8_t mosi) {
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
    // Once ignored, a frame stays ignored until NSS rises, even if the chip becomes ready
    // meanwhile. A reset in mid-frame also ends up here, without the warning.
    if (frame_ignored || !chip_ready()) {
        frame_ignored = true;
    } else if (pos == 0) {
        frame_addr = mosi & 0x7F;
        frame_write = (mosi & 0x80) != 0;
        frame_fifo = frame_addr == RegFifo;
        out = opt.miso_during_address;  // decision: configurable, 0x00 by default
    } else {
        // Asked again for each byte, as a burst that writes RegOpMode can change the page for the
        // bytes after it.
        const bool lp = lora_page_visible();
        const std::uint8_t a = frame_addr;
        if (a == RegFifo && lora_mode() && seq.mode_field() == Mode::Sleep) {
            // The LoRa FIFO is not accessible in sleep.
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
        // A burst that starts at RegFifo stays there and moves FIFO data. Others step on and wrap
        // from 0x7F to 0x00; since frame_fifo is set by the address byte alone, a wrapped burst
        // passes RegFifo and goes on to 0x01.
        if (!frame_fifo) {
            frame_addr = static_cast<std::uint8_t>((frame_addr + 1) & 0x7F);
        }
    }
    frame_miso.push_back(out);
    return out;
}

}  // namespace sx1276

// ============================================================================================

struct Sx1276::Impl : sx1276::Chip {
    using Chip::Chip;
};

Sx1276::Sx1276(Scheduler& scheduler, Channel* air, Options options)
    : impl_(std::make_unique<Impl>(scheduler, air, options)) {
    Impl& m = *impl_;
    // The register file has loaded the table's reset values by now, so the configured version goes
    // on top, as in reset_state().
    m.regs.fsk(sx1276::RegVersion) = options.version;
    m.seq.latch_frequency();
    // Powered at time 0: power-on reset done, SPI usable 10 ms later.
    m.ready_at = scheduler.now() + sx1276::kPorReady;
    m.seq.set_ready_at(m.ready_at);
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
    // The range test comes first and guards the index; a pin number outside it reads as low.
    return n >= 0 && n < sx1276::kDioPins && impl_->dio_level[n];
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

namespace {
// The transmitter's shortest start-up once the synthesiser runs: OOK's 5 us + Tbit/2 (FSK
// adds 1.25 x PaRamp, LoRa the PA ramp of at least 10 us).
constexpr Nanos kShortestTxStartUp = 5 * kNsPerUs;
}  // namespace

// Gives a lower bound for when this chip could next alter what is on the air, adding only the
// start-up steps still ahead. From sleep that is 5 µs + kTsOsc + kTsFs; from a mode already on the
// transmit side, 5 µs.
Nanos Sx1276::earliest_air_change() const {
    const Impl& m = *impl_;
    const Nanos now = m.now();
    const sx1276::Mode active = m.seq.active();
    if (m.front.on_air() || active == sx1276::Mode::Tx) {
        // A start-up already under way ends at its time; a transmitter that is on (or ready,
        // waiting for FSK data) can change the air at once.
        return std::max(now, m.seq.mode_ready_at());
    }
    Nanos t = now + kShortestTxStartUp;
    if (active == sx1276::Mode::Sleep) {
        t += sx1276::kTsOsc;
    }
    if (!sx1276::is_tx_side(active)) {
        t += sx1276::kTsFs;
    }
    return t;
}

void Sx1276::on_air_start(const Transmission& tx, double rssi_dbm) {
    Impl& m = *impl_;
    if (!m.chip_ready()) {
        return;
    }
    if (m.lora_mode()) {
        m.lora.air_start(tx);
    } else {
        m.fsk.air_start(tx, rssi_dbm);
    }
}

// Readiness and modem are tested again here, so a chip that became ready during a transmission
// gets its end without its start.
void Sx1276::on_air_end(const Reception& rx, bool received) {
    Impl& m = *impl_;
    if (!m.chip_ready()) {
        return;
    }
    if (m.lora_mode()) {
        m.lora.air_end(rx, received);
    } else {
        m.fsk.air_end(rx, received);
    }
}

void Sx1276::on_air_bytes(const Transmission& tx) {
    Impl& m = *impl_;
    if (m.chip_ready() && !m.lora_mode()) {
        m.fsk.air_bytes(tx);
    }
}

// Reads a register without disturbing the chip, on the page the caller names whatever is in view.
// The FIFO is handled apart because read_reg() would pick it by the modem in use, not by
// `lora_page`.
std::uint8_t Sx1276::peek(bool lora_page, std::uint8_t address) const {
    Impl& m = *impl_;
    address &= 0x7F;
    if (address == sx1276::RegFifo) {
        return lora_page ? m.lora.peek_fifo() : m.fsk.peek_fifo();
    }
    return m.read_reg(lora_page, address, false);
}

Sx1276::Mode Sx1276::mode() const {
    return impl_->seq.mode_field();
}
bool Sx1276::lora_mode() const {
    return impl_->lora_mode();
}
bool Sx1276::in_reset() const {
    // True from the falling edge on, before the 1 µs decision has reset anything.
    return !impl_->nreset || impl_->held;
}
bool Sx1276::ready() const {
    return impl_->chip_ready();
}
const std::array<std::uint8_t, 256>& Sx1276::lora_fifo() const {
    return impl_->lora.buffer();
}
std::vector<std::uint8_t> Sx1276::fsk_fifo() const {
    return impl_->fsk.fifo();
}

namespace {
// LoRa bandwidths are 500 kHz divided by these (7.8 kHz = 500/64 ... 500 kHz = 500/1).
constexpr std::array<std::uint32_t, 10> kLoraBwDivider = {64, 48, 32, 24, 16, 12, 8, 4, 2, 1};
}  // namespace

std::uint32_t Sx1276::lora_bandwidth_hz(int bw_code) {
    const int c = std::clamp(bw_code, 0, 9);
    // Adding half the divider rounds to the nearest hertz: code 0 gives (500000 + 32) / 64 = 7813
    // for 7812.5, and code 7 gives 125000.
    return static_cast<std::uint32_t>((500'000 + kLoraBwDivider[c] / 2) / kLoraBwDivider[c]);
}

Nanos Sx1276::lora_symbol_time(int sf, int bw_code) {
    LoRaSettings s;
    s.spreading_factor = static_cast<std::uint8_t>(std::clamp(sf, 6, 12));
    s.bandwidth_hz = lora_bandwidth_hz(bw_code);
    return Air::lora_symbol_time(s);
}

// Limits each argument before narrowing it, so an oversized value saturates: a preamble of 70000
// becomes 65535, where the bare cast would give 4464.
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
    // The sim:: is needed because the member function of the same name hides the free one.
    return sim::lora_time_on_air(s, static_cast<std::size_t>(std::clamp(payload_bytes, 0, 255)));
}

}  // namespace sim
