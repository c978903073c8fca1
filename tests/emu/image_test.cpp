// The real ARM image on the emulator against the host build of the same sources: same
// board, same scenario, same console and the same transceiver bus traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "emu/emulator.h"
#include "sim/board/host_runner.h"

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
    sim::PeerConfig echo;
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
    switch (e) {
        case RunResult::End::TimeReached:
            return "time reached";
        case RunResult::End::Halted:
            return "halted";
        case RunResult::End::Crashed:
            return "crashed";
    }
    return "?";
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
