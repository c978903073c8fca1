// Command line and report of loraprobe-sim.
#include "tools/loraprobe-sim/cli_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/air/air_log.h"
#include "tools/loraprobe-sim/report.h"

namespace sim::cli {
namespace {

using scenario::kDefaultUntil;

// --- Whole command lines ---

TEST(CommandLine, DefaultsAreAHealthyBoardWithTheEchoPeer) {
    const CommandLine c = parse_command_line({});
    EXPECT_FALSE(c.help);
    const BoardConfig& b = c.options.board;
    EXPECT_EQ(b.until, kDefaultUntil);
    EXPECT_EQ(b.chip_fault, ChipFault::None);
    EXPECT_FALSE(b.mcu.hse_fails);
    EXPECT_FALSE(b.calibration_never_ends);
    ASSERT_EQ(b.peers.size(), 1u);
    const PeerConfig& p = b.peers[0];
    EXPECT_TRUE(p.echo);
    EXPECT_EQ(p.frequency_hz, 470'000'000u);
    EXPECT_EQ(p.lora.spreading_factor, 9);
    EXPECT_EQ(p.lora.bandwidth_hz, 125'000u);
    EXPECT_EQ(p.lora.coding_rate, 1);
    EXPECT_EQ(p.lora.preamble_symbols, 8);
    EXPECT_TRUE(p.lora.crc_on);
    EXPECT_EQ(p.lora.sync_word, 0x12);
    // Its own packet falls in the waiting steps (2 to 6: about 6 s to 14 s).
    ASSERT_EQ(p.sends.size(), 1u);
    EXPECT_GT(p.sends[0].at, 6 * kNsPerS);
    EXPECT_LT(p.sends[0].at, 14 * kNsPerS);
    EXPECT_TRUE(c.options.spi_trace_path.empty());
    EXPECT_TRUE(c.options.image_path.empty());
}

TEST(CommandLine, EveryOption) {
    const CommandLine c = parse_command_line(
        {"--until", "18h", "--peer", "at=5s,payload=hello", "--peer=at=6s,hex=00",
         "--no-default-peer", "--chip", "absent", "--crystal-fail", "--cal-stuck", "--timestamps",
         "--spi-trace", "spi.jsonl", "--air-log", "air.jsonl", "--image", "fw.elf"});
    const Options& o = c.options;
    EXPECT_EQ(o.board.until, 18 * 3600 * kNsPerS);
    ASSERT_EQ(o.board.peers.size(), 2u);
    EXPECT_EQ(o.board.peers[0].name, "peer1");
    EXPECT_EQ(o.board.peers[1].sends.at(0).payload, std::vector<std::uint8_t>{0});
    EXPECT_EQ(o.board.chip_fault, ChipFault::Absent);
    EXPECT_TRUE(o.board.mcu.hse_fails);
    EXPECT_TRUE(o.board.calibration_never_ends);
    EXPECT_TRUE(o.timestamps);
    EXPECT_TRUE(o.board.stream_timestamps);
    EXPECT_EQ(o.spi_trace_path, "spi.jsonl");
    EXPECT_EQ(o.air_log_path, "air.jsonl");
    EXPECT_EQ(o.image_path, "fw.elf");
}

TEST(CommandLine, HelpCarriesTheScenarioFormat) {
    const CommandLine c = parse_command_line({"--help"});
    ASSERT_TRUE(c.help);
    EXPECT_NE(c.help->find("--until"), std::string::npos);
    EXPECT_NE(c.help->find("\"sends\""), std::string::npos);
}

TEST(CommandLine, ScenarioThenOptionsOverride) {
    const std::string path = ::testing::TempDir() + "loraprobe_cli_scenario.json";
    {
        std::ofstream out(path);
        out << R"({"until": "10s", "default_peer": false, "board": {"chip": "absent"},
                   "peers": [{"name": "s", "sends": [{"at": "1s", "payload": "a"}]}]})";
    }
    const CommandLine c =
        parse_command_line({"--scenario", path, "--until", "20s", "--peer", "name=c"});
    EXPECT_EQ(c.options.board.until, 20 * kNsPerS);
    EXPECT_EQ(c.options.board.chip_fault, ChipFault::Absent);
    ASSERT_EQ(c.options.board.peers.size(), 2u);
    EXPECT_EQ(c.options.board.peers[0].name, "s");
    EXPECT_EQ(c.options.board.peers[1].name, "c");
    std::remove(path.c_str());
}

class BadCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadCommandLine, IsAUsageError) {
    EXPECT_THROW(parse_command_line(GetParam()), UsageError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    ::testing::Values(
        std::vector<std::string>{"--frobnicate"}, std::vector<std::string>{"extra"},
        std::vector<std::string>{"--until"}, std::vector<std::string>{"--until", "-3s"},
        std::vector<std::string>{"--until", "soon"}, std::vector<std::string>{"--chip", "broken"},
        std::vector<std::string>{"--peer", "at=1s"},
        std::vector<std::string>{"--peer", "at=1s,payload=" + std::string(256, 'x')},
        std::vector<std::string>{"--scenario", "/nonexistent.json"},
        std::vector<std::string>{"--spi-trace", ""},
        std::vector<std::string>{"--emu-pause-every", "7"},
        std::vector<std::string>{"--image", "a.elf", "--emu-pause-every", "0"},
        std::vector<std::string>{"--image", "a.elf", "--emu-pause-every", "7:"},
        std::vector<std::string>{"--image", "a.elf", "--emu-pause-every", "x:1"},
        std::vector<std::string>{"--image", "a.elf", "--emu-pause-every", "4294967296"},
        std::vector<std::string>{"--board", "name=a", "--board", "name=b", "--emu-pause-every",
                                 "7"}));

// Every emulated core, one board or several; the schedule's seed defaults to none.
TEST(CommandLine, EmulatorPausesNeedAnEmulatedBoard) {
    const Options one = parse_command_line({"--image", "a.elf", "--emu-pause-every", "7"}).options;
    EXPECT_EQ(one.emu_pause_every, 7u);
    EXPECT_EQ(one.emu_pause_seed, 0u);
    const Options world = parse_command_line({"--board", "name=a", "--board", "name=b,image=b.elf",
                                              "--emu-pause-every", "10:42"})
                              .options;
    EXPECT_EQ(world.emu_pause_every, 10u);
    EXPECT_EQ(world.emu_pause_seed, 42u);
    EXPECT_EQ(parse_command_line({}).options.emu_pause_every, 0u);
    EXPECT_NE(help_text().find("--emu-pause-every K[:SEED]"), std::string::npos);
}

// --- Report ---

TEST(CommandLine, SeedOverridesTheScenario) {
    EXPECT_EQ(parse_command_line({}).options.board.seed, 1u);
    EXPECT_EQ(parse_command_line({"--seed", "7"}).options.board.seed, 7u);
    EXPECT_THROW(parse_command_line({"--seed", "x"}), UsageError);
}

TEST(Report, SummaryAndExitStatus) {
    RunResult r;
    r.end = RunResult::End::TimeReached;
    r.reason = "time limit reached";
    r.end_time = 30 * kNsPerS;
    r.warnings.push_back({1'500'000, "FIFO written in sleep"});
    EXPECT_EQ(summary_text(r),
              "loraprobe-sim: warning at 0.001500 s: FIFO written in sleep\n"
              "loraprobe-sim: time limit reached at 30.000000 s virtual; 1 datasheet-rule "
              "warnings; seed 1\n");
    EXPECT_EQ(exit_status(r), 0);
    r.end = RunResult::End::Halted;
    EXPECT_EQ(exit_status(r), 2);
    r.end = RunResult::End::Crashed;
    EXPECT_EQ(exit_status(r), 3);
}

struct StatusCase {
    RunResult::End end;
    int signal;
    int status;
};

class ExitStatusTable : public ::testing::TestWithParam<StatusCase> {};

// A firmware fault, a host failure, a usage error and a stop from outside never share a
// status.
TEST_P(ExitStatusTable, TellsWhatEndedTheRun) {
    RunResult r;
    r.end = GetParam().end;
    r.stop_signal = GetParam().signal;
    EXPECT_EQ(exit_status(r), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatusTable,
                         ::testing::Values(StatusCase{RunResult::End::TimeReached, 0, 0},
                                           StatusCase{RunResult::End::Failed, 0, 1},
                                           StatusCase{RunResult::End::Halted, 0, 2},
                                           StatusCase{RunResult::End::Crashed, 0, 3},
                                           StatusCase{RunResult::End::Stopped, 2, 130},
                                           StatusCase{RunResult::End::Stopped, 15, 143},
                                           StatusCase{RunResult::End::Stopped, 1, 129},
                                           StatusCase{RunResult::End::Stopped, 13, 141}));

TEST(Report, StreamedAirLogAmendsAnEndThatChanged) {
    Transmission cw;
    cw.id = 7;
    cw.modulation = Modulation::ContinuousWave;
    EXPECT_NE(air_tx_line(cw, "board").find("\"end_ns\":null"), std::string::npos);
    cw.end = 99;
    EXPECT_EQ(air_tx_end_line(cw), "{\"event\":\"tx_end\",\"id\":7,\"end_ns\":99}\n");
}

TEST(Report, SpiTraceIsOneObjectPerFrame) {
    std::vector<SpiFrame> frames = {{10, 20, {0x42, 0x00}, {0x00, 0x12}}, {30, 40, {0x81}, {0}}};
    EXPECT_EQ(spi_trace_jsonl(frames),
              "{\"t_ns\":10,\"end_ns\":20,\"op\":\"R\",\"addr\":66,\"data\":[18]}\n"
              "{\"t_ns\":30,\"end_ns\":40,\"op\":\"W\",\"addr\":1,\"data\":[]}\n");
}

}  // namespace
}  // namespace sim::cli

namespace {

TEST(BoardOption, BoardsMakeAWorldWithTheImageForBoardsWithoutOne) {
    const auto c = sim::cli::parse_command_line(
        {"--board", "name=a", "--board", "name=b,boot_at=1s,image=b.elf", "--image", "a.elf"});
    ASSERT_TRUE(c.options.world);
    ASSERT_EQ(c.options.world->boards.size(), 2u);
    EXPECT_EQ(c.options.world->boards[1].power_on, sim::kNsPerS);
    EXPECT_EQ(c.options.world->images, (std::vector<std::string>{"a.elf", "b.elf"}));
    EXPECT_FALSE(sim::cli::parse_command_line({}).options.world) << "one board as before";
}

TEST(BoardOption, OptionsThatNeedOneBoardOrSeveralAreRefused) {
    EXPECT_THROW(sim::cli::parse_command_line({"--console-log", "c.txt"}), sim::cli::UsageError);
    EXPECT_THROW(
        sim::cli::parse_command_line({"--board", "name=a", "--image", "a.elf", "--gdb", "0"}),
        sim::cli::UsageError);
    EXPECT_THROW(sim::cli::parse_command_line({"--board", "boot_at=1s"}), sim::cli::UsageError);
}

}  // namespace
