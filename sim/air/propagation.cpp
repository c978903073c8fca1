/*
 * Computes a loss in dB as the free-space loss at a reference distance plus a logarithmic term
 * beyond it.
 */
#include "sim/air/propagation.h"

#include <algorithm>
#include <cmath>

namespace sim {

double path_loss_db(const PathLossModel& model, double distance_m, std::uint32_t frequency_hz) {
    constexpr double kSpeedOfLight = 299'792'458.0;  // m/s
    constexpr double kPi = 3.14159265358979323846;
    // Free space ignores the model's own reference and exponent.
    const double reference =
        model.kind == PathLossModel::Kind::LogDistance ? model.reference_m : 1.0;
    const double exponent = model.kind == PathLossModel::Kind::LogDistance ? model.exponent : 2.0;
    const double at_reference =
        20.0 * std::log10(4.0 * kPi * reference * frequency_hz / kSpeedOfLight);
    // With exponent 3 and a 1 m reference, 100 m adds 60 dB.
    const double d = std::max(distance_m, reference);
    return at_reference + 10.0 * exponent * std::log10(d / reference);
}

}  // namespace sim
