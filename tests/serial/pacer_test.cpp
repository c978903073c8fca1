/*
 * Checks how a run is held to a chosen multiple of real time. The tests move a fake clock by hand
 * to stand for the work of the run, call pace() with the virtual time reached, and read the
 * recorded sleeps. The first call sets the reference that later calls are measured from, so each
 * test starts with pace(0).
 */
#include "sim/serial/pacer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/serial/fake_wall_clock.h"

namespace sim::serial {
namespace {

using testing_support::FakeWallClock;

constexpr Nanos kMs = 1'000'000;

struct PaceCase {
    const char* name;
    double speed;
    Nanos virtual_step;  // per pace() call
    Nanos work;          // wall time the run itself takes per step
    Nanos expected_sleep;
};

class PacerTable : public testing::TestWithParam<PaceCase> {};

TEST_P(PacerTable, SleepsTheDifferenceAndNeverSpeedsUp) {
    const PaceCase& c = GetParam();
    FakeWallClock clock;
    Pacer pacer(c.speed, clock);
    pacer.pace(0);
    for (int i = 1; i <= 5; ++i) {
        clock.advance(c.work);
        pacer.pace(static_cast<Nanos>(i) * c.virtual_step);
    }
    // When the run is behind, the pacer must not sleep at all, so even a recorded sleep of zero
    // would fail.
    ASSERT_EQ(clock.sleeps.size(), c.expected_sleep == 0 ? 0u : 5u) << c.name;
    for (const Nanos s : clock.sleeps) {
        EXPECT_EQ(s, c.expected_sleep) << c.name;
    }
}

// The expected sleep is virtual_step / speed - work, or none if negative: at double speed, 10 / 2
// - 1 = 4 ms.
INSTANTIATE_TEST_SUITE_P(Speeds, PacerTable,
                         testing::Values(PaceCase{"real_time", 1.0, 10 * kMs, 2 * kMs, 8 * kMs},
                                         PaceCase{"twice_as_fast", 2.0, 10 * kMs, 1 * kMs, 4 * kMs},
                                         PaceCase{"slow_motion", 0.5, 10 * kMs, 0, 20 * kMs},
                                         PaceCase{"run_too_slow", 1.0, 10 * kMs, 15 * kMs, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pacer, ForgivesLagInsteadOfRacing) {
    FakeWallClock clock;
    // The third argument is the lag that is tolerated, here 100 ms; the run falls 490 ms behind.
    Pacer pacer(1.0, clock, 100 * kMs);
    pacer.pace(0);
    clock.advance(500 * kMs);  // e.g. held at a breakpoint
    pacer.pace(10 * kMs);
    EXPECT_TRUE(clock.sleeps.empty());
    // From here on it paces from the new reference, not 490 ms in debt.
    pacer.pace(20 * kMs);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], 10 * kMs);
}

TEST(Pacer, RejectsSpeedsThatAreNotPositive) {
    FakeWallClock clock;
    EXPECT_THROW(Pacer(0.0, clock), std::invalid_argument);
    EXPECT_THROW(Pacer(-1.0, clock), std::invalid_argument);
}

}  // namespace
}  // namespace sim::serial
