#include "sim/sx1276/mode_sequencer.h"

#include <array>

#include "sim/sx1276/chip.h"

namespace sim::sx1276 {

namespace {

constexpr std::uint32_t kFxosc = 32'000'000;

// RegPaRamp ramp times in µs (datasheet RegPaRamp table).
constexpr std::array<std::uint32_t, 16> kPaRampUs = {3400, 2000, 1000, 500, 250, 125, 100, 62,
                                                     50,   40,   31,   25,  20,  15,  12,  10};

// Which synthesizer a mode needs: 0 none, 1 transmit, 2 receive.
int synth_side(Mode m) {
    return is_rx_side(m) ? 2 : is_tx_side(m) ? 1 : 0;
}

}  // namespace

Nanos pa_ramp_time(std::uint8_t pa_ramp) {
    return kPaRampUs[pa_ramp & PaRampMask] * kNsPerUs;
}

bool is_rx_side(Mode m) {
    return m == Mode::FsRx || m == Mode::RxContinuous || m == Mode::RxSingle || m == Mode::Cad;
}
bool is_tx_side(Mode m) {
    return m == Mode::FsTx || m == Mode::Tx;
}

void ModeSequencer::reset() {
    active_ = Mode::Standby;
    pll_lock_at_ = 0;
    latch_frequency();
    cal_end_ = 0;
    cal_forever_ = false;
}

Mode ModeSequencer::mode_field() const {
    return static_cast<Mode>(chip_.regs.fsk(RegOpMode) & OpModeModeMask);
}

bool ModeSequencer::mode_ready() const {
    return chip_.now() >= mode_ready_at_;
}

bool ModeSequencer::pll_locked() const {
    return synth_side(active_) != 0 && chip_.now() >= pll_lock_at_;
}

std::uint32_t ModeSequencer::frf_register_hz() const {
    const RegisterFile& r = chip_.regs;
    const std::uint64_t frf = (std::uint64_t{r.fsk(RegFrfMsb)} << 16) |
                              (std::uint64_t{r.fsk(RegFrfMid)} << 8) | r.fsk(RegFrfLsb);
    // RF = Fstep x Frf, Fstep = FXOSC / 2^19.
    return static_cast<std::uint32_t>((frf * kFxosc + (1u << 18)) >> 19);
}

void ModeSequencer::set_mode_field(Mode m) {
    std::uint8_t& op = chip_.regs.fsk(RegOpMode);
    op = static_cast<std::uint8_t>((op & ~OpModeModeMask) | static_cast<std::uint8_t>(m));
}

void ModeSequencer::auto_standby() {
    set_mode_field(Mode::Standby);
    enter_mode(Mode::Standby);
}

void ModeSequencer::write_opmode(std::uint8_t v) {
    std::uint8_t& op = chip_.regs.fsk(RegOpMode);
    const std::uint8_t old = op;
    const Mode cur = mode_field();
    if (((v ^ old) & OpModeLongRange) != 0 && cur != Mode::Sleep) {
        // The page bit only changes in sleep; the other fields apply (the datasheet only
        // says the write is ignored, the less forgiving reading keeps the rest).
        chip_.warn(sx1276_rule::kPageChange,
                   format("RegOpMode 0x%02X written in mode %d", v, static_cast<int>(cur)));
        v = static_cast<std::uint8_t>((v & ~OpModeLongRange) | (old & OpModeLongRange));
    }
    op = v;
    const bool page_changed = ((v ^ old) & OpModeLongRange) != 0;
    if (page_changed) {
        // Both modems' state starts afresh on a modem change (the FIFO RAM is shared).
        chip_.lora.clear_buffer();
        chip_.fsk.clear_on_page_change();
    }
    if (mode_field() != cur || page_changed) {
        enter_mode(mode_field());
    } else {
        chip_.update_dios();
    }
}

void ModeSequencer::enter_mode(Mode requested) {
    const Mode from = active_;
    Mode to = requested;
    const bool lora = chip_.lora_mode();
    if (!lora && (to == Mode::RxSingle || to == Mode::Cad)) {
        // Choice: the reserved FSK mode codes 110/111 do nothing (chip stays idle).
        to = Mode::Standby;
    }
    ++chip_.gen;
    chip_.fsk.abandon(from);
    chip_.front.stop();
    chip_.lora.abandon_reception();
    active_ = to;

    const Nanos now = chip_.now();
    Nanos t = 0;
    if (from == Mode::Sleep && to != Mode::Sleep) {
        t += kTsOsc;
        osc_ready_at_ = now + kTsOsc;
    }
    const int side = synth_side(to);
    if (side != 0 && side != synth_side(from)) {
        t += kTsFs;
        latch_frequency();  // Frf applies on entering an FS mode (datasheet)
    }
    pll_lock_at_ = now + t;
    if (to == Mode::Tx) {
        if (lora) {
            // No LoRa start-up time is documented: the synthesizer plus the PA ramp.
            t += pa_ramp_time(chip_.regs.fsk(RegPaRamp));
        } else {
            t += chip_.fsk.transmitter_startup();
        }
    }
    if (to == Mode::RxContinuous && !lora) {
        t += chip_.fsk.receiver_wakeup();
    }
    mode_ready_at_ = now + t;

    if (lora) {
        chip_.lora.on_enter_mode(from, to);
    } else {
        chip_.fsk.on_enter_mode(from, to);
    }
    if (pll_lock_at_ > now) {
        chip_.post_mode(pll_lock_at_, [this] { chip_.update_dios(); });
    }
    chip_.post_mode(mode_ready_at_, [this] { on_mode_ready(); });
    chip_.update_dios();
}

void ModeSequencer::on_mode_ready() {
    if (chip_.lora_mode()) {
        chip_.lora.on_mode_ready(active_);
    } else {
        chip_.fsk.on_mode_ready(active_);
    }
    chip_.update_dios();
}

void ModeSequencer::start_image_calibration(std::uint8_t written) {
    if (active_ == Mode::Standby) {
        cal_end_ = chip_.now() + kImageCalTime;
        cal_forever_ = chip_.opt.calibration_never_ends;
    } else {
        // Decision: ignored outside standby.
        chip_.warn(sx1276_rule::kImageCal, format("RegImageCal 0x%02X written in mode %d", written,
                                                  static_cast<int>(mode_field())));
    }
}

bool ModeSequencer::image_calibration_running() const {
    return cal_forever_ || chip_.now() < cal_end_;
}

}  // namespace sim::sx1276
