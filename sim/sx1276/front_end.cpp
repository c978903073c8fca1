#include "sim/sx1276/front_end.h"

#include <algorithm>
#include <cmath>

#include "sim/sx1276/chip.h"

namespace sim::sx1276 {

namespace {

// PA_BOOST supply current against output power: about 87 mA at +17 dBm and 120 mA at
// +20 dBm (datasheet current table), about 11 mA per dB between.
constexpr double kPaBoostMaPer17Dbm = 87.0;
constexpr double kPaBoostMaPerDb = 11.0;
// +20 dBm is rated for at most 1 % duty cycle; the model judges it over an hour.
constexpr Nanos kDutyWindow = 3600 * kNsPerS;
constexpr Nanos kDutyBudget = kDutyWindow / 100;

}  // namespace

int FrontEnd::programmed_power_dbm() const {
    const std::uint8_t pa = chip_.regs.fsk(RegPaConfig);
    const int out = pa & PaOutputPowerMask;
    if (pa & PaSelectBoost) {
        // PA_BOOST: Pout = 17 - (15 - OutputPower), or 20 - (15 - OutputPower) with PaDac
        // in its +20 dBm setting.
        return (chip_.regs.fsk(RegPaDac) & PaDacMask) == PaDacHighPower ? 20 - (15 - out)
                                                                        : 17 - (15 - out);
    }
    // RFO: Pout = Pmax - (15 - OutputPower), Pmax = 10.8 + 0.6 x MaxPower.
    const double pmax = 10.8 + 0.6 * ((pa & PaMaxPowerMask) >> 4);
    return static_cast<int>(std::lround(pmax - (15 - out)));
}

bool FrontEnd::high_power_mode() const {
    return (chip_.regs.fsk(RegPaConfig) & PaSelectBoost) != 0 &&
           (chip_.regs.fsk(RegPaDac) & PaDacMask) == PaDacHighPower;
}

double FrontEnd::ocp_limit_ma() const {
    // Imax = 45 + 5 x trim mA up to trim 15, -30 + 10 x trim mA up to 27, 240 mA above.
    const int trim = chip_.regs.fsk(RegOcp) & OcpTrimMask;
    return trim <= 15 ? 45.0 + 5.0 * trim : trim <= 27 ? -30.0 + 10.0 * trim : 240.0;
}

// Radiated power: the programmed one, unless the PA_BOOST current it needs is above the
// over-current limit; then the limit holds the current, and the power, down.
int FrontEnd::radiated_power_dbm() {
    const RegisterFile& r = chip_.regs;
    const int wanted = programmed_power_dbm();
    if ((r.fsk(RegPaConfig) & PaSelectBoost) == 0 || (r.fsk(RegOcp) & OcpOn) == 0) {
        return wanted;
    }
    const double needed_ma = kPaBoostMaPer17Dbm + kPaBoostMaPerDb * (wanted - 17);
    const double limit_ma = ocp_limit_ma();
    if (needed_ma <= limit_ma) {
        return wanted;
    }
    const int limited =
        static_cast<int>(std::floor(17.0 + (limit_ma - kPaBoostMaPer17Dbm) / kPaBoostMaPerDb));
    const std::uint32_t key = (std::uint32_t{r.fsk(RegPaConfig)} << 16) |
                              (std::uint32_t{r.fsk(RegPaDac)} << 8) | r.fsk(RegOcp);
    if (ocp_warned_for_ != key) {
        ocp_warned_for_ = key;
        chip_.warn(sx1276_rule::kOverCurrent,
                   format("%+d dBm needs about %.0f mA, RegOcp 0x%02X limits the PA to %.0f mA; "
                          "radiating %+d dBm",
                          wanted, needed_ma, r.fsk(RegOcp), limit_ma, limited));
    }
    return std::min(wanted, limited);
}

// +20 dBm time already used in the hour before now.
Nanos FrontEnd::high_power_used() {
    const Nanos now = chip_.now();
    const Nanos from = now > kDutyWindow ? now - kDutyWindow : 0;
    while (!high_power_.empty() && high_power_.front().second != 0 &&
           high_power_.front().second <= from) {
        high_power_.pop_front();
    }
    Nanos used = 0;
    for (const auto& [start, end] : high_power_) {
        const Nanos stop = end == 0 ? now : end;
        used += stop - std::max(start, from);
    }
    return used;
}

void FrontEnd::transmit(Transmission tx) {
    tx.source = chip_.port;
    tx.power_dbm = radiated_power_dbm();
    if (high_power_mode()) {
        const Nanos now = chip_.now();
        const Nanos used = high_power_used();
        const Nanos left = used < kDutyBudget ? kDutyBudget - used : 0;
        high_power_.emplace_back(now, 0);
        auto breach = [this, used](Nanos length) {
            chip_.warn(
                sx1276_rule::kDutyCycle,
                format("+20 dBm for %.3f s within an hour (%.3f s before this "
                       "transmission); at most %.0f s is allowed",
                       double(used + length) / double(kNsPerS), double(used) / double(kNsPerS),
                       double(kDutyBudget) / double(kNsPerS)));
        };
        if (tx.end != 0 && tx.end - now > left) {
            breach(tx.end - now);
        } else if (tx.end == 0) {
            chip_.post_mode(now + left, [breach, left] { breach(left); });
        }
    }
    if (chip_.air) {
        air_tx_ = chip_.air->transmit(chip_.port, tx);
    }
}

void FrontEnd::pa_off() {
    if (!high_power_.empty() && high_power_.back().second == 0) {
        high_power_.back().second = std::max(chip_.now(), high_power_.back().first + 1);
    }
}

void FrontEnd::transmission_ended() {
    air_tx_.reset();
    pa_off();
}

void FrontEnd::supply(const std::vector<std::uint8_t>& bytes) {
    if (chip_.air && air_tx_) {
        chip_.air->supply(*air_tx_, bytes);
    }
}

void FrontEnd::cut() {
    if (chip_.air && air_tx_) {
        chip_.air->stop(*air_tx_);
    }
    air_tx_.reset();
    pa_off();
}

void FrontEnd::stop() {
    if (chip_.air && air_tx_) {
        chip_.air->stop(*air_tx_);
    }
    air_tx_.reset();
    pa_off();
    stop_listening();
}

void FrontEnd::listen(const ListenSettings& settings) {
    if (chip_.air) {
        listening_ = true;
        chip_.air->listen(chip_.port, settings);
    }
}

void FrontEnd::stop_listening() {
    if (chip_.air && listening_) {
        chip_.air->listen(chip_.port, std::nullopt);
    }
    listening_ = false;
}

}  // namespace sim::sx1276
