/*
 * Checks a status line that shows virtual time and speed on a terminal. The line writes into a
 * pipe, and the tests compare the exact bytes, escape sequences included, after moving a fake
 * clock. Time counts from the construction of the line, so the clock is advanced only afterwards.
 */
#include "sim/serial/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/serial/fake_wall_clock.h"

namespace sim::serial {
namespace {

using testing_support::FakeWallClock;

constexpr Nanos kSecond = 1'000'000'000;

class ProgressPipe : public testing::Test {
  protected:
    // Non-blocking, so that drain() stops with an error from read when the pipe is empty instead
    // of waiting forever.
    void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    std::string drain() {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    int fds_[2] = {-1, -1};
    FakeWallClock clock_;
};

TEST_F(ProgressPipe, ShownOnlyAfterTheDelayRateLimitedAndClearedAtTheEnd) {
    ProgressLine line(fds_[1], true, clock_);
    line.update(kSecond);
    EXPECT_EQ(drain(), "") << "a short run shows nothing";
    clock_.advance(2 * kSecond);
    line.update(5 * kSecond);
    // Two seconds have passed on the clock for 5 s of virtual time, hence 2.5x.
    EXPECT_EQ(drain(), "\r\x1b[Kvirtual 5.000 s, 2.5x real time\r") << "cursor parked at the start";
    clock_.advance(ProgressLine::kInterval / 2);
    line.update(6 * kSecond);
    EXPECT_EQ(drain(), "") << "at most one update per interval";
    clock_.advance(ProgressLine::kInterval);
    line.update(6 * kSecond);
    EXPECT_NE(drain(), "");
    line.finish();
    EXPECT_EQ(drain(), "\x1b[K");
    clock_.advance(10 * kSecond);
    line.update(60 * kSecond);
    EXPECT_EQ(drain(), "") << "nothing after the end";
}

// Console text that takes the line erases the progress first; the next update shows it
// again, on whatever line the cursor is then.
TEST_F(ProgressPipe, ClearedForOtherTextThenShownAgain) {
    ProgressLine line(fds_[1], true, clock_);
    line.clear();
    EXPECT_EQ(drain(), "") << "nothing shown, nothing to erase";
    clock_.advance(2 * kSecond);
    line.update(4 * kSecond);
    // Empties the pipe, so that the next check sees only what clear() writes.
    drain();
    line.clear();
    EXPECT_EQ(drain(), "\x1b[K");
    line.clear();
    EXPECT_EQ(drain(), "") << "erased once";
    clock_.advance(ProgressLine::kInterval);
    line.update(5 * kSecond);
    // The clock has moved on by one more interval, so 5 s of virtual time is now below 2.5x.
    EXPECT_EQ(drain(), "\r\x1b[Kvirtual 5.000 s, 2.2x real time\r");
    line.finish();
    EXPECT_EQ(drain(), "\x1b[K");
}

TEST_F(ProgressPipe, NothingWhenNotATerminal) {
    {
        // The inner scope destroys the line before the pipe is read, so output from the destructor
        // would be caught too.
        ProgressLine line(fds_[1], false, clock_);
        clock_.advance(10 * kSecond);
        line.update(60 * kSecond);
    }
    EXPECT_EQ(drain(), "");
}

TEST_F(ProgressPipe, NothingToClearWhenNothingWasShown) {
    { ProgressLine line(fds_[1], true, clock_); }
    EXPECT_EQ(drain(), "");
}

TEST(ProgressLineText, SlowAndFastRuns) {
    // 0.5 s in 2 s is 0.25, shown with one decimal as 0.2.
    EXPECT_EQ(ProgressLine::text(500'000'000, 2 * kSecond), "virtual 0.500 s, 0.2x real time");
    EXPECT_EQ(ProgressLine::text(3600 * kSecond, 60 * kSecond),
              "virtual 3600.000 s, 60.0x real time");
    // With no time elapsed there is no ratio to compute, so the speed is left out.
    EXPECT_EQ(ProgressLine::text(kSecond, 0), "virtual 1.000 s");
}

}  // namespace
}  // namespace sim::serial
