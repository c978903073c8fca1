// The SX1276's RF front end as the air sees it: the power amplifier (RFO or PA_BOOST, the
// +20 dBm mode, the over-current limit and the +20 dBm duty-cycle rule), the one
// transmission the chip has on the air and whether its receiver listens. Part of the chip
// model (chip.h).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "sim/air/air.h"

namespace sim::sx1276 {

struct Chip;

class FrontEnd {
  public:
    explicit FrontEnd(Chip& chip) : chip_(chip) {}

    // Output power the registers program (datasheet power formulas).
    int programmed_power_dbm() const;
    // Puts a transmission on the air at the power the PA really gives; `tx.end` 0 lasts
    // until stop().
    void transmit(Transmission tx);
    // Our transmission ended on its own at its planned end.
    void transmission_ended();
    // The next bytes of our packet sent with bytes pending (Channel::supply).
    void supply(const std::vector<std::uint8_t>& bytes);
    // Takes our packet off the air before its planned end; the PA goes off.
    void cut();
    // Takes our transmission off the air and stops listening.
    void stop();
    void listen(const ListenSettings& settings);
    void stop_listening();
    bool listening() const { return listening_; }
    bool on_air() const { return air_tx_.has_value(); }

  private:
    bool high_power_mode() const;
    double ocp_limit_ma() const;
    int radiated_power_dbm();
    Nanos high_power_used();
    void pa_off();

    Chip& chip_;
    std::optional<std::uint64_t> air_tx_;  // our transmission on the air
    bool listening_ = false;
    // +20 dBm transmissions of the last hour (start, end; end 0 while on).
    std::deque<std::pair<Nanos, Nanos>> high_power_;
    // The PA configuration the over-current warning was last given for.
    std::optional<std::uint32_t> ocp_warned_for_;
};

}  // namespace sim::sx1276
