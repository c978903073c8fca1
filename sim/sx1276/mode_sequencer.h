// The SX1276's operating modes: RegOpMode writes (the page bit only in sleep), the time
// each mode needs to become ready (oscillator, synthesizer, PA ramp, receiver wake-up),
// the automatic return to standby, the frequency latched on entering a synthesizer mode,
// and the image calibration that runs in standby. When a mode is ready it hands over to
// the modem in use (LoRa modem or FSK engine). Part of the chip model (chip.h).
#pragma once

#include <cstdint>

#include "sim/sx1276/sx1276.h"
#include "sim/time/scheduler.h"

namespace sim::sx1276 {

struct Chip;
using Mode = Sx1276::Mode;

// Start-up times (datasheet start-up figures; reset timing).
constexpr Nanos kPorReady = 10 * kNsPerMs;
constexpr Nanos kResetReady = 5 * kNsPerMs;
constexpr Nanos kTsOsc = 250 * kNsPerUs;
constexpr Nanos kTsFs = 60 * kNsPerUs;
constexpr Nanos kImageCalTime = 10 * kNsPerMs;

class ModeSequencer {
  public:
    explicit ModeSequencer(Chip& chip) : chip_(chip) {}

    // Back to the reset state: standby, synthesizer off, no calibration.
    void reset();
    // After power-on or a reset pulse: modes become ready no earlier than the chip.
    void set_ready_at(Nanos t) { mode_ready_at_ = t; }

    void write_opmode(std::uint8_t value);
    void enter_mode(Mode requested);
    // LoRa TX, RXSINGLE and CAD end in standby by themselves.
    void auto_standby();

    Mode mode_field() const;                 // what RegOpMode says
    Mode active() const { return active_; }  // what the chip does
    bool mode_ready() const;
    bool pll_locked() const;
    // The oscillator settled after the last wake from sleep at this time.
    Nanos oscillator_ready_at() const { return osc_ready_at_; }
    Nanos mode_ready_at() const { return mode_ready_at_; }
    // The carrier frequency the synthesizer was last locked to.
    std::uint32_t frequency_hz() const { return frf_hz_; }
    // The frequency RegFrf asks for (applied on entering FS modes or a receiver restart).
    std::uint32_t frf_register_hz() const;
    void latch_frequency() { frf_hz_ = frf_register_hz(); }

    // RegImageCal: ImageCalStart (standby only), ImageCalRunning.
    void start_image_calibration(std::uint8_t written);
    bool image_calibration_running() const;

  private:
    void set_mode_field(Mode m);
    void on_mode_ready();

    Chip& chip_;
    Mode active_ = Mode::Standby;  // reserved FSK codes act as standby
    Nanos mode_ready_at_ = kPorReady;
    Nanos pll_lock_at_ = 0;
    Nanos osc_ready_at_ = 0;
    std::uint32_t frf_hz_ = 434'000'000;
    Nanos cal_end_ = 0;
    bool cal_forever_ = false;
};

// The PA ramp time RegPaRamp selects.
Nanos pa_ramp_time(std::uint8_t pa_ramp);
bool is_rx_side(Mode m);
bool is_tx_side(Mode m);

}  // namespace sim::sx1276
