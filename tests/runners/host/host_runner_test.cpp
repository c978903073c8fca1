// The real firmware, built for the PC, on a fresh virtual board per run.
#include "runners/host/host_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/mcu/rcc.h"

namespace sim {
namespace {

constexpr char kBootLine[] = "system start.\r\n";

TEST(HostRunner, BootPrintsTheStartLineFirst) {
    BoardConfig config;
    config.until = 200 * kNsPerMs;
    const RunResult r = run_firmware_on_host(config);
    ASSERT_NE(r.end, RunResult::End::Crashed) << r.reason << "\nconsole:\n" << r.console;
    ASSERT_GE(r.console.size(), sizeof kBootLine - 1) << r.reason;
    EXPECT_EQ(r.console.substr(0, sizeof kBootLine - 1), kBootLine);
    ASSERT_EQ(r.console_times.size(), r.console.size());
    // 15 characters at 86.875 us each, after a clock start-up of a few milliseconds.
    EXPECT_GE(r.console_times[14] - r.console_times[0], 14 * 86'875u);
    // The line leaves as soon as the crystal and the PLL run and the port is set up: the
    // CPU is busy formatting and queueing it, never idle, so no time may be skipped.
    EXPECT_LT(r.console_times[0], mcu::Rcc::kHseStartup + mcu::Rcc::kPllLock + kNsPerMs);
}

TEST(HostRunner, RunEndsAtTheRequestedTime) {
    BoardConfig config;
    config.until = 50 * kNsPerMs;
    const RunResult r = run_firmware_on_host(config);
    EXPECT_EQ(r.end, RunResult::End::TimeReached) << r.reason;
    EXPECT_EQ(r.end_time, 50 * kNsPerMs);
}

TEST(HostRunner, CrystalFailureHaltsSilentlyInErrorHandler) {
    BoardConfig config;
    config.until = 5 * kNsPerS;
    config.mcu.hse_fails = true;
    const RunResult r = run_firmware_on_host(config);
    EXPECT_EQ(r.end, RunResult::End::Halted) << r.reason;
    EXPECT_EQ(r.reason, "halted: interrupts masked in thread mode (Error_Handler)");
    EXPECT_EQ(r.console, "") << "nothing is printed before the console exists";
    EXPECT_LT(r.end_time, 5 * kNsPerS) << "the halt is recognised, not waited out";
}

TEST(HostRunner, EveryRunStartsFromReset) {
    BoardConfig config;
    config.until = 100 * kNsPerMs;
    const RunResult first = run_firmware_on_host(config);
    const RunResult second = run_firmware_on_host(config);
    EXPECT_EQ(first.console, second.console);
    EXPECT_EQ(first.console_times, second.console_times);
    EXPECT_EQ(first.spi_frames.size(), second.spi_frames.size());
}

TEST(HostRunner, SetupRunsInTheRunProcessBeforeReset) {
    BoardConfig config;
    config.until = 20 * kNsPerMs;
    config.setup = [](Board& board) {
        // A DIO0 edge before the firmware has routed EXTI0: it must not reach a handler.
        board.scheduler().post(1 * kNsPerMs, [&board] { board.mcu().set_input(Port::F, 0, true); });
        board.scheduler().post(2 * kNsPerMs,
                               [&board] { board.mcu().set_input(Port::F, 0, false); });
    };
    const RunResult r = run_firmware_on_host(config);
    EXPECT_NE(r.end, RunResult::End::Crashed) << r.reason;
}

TEST(HostRunner, CrashInTheRunIsReportedWithTheSignal) {
    BoardConfig config;
    config.until = 100 * kNsPerMs;
    config.setup = [](Board& board) {
        board.scheduler().post(50 * kNsPerMs, [] { std::abort(); });
    };
    const RunResult r = run_firmware_on_host(config);
    EXPECT_EQ(r.end, RunResult::End::Failed);
    EXPECT_NE(r.reason.find("signal 6"), std::string::npos) << r.reason;
    EXPECT_EQ(r.console.substr(0, sizeof kBootLine - 1), kBootLine)
        << "console up to the crash is kept";
}

TEST(HostRunner, FaultLoopInAHandlerHalts) {
    BoardConfig config;
    config.until = 10 * kNsPerS;
    config.setup = [](Board& board) {
        board.scheduler().post(100 * kNsPerMs, [&board] { board.mcu().set_pending(2); });  // NMI
    };
    const RunResult r = run_firmware_on_host(config);
    EXPECT_EQ(r.end, RunResult::End::Halted) << r.reason;
    EXPECT_EQ(r.reason, "halted: stuck in handler of exception 2 (NMI)");
    EXPECT_GE(r.end_time, 100 * kNsPerMs);
    EXPECT_LT(r.end_time, 101 * kNsPerMs);
}

TEST(HostRunner, DioEdgeOnPf5RaisesNoInterrupt) {
    BoardConfig config;
    config.until = 3 * kNsPerS;
    config.setup = [](Board& board) {
        // EXTI9_5 (IRQ 23) is never enabled: the latched line must not reach Default_Handler.
        board.scheduler().post(1 * kNsPerS, [&board] { board.mcu().set_input(Port::F, 5, true); });
    };
    const RunResult r = run_firmware_on_host(config);
    EXPECT_EQ(r.end, RunResult::End::TimeReached) << r.reason;
}

TEST(HostRunner, IdleTimeIsSkipped) {
    // A minute of the test script: the ctest time-out bounds the wall time it may take.
    BoardConfig config;
    config.until = 60 * kNsPerS;
    const RunResult r = run_firmware_on_host(config);
    EXPECT_EQ(r.end, RunResult::End::TimeReached) << r.reason;
    EXPECT_EQ(r.end_time, 60 * kNsPerS);
    EXPECT_GT(r.console.size(), sizeof kBootLine) << "the firmware kept running";
}

// Skipping idle tick periods must change nothing the run shows: the same console bytes at
// the same nanoseconds, the same SPI frames, transmissions and receptions. Each case runs
// the board twice, skipping on and off, and compares the whole result.
struct SkipCase {
    const char* name;
    Nanos until;
    ChipFault chip_fault;
    std::vector<PeerConfig> peers;
};

std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

PeerConfig echo_peer() {
    PeerConfig p;
    p.name = "echo";
    p.echo = true;
    p.sends = {PeerSend{9 * kNsPerS, text("hi from peer"), false},
               PeerSend{13'500'123'457, text("odd time"), false},
               PeerSend{15 * kNsPerS, text("bad"), true}};
    return p;
}

class IdleSkip : public ::testing::TestWithParam<SkipCase> {};

// Where two results first differ, with some context.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    const std::size_t from = i > 80 ? i - 80 : 0;
    return "at byte " + std::to_string(i) + "\n skipping: ..." + a.substr(from, 160) +
           "\n stepping: ..." + b.substr(from, 160);
}

TEST_P(IdleSkip, ResultsAreTheSameAsWhenSteppingEveryTick) {
    const SkipCase& c = GetParam();
    BoardConfig config;
    config.until = c.until;
    config.chip_fault = c.chip_fault;
    config.peers = c.peers;
    const RunResult skipping = run_firmware_on_host(config);
    config.skip_idle_ticks = false;
    const RunResult stepping = run_firmware_on_host(config);
    ASSERT_EQ(skipping.end, RunResult::End::TimeReached) << skipping.reason;
    ASSERT_EQ(stepping.end, RunResult::End::TimeReached) << stepping.reason;
    EXPECT_FALSE(skipping.console.empty());
    const std::string a = to_json(skipping);
    const std::string b = to_json(stepping);
    EXPECT_TRUE(a == b) << first_difference(a, b);
}

INSTANTIATE_TEST_SUITE_P(
    HostRunner, IdleSkip,
    ::testing::Values(
        // The whole test script: sends, echoes and receptions between the step timer's
        // waits, sleep, wake-up and the start of the continuous wave.
        SkipCase{"TestScriptWithEchoPeer", 30 * kNsPerS, ChipFault::None, {echo_peer()}},
        SkipCase{"TestScriptAlone", 25 * kNsPerS, ChipFault::None, {}},
        // The bus self-test fails: the hint is printed between DelayMs waits.
        SkipCase{"ChipAbsentHintLoop", 12 * kNsPerS, ChipFault::Absent, {}}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.name; });

TEST(HostRunner, StreamsTimestampedConsole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    BoardConfig config;
    config.until = 100 * kNsPerMs;
    config.stream_console_fd = fds[1];
    config.stream_timestamps = true;
    const RunResult r = run_firmware_on_host(config);
    close(fds[1]);
    std::string streamed;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        streamed.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    ASSERT_GE(streamed.size(), 14u) << r.reason;
    EXPECT_EQ(streamed[0], '[');
    EXPECT_EQ(streamed.substr(5, 1), ".");
    EXPECT_EQ(streamed.substr(12, 2), "] ");
    EXPECT_EQ(streamed.substr(14, sizeof kBootLine - 1), kBootLine);
}

}  // namespace
}  // namespace sim
