// The real ARM image on the emulator against the host build of the same sources: same
// board, same scenario, same console and the same transceiver bus traffic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runners/emu/emulator.h"
#include "runners/host/host_runner.h"
#include "support/link.h"

namespace {

using sim::BoardConfig;
using sim::RunResult;

// Console bytes of the two builds may leave at slightly different times: the emulator
// counts one cycle per instruction, the host build charges its own cost per register
// access. Both run the same code between the same waits, so the drift stays small.
constexpr sim::Nanos kConsoleTimeTolerance = 2 * sim::kNsPerMs;

bool image_present() {
    return std::filesystem::exists(LORAPROBE_TARGET_ELF);
}

BoardConfig default_scenario() {
    BoardConfig config;
    config.until = 60 * sim::kNsPerS;
    sim::PeerConfig echo = test_support::link_peer();
    echo.name = "echo";
    echo.echo = true;
    config.peers.push_back(echo);
    return config;
}

BoardConfig chip_absent_scenario() {
    BoardConfig config;
    config.until = 10 * sim::kNsPerS;
    config.chip_fault = sim::ChipFault::Absent;
    return config;
}

BoardConfig crystal_dead_scenario() {
    BoardConfig config;
    config.until = 2 * sim::kNsPerS;
    config.mcu.hse_fails = true;
    return config;
}

const char* end_name(RunResult::End e) {
    return to_string(e);
}

struct ScenarioCase {
    const char* name;
    BoardConfig (*config)();
};

class ImageVsHostTest : public ::testing::TestWithParam<ScenarioCase> {
  protected:
    void SetUp() override {
        if (!image_present()) {
            GTEST_SKIP() << "target image " << LORAPROBE_TARGET_ELF
                         << " not built (cmake --preset stm32 && cmake --build build/stm32)";
        }
    }
};

TEST_P(ImageVsHostTest, ConsoleMatchesTheHostBuildByteForByte) {
    const ScenarioCase& c = GetParam();
    const RunResult host = sim::run_firmware_on_host(c.config());
    emu::EmuStats stats;
    const RunResult emu = emu::run_image_on_emulator(c.config(), LORAPROBE_TARGET_ELF, stats);

    EXPECT_EQ(end_name(emu.end), std::string(end_name(host.end)))
        << c.name << ": emulator \"" << emu.reason << "\", host \"" << host.reason << "\"";
    ASSERT_EQ(emu.console, host.console) << c.name;
    ASSERT_EQ(emu.console_times.size(), host.console_times.size()) << c.name;
    for (std::size_t i = 0; i < emu.console_times.size(); ++i) {
        const sim::Nanos a = emu.console_times[i];
        const sim::Nanos b = host.console_times[i];
        ASSERT_LE(a > b ? a - b : b - a, kConsoleTimeTolerance)
            << c.name << ": console byte " << i << " (0x" << std::hex
            << int(static_cast<unsigned char>(emu.console[i])) << std::dec << ") at " << a
            << " ns on the emulator, " << b << " ns on the host";
    }
    EXPECT_GT(stats.stack.high_water_bytes, 0u) << c.name;
    EXPECT_EQ(emu.stack_high_water_bytes, stats.stack.high_water_bytes) << c.name;
    // The start-up code sets aside 1 KiB for the main stack.
    EXPECT_LT(emu.stack_high_water_bytes, 1024u) << c.name;
    EXPECT_FALSE(stats.stack.reached_bottom)
        << c.name << ": stack used " << stats.stack.high_water_bytes << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ImageVsHostTest,
                         ::testing::Values(ScenarioCase{"DefaultEchoPeer", default_scenario},
                                           ScenarioCase{"ChipAbsent", chip_absent_scenario},
                                           ScenarioCase{"CrystalDead", crystal_dead_scenario}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wait that polls the chip over the bus (calibration, mode changes) repeats one frame
// as often as the CPU gets round to it, and the two builds spend different CPU time per
// instruction. Runs of identical frames therefore count once; every other frame, its
// bytes both ways and its order must match.
std::vector<sim::SpiFrame> collapse_polls(const std::vector<sim::SpiFrame>& frames) {
    std::vector<sim::SpiFrame> out;
    for (const auto& f : frames) {
        if (out.empty() || out.back().mosi != f.mosi || out.back().miso != f.miso) {
            out.push_back(f);
        }
    }
    return out;
}

TEST(ImageTest, BringUpSpiTraceMatchesTheHostBuildFrameForFrame) {
    if (!image_present()) {
        GTEST_SKIP() << "target image " << LORAPROBE_TARGET_ELF << " not built";
    }
    BoardConfig config = default_scenario();
    config.until = 1900 * sim::kNsPerMs;  // before the first test step
    const auto host = collapse_polls(sim::run_firmware_on_host(config).spi_frames);
    const auto emu =
        collapse_polls(emu::run_image_on_emulator(config, LORAPROBE_TARGET_ELF).spi_frames);
    ASSERT_FALSE(host.empty());
    for (std::size_t i = 0; i < std::min(host.size(), emu.size()); ++i) {
        ASSERT_EQ(emu[i].mosi, host[i].mosi) << "frame " << i << " MOSI";
        ASSERT_EQ(emu[i].miso, host[i].miso) << "frame " << i << " MISO";
    }
    EXPECT_EQ(emu.size(), host.size());
}

TEST(ImageTest, DeadCrystalHaltsInErrorHandlerWithNothingPrinted) {
    if (!image_present()) {
        GTEST_SKIP() << "target image " << LORAPROBE_TARGET_ELF << " not built";
    }
    const RunResult emu = emu::run_image_on_emulator(crystal_dead_scenario(), LORAPROBE_TARGET_ELF);
    EXPECT_EQ(emu.end, RunResult::End::Halted) << emu.reason;
    EXPECT_NE(emu.reason.find("Error_Handler"), std::string::npos) << emu.reason;
    EXPECT_TRUE(emu.console.empty()) << emu.console;
}

// Idle skipping only shortens busy-wait loops on SRAM (the tick poll of the main loop):
// everything the board sees must stay as it is with every instruction emulated. The
// window covers the bring-up, the first send and its TxDone.
TEST(ImageTest, IdleSkippingChangesNothingTheBoardSees) {
    if (!image_present()) {
        GTEST_SKIP() << "target image " << LORAPROBE_TARGET_ELF << " not built";
    }
    BoardConfig config = default_scenario();
    config.until = 2200 * sim::kNsPerMs;
    emu::EmuStats fast_stats;
    const RunResult fast = emu::run_image_on_emulator(config, LORAPROBE_TARGET_ELF, fast_stats);
    emu::EmuStats slow_stats;
    emu::EmuRunOptions every_instruction;
    every_instruction.idle_skipping = false;
    const RunResult slow =
        emu::run_image_on_emulator(config, LORAPROBE_TARGET_ELF, slow_stats, every_instruction);

    ASSERT_NE(fast.console.find("TxDone"), std::string::npos) << fast.console;
    EXPECT_EQ(fast.console, slow.console);
    EXPECT_EQ(fast.console_times, slow.console_times);
    ASSERT_EQ(fast.spi_frames.size(), slow.spi_frames.size());
    for (std::size_t i = 0; i < fast.spi_frames.size(); ++i) {
        EXPECT_EQ(fast.spi_frames[i].start, slow.spi_frames[i].start) << "frame " << i;
        EXPECT_EQ(fast.spi_frames[i].mosi, slow.spi_frames[i].mosi) << "frame " << i;
        EXPECT_EQ(fast.spi_frames[i].miso, slow.spi_frames[i].miso) << "frame " << i;
    }
    EXPECT_EQ(fast_stats.cycles, slow_stats.cycles);
    EXPECT_EQ(fast.stack_high_water_bytes, slow.stack_high_water_bytes);
    // The skipping did happen: most of the 2.2 s is the main loop polling the tick.
    EXPECT_LT(fast_stats.instructions_executed * 4, slow_stats.instructions_executed);
}

// Passing idle tick periods at once must change nothing the run shows: the whole result
// (console bytes and their nanoseconds, SPI frames, transmissions, receptions), the cycle
// count and the stack depth are those of the run that steps every period. The stepping run
// keeps idle-loop skipping, which the test above holds to the same standard.
struct TickSkipCase {
    const char* name;
    BoardConfig config;
};

class TickSkip : public ::testing::TestWithParam<TickSkipCase> {};

TEST_P(TickSkip, ResultsAreTheSameAsWhenSteppingEveryPeriod) {
    if (!image_present()) {
        GTEST_SKIP() << "target image " << LORAPROBE_TARGET_ELF << " not built";
    }
    const BoardConfig& config = GetParam().config;
    emu::EmuStats skip_stats;
    const RunResult skipping = emu::run_image_on_emulator(config, LORAPROBE_TARGET_ELF, skip_stats);
    emu::EmuStats step_stats;
    emu::EmuRunOptions every_period;
    every_period.prepare = [](emu::Core& core, const emu::ElfImage&) {
        core.set_tick_skipping(false);
    };
    const RunResult stepping =
        emu::run_image_on_emulator(config, LORAPROBE_TARGET_ELF, step_stats, every_period);

    ASSERT_EQ(skipping.end, RunResult::End::TimeReached) << skipping.reason;
    ASSERT_EQ(stepping.end, RunResult::End::TimeReached) << stepping.reason;
    EXPECT_FALSE(skipping.console.empty());
    const std::string a = sim::to_json(skipping);
    const std::string b = sim::to_json(stepping);
    EXPECT_TRUE(a == b) << "skipping:\n" << skipping.console << "\nstepping:\n" << stepping.console;
    EXPECT_EQ(skip_stats.cycles, step_stats.cycles);
    EXPECT_EQ(skipping.stack_high_water_bytes, stepping.stack_high_water_bytes);
    // The skipping did happen: most periods are the main loop waiting for the step timer.
    EXPECT_LT(skip_stats.instructions_executed * 3, step_stats.instructions_executed);
}

BoardConfig until(BoardConfig config, sim::Nanos t) {
    config.until = t;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    ImageTest, TickSkip,
    ::testing::Values(
        // The test script with an echoing peer: sends, echoes, receptions, sleep, wake-up
        // and the start of the continuous wave between the step timer's waits.
        TickSkipCase{"TestScriptWithEchoPeer", until(default_scenario(), 30 * sim::kNsPerS)},
        // The bus self-test fails: the hint is printed between DelayMs waits, whose loop
        // comes round to the same phase against the tick only every few periods.
        TickSkipCase{"ChipAbsentHintLoop", chip_absent_scenario()}),
    [](const ::testing::TestParamInfo<TickSkipCase>& info) { return info.param.name; });

// The simulator streams the console while the image runs, as it does for the host build.
TEST(ImageTest, ConsoleIsStreamedWithTimestampsAsItLeavesTheUart) {
    if (!image_present()) {
        GTEST_SKIP() << "target image " << LORAPROBE_TARGET_ELF << " not built";
    }
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    BoardConfig config = chip_absent_scenario();
    config.until = 1 * sim::kNsPerS;
    config.stream_console_fd = ::fileno(sink);
    config.stream_timestamps = true;
    const RunResult r = emu::run_image_on_emulator(config, LORAPROBE_TARGET_ELF);
    std::fflush(sink);
    std::rewind(sink);
    std::string streamed;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) {
        streamed.append(buf, n);
    }
    std::fclose(sink);

    ASSERT_FALSE(r.console.empty());
    // Each line carries "[   s.micros] " before it; without the prefixes the stream is
    // the console.
    std::string stripped;
    std::istringstream lines(streamed);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GE(line.size(), 14u) << line;
        ASSERT_EQ(line[0], '[') << line;
        ASSERT_EQ(line.substr(12, 2), "] ") << line;
        stripped += line.substr(14) + "\n";
    }
    if (!r.console.empty() && r.console.back() != '\n') {
        stripped.pop_back();
    }
    EXPECT_EQ(stripped, r.console);
}

TEST(ImageTest, MissingImageIsAClearError) {
    try {
        emu::run_image_on_emulator(BoardConfig{}, "/nonexistent/loraprobe.elf");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/loraprobe.elf"), std::string::npos)
            << e.what();
    }
}

}  // namespace
