// The wall clock must change nothing a run shows: the same run paced to a wall clock that
// is slowed (every look at it finds a host far slower than the run), paused (it moves only
// while the pacer sleeps) or jumping (the process stopped for a while now and then) gives
// the console, SPI trace and air log of the run that is not paced, and the same figures on
// stderr ("M instructions emulated" too, which the watch points once changed: they follow
// the wall clock, and the emulator skipped no idle time past one). The program's own run
// session and live session are driven here with the clock injected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "invariance/sim_run.h"
#include "runners/emu/emulator.h"
#include "runners/host/host_runner.h"
#include "serial/fake_wall_clock.h"
#include "sim/scenario/scenario.h"
#include "tools/loraprobe-sim/live_session.h"
#include "tools/loraprobe-sim/report.h"
#include "tools/loraprobe-sim/run_session.h"
#include "tools/loraprobe-sim/sinks.h"

namespace invariance {
namespace {

using sim::Nanos;
using sim::serial::WallClock;

// Every look finds `step` more gone: a host that runs far behind the pace asked.
class SlowedClock final : public WallClock {
  public:
    explicit SlowedClock(Nanos step) : step_(step) {}
    Nanos now() override { return now_ += step_; }
    void sleep_until(Nanos when) override { now_ = std::max(now_, when); }

  private:
    Nanos step_;
    Nanos now_ = 0;
};

// Ten seconds gone now and then, as when the process is stopped and continued.
class JumpingClock final : public WallClock {
  public:
    Nanos now() override {
        if (++looks_ % 500 == 0) {
            now_ += 10 * sim::kNsPerS;
        }
        return now_;
    }
    void sleep_until(Nanos when) override { now_ = std::max(now_, when); }

  private:
    unsigned looks_ = 0;
    Nanos now_ = 0;
};

struct Shown {
    std::string console;
    std::string spi;
    std::string air;
    std::string summary;  // the summary line and, for the image, the emulator's figures
};

// stdout goes to `path` while it lives (the run session writes the console there).
class StdoutTo {
  public:
    explicit StdoutTo(const std::string& path)
        : saved_(::dup(STDOUT_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_CREAT, 0644)) {
        ::dup2(file_, STDOUT_FILENO);
    }
    ~StdoutTo() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

  private:
    int saved_;
    int file_;
};

// The default scenario for 12 s, as the program runs it; paced with `clock` when given.
Shown run(bool image, WallClock* clock) {
    const test_support::TempDir dir;
    sim::BoardConfig config = sim::scenario::board_config({});
    config.until = 12 * sim::kNsPerS;
    static const volatile int kNoSignal = 0;
    sim::cli::SinkHealth health;
    std::vector<sim::cli::BoundSink> sinks;
    for (const auto& [option, file] :
         {std::pair{"--spi-trace", "spi.jsonl"}, std::pair{"--air-log", "air.jsonl"}}) {
        sinks.push_back({sim::cli::find_sink(option),
                         {.option = option,
                          .path = dir.file(file),
                          .board = {},
                          .timestamps = false,
                          .until = config.until,
                          .health = &health}});
    }
    auto session = std::make_shared<sim::cli::RunSession>(
        std::move(sinks), health, false, &kNoSignal,
        clock != nullptr ? *clock : sim::serial::steady_wall_clock());
    sim::cli::RunSession::install(session, config);
    if (clock != nullptr) {
        sim::cli::install(sim::cli::LiveSession{.pty = nullptr, .realtime = 1.0, .clock = clock},
                          config);
    }
    Shown shown;
    {
        const StdoutTo console(dir.file("console"));
        if (image) {
            emu::EmuStats stats;
            const sim::RunResult r =
                emu::run_image_on_emulator(config, LORAPROBE_TARGET_ELF, stats);
            shown.summary = emu::summary_line(stats) + "\n" + sim::cli::summary_text(r);
        } else {
            shown.summary = sim::cli::summary_text(sim::run_firmware_on_host(config));
        }
    }
    shown.console = read_file(dir.file("console"));
    shown.spi = read_file(dir.file("spi.jsonl"));
    shown.air = read_file(dir.file("air.jsonl"));
    return shown;
}

struct ClockCase {
    const char* name;
    bool image;
    std::function<std::unique_ptr<WallClock>()> clock;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

class WallClockCase : public ::testing::TestWithParam<ClockCase> {};

TEST_P(WallClockCase, ChangesNothingTheRunShows) {
    if (GetParam().image && ::access(LORAPROBE_TARGET_ELF, R_OK) != 0) {
        GTEST_SKIP() << "no target image (build the stm32 preset): " LORAPROBE_TARGET_ELF;
    }
    const Shown plain = run(GetParam().image, nullptr);
    const std::unique_ptr<WallClock> clock = GetParam().clock();
    const Shown paced = run(GetParam().image, clock.get());
    ASSERT_NE(plain.console.find("TxDone"), std::string::npos) << plain.console;
    EXPECT_EQ(first_difference("console", plain.console, paced.console), "");
    EXPECT_EQ(first_difference("spi.jsonl", plain.spi, paced.spi), "");
    EXPECT_EQ(first_difference("air.jsonl", plain.air, paced.air), "");
    EXPECT_EQ(plain.summary, paced.summary);
}

std::unique_ptr<WallClock> slowed() {
    return std::make_unique<SlowedClock>(50 * sim::kNsPerMs);
}
std::unique_ptr<WallClock> paused() {
    return std::make_unique<sim::serial::testing_support::FakeWallClock>();
}
std::unique_ptr<WallClock> jumping() {
    return std::make_unique<JumpingClock>();
}

INSTANTIATE_TEST_SUITE_P(Paced, WallClockCase,
                         ::testing::Values(ClockCase{"image_slowed", true, slowed},
                                           ClockCase{"image_paused", true, paused},
                                           ClockCase{"image_jumping", true, jumping},
                                           ClockCase{"host_slowed", false, slowed},
                                           ClockCase{"host_paused", false, paused}),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace invariance
