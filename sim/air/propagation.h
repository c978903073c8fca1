// How much of a radio's power reaches another: a fixed loss per radio, or a loss from the
// distance between two placed radios.
//
// A radio with no loss of its own (a board, a scripted peer, a chip on an air) takes
// kDefaultPathLossDb. Between two positions: free space (Friis), 20 log10(4 pi d f / c);
// log-distance, the free-space loss at the reference distance plus 10 n log10(d / reference)
// beyond it (n: the exponent, 2 in free space, about 2.7 to 3.5 in town, 4 to 6 indoors
// through walls). Below the reference distance (free space: 1 m) the loss stays at its value
// there.
#pragma once

#include <cstdint>

namespace sim {

constexpr double kDefaultPathLossDb = 80.0;

struct PathLossModel {
    enum class Kind : std::uint8_t { FreeSpace, LogDistance } kind = Kind::FreeSpace;
    double exponent = 2.0;
    double reference_m = 1.0;
};

double path_loss_db(const PathLossModel& model, double distance_m, std::uint32_t frequency_hz);

}  // namespace sim
