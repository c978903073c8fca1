/*
 * Tests the SysTick counter against simulated time: its period, count flag, exception, clock
 * source and the shortcut that passes idle periods. The usual setup is LOAD, then VAL = 0, then
 * CTRL, so that counting starts from a known point. Clearing VAL makes the first count a reload;
 * LOAD more counts then reach zero, which makes a period LOAD + 1 counts. With TICKINT set, a
 * crossing pends exception 15, and the tests see it through exception_to_take. Reading CTRL clears
 * the count flag, so each such read counts as a step of the test.
 */
#include <gtest/gtest.h>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kCtrl = kSysTick + 0x0;
constexpr std::uint32_t kLoad = kSysTick + 0x4;
constexpr std::uint32_t kVal = kSysTick + 0x8;
constexpr std::uint32_t kEnable = 1u, kTickInt = 2u, kClkSource = 4u, kCountFlag = 1u << 16;
constexpr int kSysTickExc = 15;

TEST(SysTick, OneMillisecondAt48MHzPendsException15) {
    Scheduler s;
    Mcu m(s);
    clock_to_48mhz(s, m);
    // 48,000 counts at 48 MHz are 1 ms, and the reload itself is one of them.
    m.write(kLoad, 48'000 - 1);
    m.write(kVal, 0);
    m.write(kCtrl, kEnable | kTickInt | kClkSource);
    const Nanos start = s.now();
    s.advance_to(start + kNsPerMs - 1);
    EXPECT_FALSE(m.exception_to_take().has_value());
    s.advance_to(start + kNsPerMs);
    EXPECT_EQ(m.exception_to_take(), kSysTickExc);
    // Entering and returning uses up the first exception, so the check below can only see one
    // pended by the second crossing.
    m.exception_enter(kSysTickExc);
    m.exception_return(kSysTickExc);
    s.advance_to(start + 2 * kNsPerMs);
    EXPECT_EQ(m.exception_to_take(), kSysTickExc) << "reloads and wraps every LOAD + 1 counts";
}

// Idle skipping: zero crossings passed without events end before the next crossing that
// precedes any other event or the limit, and the counter carries on from there.
struct PassCase {
    const char* name;
    // Upper bound on the crossings to pass; limit_ms and other_event_ms are offsets from the start
    // of counting, and passed is the expected return value.
    std::uint64_t max;
    Nanos other_event_ms;  // 0: none
    Nanos limit_ms;
    std::uint64_t passed;
};

class SysTickPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(SysTickPass, PassesWholePeriodsBeforeTheNextEvent) {
    const PassCase& c = GetParam();
    Scheduler s;
    Mcu m(s);
    clock_to_48mhz(s, m);
    m.write(kLoad, 48'000 - 1);
    m.write(kVal, 0);
    m.write(kCtrl, kEnable | kTickInt | kClkSource);
    const Nanos start = s.now();  // crossings at start + n ms
    bool other_ran = false;
    if (c.other_event_ms != 0) {
        s.post(start + c.other_event_ms * kNsPerMs, [&other_ran] { other_ran = true; });
    }
    // One crossing must remain ahead of the bound so that it happens as a normal event. With a
    // limit of 25 ms, crossings 1 to 23 are passed and 24 is left; with another event at 7 ms, 1
    // to 5 are passed and 6 is left.
    EXPECT_EQ(m.pass_systick_zeros(c.max, start + c.limit_ms * kNsPerMs), c.passed);
    EXPECT_EQ(s.now(), start) << "time does not move";
    EXPECT_FALSE(m.exception_to_take().has_value()) << "passed crossings pend nothing";
    // The next crossing is the one after those passed, at its own time.
    s.advance_to(start + (c.passed + 1) * kNsPerMs - 1);
    EXPECT_FALSE(m.exception_to_take().has_value());
    s.advance_to(start + (c.passed + 1) * kNsPerMs);
    EXPECT_EQ(m.exception_to_take(), kSysTickExc);
    // The remaining crossing comes before the other event: at 6 ms against 7, or at 1 ms against
    // 2.
    EXPECT_FALSE(other_ran);
    if (c.passed > 0) {
        EXPECT_EQ(m.read(kCtrl) & kCountFlag, kCountFlag);
    }
}

// The case names become test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    SysTick, SysTickPass,
    ::testing::Values(PassCase{"UpToMax", 10, 0, 1000, 10},
                      PassCase{"UpToTheLimit", 1000, 0, 25, 23},
                      PassCase{"UpToAnotherEvent", 1000, 7, 1000, 5},
                      PassCase{"AnotherEventWithinTheNextPeriod", 1000, 2, 1000, 0},
                      PassCase{"NothingToPass", 0, 0, 1000, 0}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return info.param.name; });

TEST(SysTick, CountsDownAtHclkOrHclkOver8) {
    Scheduler s;
    Mcu m(s);  // HSI 8 MHz
    // The largest reload the 24-bit counter takes, so it can't wrap during the test.
    m.write(kLoad, 0xFF'FFFF);
    m.write(kVal, 0);
    m.write(kCtrl, kEnable | kClkSource);
    s.advance_by(1 * kNsPerUs);  // first count reloads, then 7 more at 8 MHz
    EXPECT_EQ(m.read(kVal), 0xFF'FFFFu - 7);
    m.write(kCtrl, kEnable);  // HCLK/8 = 1 MHz from here
    // Only the difference matters from here, so the check doesn't depend on where the switch of
    // clock source left the counter.
    const std::uint32_t before = m.read(kVal);
    s.advance_by(10 * kNsPerUs);
    EXPECT_EQ(before - m.read(kVal), 10u);
}

TEST(SysTick, CountFlagSetsOnWrapAndClearsOnRead) {
    Scheduler s;
    Mcu m(s);
    m.write(kLoad, 7);
    m.write(kVal, 0);
    m.write(kCtrl, kEnable | kClkSource);  // 8 counts at 8 MHz = 1 us per period
    s.advance_by(999);
    EXPECT_EQ(m.read(kCtrl) & kCountFlag, 0u);
    s.advance_by(1);
    // This read sees the flag and clears it; the next line reads again to prove that.
    EXPECT_NE(m.read(kCtrl) & kCountFlag, 0u);
    EXPECT_EQ(m.read(kCtrl) & kCountFlag, 0u) << "reading CTRL clears COUNTFLAG";
    EXPECT_FALSE(m.exception_to_take().has_value()) << "no TICKINT, no exception";
}

TEST(SysTick, WritingValClearsCounter) {
    Scheduler s;
    Mcu m(s);
    m.write(kLoad, 1000);
    m.write(kVal, 0);
    m.write(kCtrl, kEnable | kClkSource);
    s.advance_by(10 * kNsPerUs);
    // The value written is irrelevant: a nonzero one shows that it isn't stored.
    m.write(kVal, 12345);
    EXPECT_EQ(m.read(kVal), 0u);
}

TEST(SysTick, ClockSwitchChangesTheRate) {
    Scheduler s;
    Mcu m(s);
    m.write(kLoad, 8'000 - 1);  // 1 ms at 8 MHz
    m.write(kVal, 0);
    m.write(kCtrl, kEnable | kTickInt | kClkSource);
    clock_to_48mhz(s, m);  // leaves the counter running, now 6x faster
    m.write(kLoad, 48'000 - 1);
    // Restarts the period at the new rate, so the next crossing falls exactly 1 ms after start.
    m.write(kVal, 0);
    const Nanos start = s.now();
    // The counter ran with TICKINT on during the switch, so a crossing may already be pending.
    // Pending it explicitly makes the enter and return valid either way, and leaves nothing behind
    // that could satisfy the final check early.
    m.set_pending(kSysTickExc);
    m.exception_enter(kSysTickExc);
    m.exception_return(kSysTickExc);
    s.advance_to(start + kNsPerMs);
    EXPECT_EQ(m.exception_to_take(), kSysTickExc);
}

TEST(SysTick, DisabledCounterHoldsItsValue) {
    Scheduler s;
    Mcu m(s);
    m.write(kLoad, 1000);
    m.write(kVal, 0);
    m.write(kCtrl, kEnable | kClkSource);
    s.advance_by(1 * kNsPerUs);
    // Drops ENABLE but keeps the clock source, so the stop is the only change.
    m.write(kCtrl, kClkSource);
    const std::uint32_t held = m.read(kVal);
    s.advance_by(1 * kNsPerMs);
    EXPECT_EQ(m.read(kVal), held);
    EXPECT_FALSE(s.next_event_time().has_value()) << "a stopped counter schedules nothing";
}

}  // namespace
}  // namespace sim::test
