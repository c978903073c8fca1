// Inside the SX1276 model: one chip is its pins and SPI slave, its register file, and the
// units below, each written from its part of the datasheet:
//   registers.h       the register map (reset values, writable bits, side effects)
//   dio_map.h         the DIO mapping tables
//   mode_sequencer.h  operating modes and their timing
//   front_end.h       power amplifier and the chip's presence on the air
//   lora_modem.h      the LoRa modem
//   fsk_engine.h      the FSK/OOK packet engine
// The units reach each other and the shared services (time, events, warnings, DIO
// update) through Chip. Nothing outside sim/sx1276 includes this header.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/air/air.h"
#include "sim/sx1276/dio_map.h"
#include "sim/sx1276/front_end.h"
#include "sim/sx1276/fsk_engine.h"
#include "sim/sx1276/lora_modem.h"
#include "sim/sx1276/mode_sequencer.h"
#include "sim/sx1276/registers.h"
#include "sim/sx1276/sx1276.h"
#include "sim/time/scheduler.h"

namespace sim::sx1276 {

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::uint8_t clamp_u8(double v);

struct Chip {
    Chip(Scheduler& s, Channel* a, Sx1276Options o)
        : sched(s),
          air(a),
          opt(o),
          own_random(o.seed),
          seq(*this),
          front(*this),
          lora(*this),
          fsk(*this) {}

    Scheduler& sched;
    Channel* air;
    Sx1276Options opt;
    int port = -1;
    // Without an air the chip draws from its own generator; on an air, from the air's
    // (the simulation's one generator).
    Random own_random;
    Random& random() { return air ? air->random() : own_random; }

    RegisterFile regs;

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
    std::vector<Sx1276::FrameObserver> frame_observers;
    std::vector<std::pair<Nanos, std::string>> warnings;
    std::array<bool, kDioPins> dio_level{};

    // Events: `gen` changes on every mode change and reset, so stale modem events do nothing.
    EventSet pending{sched};
    std::uint64_t gen = 0;

    ModeSequencer seq;
    FrontEnd front;
    LoRaModem lora;
    FskEngine fsk;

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
    void warn(std::string_view rule, const std::string& detail);

    bool chip_ready() const { return nreset && !held && now() >= ready_at; }
    bool lora_mode() const { return (regs.fsk(RegOpMode) & OpModeLongRange) != 0; }
    bool lora_page_visible() const {
        return lora_mode() && (regs.fsk(RegOpMode) & OpModeAccessSharedReg) == 0;
    }

    // DIO pins: each follows the signal its mapping selects (dio_map.h).
    bool dio_signal(int pin) const;
    void update_dios();

    // Reset.
    void reset_state();
    void set_reset(bool level);

    // Register access and SPI.
    std::uint8_t read_reg(bool lora_page, std::uint8_t address, bool with_effects);
    void write_reg(bool lora_page, std::uint8_t address, std::uint8_t value);
    void check_oscillator(bool lora_page, std::uint8_t address);
    void set_nss(bool level);
    std::uint8_t exchange(std::uint8_t mosi);
};

}  // namespace sim::sx1276
