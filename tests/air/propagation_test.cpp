// Path loss from the distance between two placed radios.
#include "sim/air/propagation.h"

#include <gtest/gtest.h>

namespace {

using sim::path_loss_db;
using sim::PathLossModel;

// (Friis: 20 log10(4 pi d f / c); at 470 MHz, 1 m gives 25.89 dB)
TEST(PathLoss, FreeSpaceAndLogDistanceAt470MHz) {
    const PathLossModel free_space;
    EXPECT_NEAR(path_loss_db(free_space, 1.0, 470'000'000), 25.89, 0.01);
    EXPECT_NEAR(path_loss_db(free_space, 1000.0, 470'000'000), 85.89, 0.01);
    EXPECT_NEAR(path_loss_db(free_space, 0.1, 470'000'000), 25.89, 0.01) << "held below 1 m";
    PathLossModel town;
    town.kind = PathLossModel::Kind::LogDistance;
    town.exponent = 3.0;
    EXPECT_NEAR(path_loss_db(town, 1000.0, 470'000'000), 25.89 + 90.0, 0.01);
    town.reference_m = 10.0;
    EXPECT_NEAR(path_loss_db(town, 1000.0, 470'000'000), 45.89 + 60.0, 0.01);
}

}  // namespace
