// Command line and report of loraprobe-sim.
#include "tools/loraprobe-sim/cli_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/air/air_log.h"
#include "tools/loraprobe-sim/report.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {
namespace {

using scenario::kDefaultUntil;

// --- Whole command lines ---

TEST(CommandLine, DefaultsAreAHealthyBoardWithTheEchoPeer) {
    // With no arguments the board still gets a peer, one that echoes and also sends a packet of
    // its own. The checks below pin its radio settings one by one, because a changed default would
    // alter every run that names no peer.
    const CommandLine c = parse_command_line({});
    EXPECT_FALSE(c.help);
    const BoardConfig& b = c.options.board;
    EXPECT_EQ(b.until, kDefaultUntil);
    EXPECT_EQ(b.chip_fault, ChipFault::None);
    EXPECT_FALSE(b.mcu.hse_fails);
    EXPECT_FALSE(b.calibration_never_ends);
    // An ASSERT, as peers[0] is read next and an empty list must stop the test here.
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
    EXPECT_TRUE(c.options.output("--spi-trace").empty());
    EXPECT_TRUE(c.options.image_path.empty());
}

// Both spellings of a value are used: "--peer X" and "--peer=X". The second X contains '=' signs
// itself, so the option must be split from its value at the first one. The count of two peers also
// shows that --no-default-peer took the echo peer away, as it would have been a third.
TEST(CommandLine, EveryOption) {
    const CommandLine c = parse_command_line(
        {"--until", "18h", "--peer", "at=5s,payload=hello", "--peer=at=6s,hex=00",
         "--no-default-peer", "--chip", "absent", "--crystal-fail", "--cal-stuck", "--timestamps",
         "--spi-trace", "spi.jsonl", "--air-log", "air.jsonl", "--image", "fw.elf"});
    const Options& o = c.options;
    // 18 h is 64,800 s, or 64,800,000,000,000 ns, far past what 32 bits hold.
    EXPECT_EQ(o.board.until, 18 * 3600 * kNsPerS);
    ASSERT_EQ(o.board.peers.size(), 2u);
    // A peer given without a name gets one from its place in the list, counted from 1.
    EXPECT_EQ(o.board.peers[0].name, "peer1");
    // hex=00 is one byte of value zero, neither an empty payload nor the text "00".
    EXPECT_EQ(o.board.peers[1].sends.at(0).payload, std::vector<std::uint8_t>{0});
    EXPECT_EQ(o.board.chip_fault, ChipFault::Absent);
    EXPECT_TRUE(o.board.mcu.hse_fails);
    EXPECT_TRUE(o.board.calibration_never_ends);
    // One option sets two flags, one in the program's options and one in the board's
    // configuration; both have to follow it.
    EXPECT_TRUE(o.timestamps);
    EXPECT_TRUE(o.board.stream_timestamps);
    EXPECT_EQ(o.output("--spi-trace"), "spi.jsonl");
    EXPECT_EQ(o.output("--air-log"), "air.jsonl");
    EXPECT_EQ(o.image_path, "fw.elf");
}

// The help is an optional text, so the ASSERT guards the dereferences after it. The quoted "sends"
// is a key of the scenario file, which shows that the format is printed along with the options.
TEST(CommandLine, HelpCarriesTheScenarioFormat) {
    const CommandLine c = parse_command_line({"--help"});
    ASSERT_TRUE(c.help);
    EXPECT_NE(c.help->find("--until"), std::string::npos);
    EXPECT_NE(c.help->find("\"sends\""), std::string::npos);
}

// The two sources merge in different ways: a single value on the command line replaces the
// scenario's (20 s over 10 s), one not given there stays (the absent chip), and peers are added
// after the scenario's own. With the default peer turned off in the file, the two left are "s" and
// "c", in that order.
TEST(CommandLine, ScenarioThenOptionsOverride) {
    const std::string path = ::testing::TempDir() + "loraprobe_cli_scenario.json";
    {
        // The inner block closes the stream, so the file is fully written before the parser reads
        // it.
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

// Some rows sit right at a limit: a payload of 256 bytes is one more than a one-byte length can
// count, and 4294967296 is 2^32, one past the largest 32-bit unsigned value. The pause rows cover
// no image at all, a count of zero, an empty seed after the colon, a count that is no number, and
// a world in which neither board has an image.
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
    // One board with an image is enough: "b" is emulated while "a" has none. "10:42" splits at the
    // colon into the count 10 and the seed 42.
    const Options world = parse_command_line({"--board", "name=a", "--board", "name=b,image=b.elf",
                                              "--emu-pause-every", "10:42"})
                              .options;
    EXPECT_EQ(world.emu_pause_every, 10u);
    EXPECT_EQ(world.emu_pause_seed, 42u);
    // Zero stands for no pauses. It cannot be mistaken for a request, since an explicit 0 is
    // refused as a usage error.
    EXPECT_EQ(parse_command_line({}).options.emu_pause_every, 0u);
    EXPECT_NE(help_text().find("--emu-pause-every K[:SEED]"), std::string::npos);
}

// --- Report ---

// --firmware fsk (or "firmware": "fsk" in a scenario) runs the FSK link test's image from
// the target build, unless --image names another; lora is the default application.
TEST(CommandLine, FirmwareFskPicksTheFskImage) {
    const std::string fsk = parse_command_line({"--firmware", "fsk"}).options.image_path;
    // Just the end of the path is compared, because what comes before it depends on where the tree
    // was built.
    EXPECT_TRUE(fsk.ends_with("/build/stm32/firmware/loraprobe-fsk.elf")) << fsk;
    EXPECT_EQ(parse_command_line({"--firmware", "fsk", "--image", "x.elf"}).options.image_path,
              "x.elf");
    EXPECT_TRUE(parse_command_line({"--firmware", "lora"}).options.image_path.empty());
    EXPECT_THROW(parse_command_line({"--firmware", "zigbee"}), UsageError);
    const std::string path = ::testing::TempDir() + "cli_options_firmware.json";
    std::ofstream(path) << R"({"firmware": "fsk", "default_peer": false})";
    EXPECT_EQ(parse_command_line({"--scenario", path}).options.image_path, fsk);
    // Naming lora on the command line takes back the scenario's fsk, so the image path is empty
    // again and not left over from the file.
    EXPECT_TRUE(
        parse_command_line({"--scenario", path, "--firmware", "lora"}).options.image_path.empty());
    // Opening the file again truncates it, so the number is all the parser sees under "firmware";
    // a value of the wrong type is a usage error too.
    std::ofstream(path) << R"({"firmware": 3})";
    EXPECT_THROW(parse_command_line({"--scenario", path}), UsageError);
    std::remove(path.c_str());
}

TEST(CommandLine, SeedOverridesTheScenario) {
    EXPECT_EQ(parse_command_line({}).options.board.seed, 1u);
    EXPECT_EQ(parse_command_line({"--seed", "7"}).options.board.seed, 7u);
    EXPECT_THROW(parse_command_line({"--seed", "x"}), UsageError);
}

// Warnings come first, one line each, then the summary line. Times are nanoseconds printed as
// seconds with six decimals: 1,500,000 ns reads 0.001500. Invocation::collect in the invariance
// suite cuts the end time out of the text between " at " and " s virtual;", so a change of wording
// here has to be made there as well.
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
    // The result still holds a warning at this point: warnings are reported but do not make a run
    // fail.
    EXPECT_EQ(exit_status(r), 0);
    r.end = RunResult::End::Halted;
    EXPECT_EQ(exit_status(r), 2);
    r.end = RunResult::End::Crashed;
    EXPECT_EQ(exit_status(r), 3);
}

struct StatusCase {
    RunResult::End end;
    // The signal that stopped the run; 0 in the rows that ended in another way.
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

// A stop by a signal gives 128 plus its number, as shells report it: 2 gives 130 and 15 gives 143.
// The other ends keep to 0 through 3, so the two ranges cannot meet.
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
    // A line already streamed cannot be rewritten. The start line therefore says null while the
    // end is open, and a later tx_end line supplies it; the id, 7 here, is what lets a reader join
    // the two.
    Transmission cw;
    cw.id = 7;
    cw.modulation = Modulation::ContinuousWave;
    EXPECT_NE(air_tx_line(cw, "board").find("\"end_ns\":null"), std::string::npos);
    cw.end = 99;
    EXPECT_EQ(air_tx_end_line(cw), "{\"event\":\"tx_end\",\"id\":7,\"end_ns\":99}\n");
}

TEST(Report, SpiTraceIsOneObjectPerFrame) {
    // The first byte sent holds the direction in its top bit and the address in the other seven.
    // 0x42 has the bit clear, so it is a read of address 66, and its data is what came back after
    // the address byte: 0x12, or 18. 0x81 has the bit set, so it is a write to address 1, here
    // with no data bytes.
    std::vector<SpiFrame> frames = {{10, 20, {0x42, 0x00}, {0x00, 0x12}}, {30, 40, {0x81}, {0}}};
    EXPECT_EQ(spi_trace_jsonl(frames),
              "{\"t_ns\":10,\"end_ns\":20,\"op\":\"R\",\"addr\":66,\"data\":[18]}\n"
              "{\"t_ns\":30,\"end_ns\":40,\"op\":\"W\",\"addr\":1,\"data\":[]}\n");
}

}  // namespace
}  // namespace sim::cli

namespace {

// --image comes after the boards on this command line, so it can be filled in only once every
// argument has been read. It goes to "a", which names none, while "b" keeps its own; the images
// stand in the order of the boards.
TEST(BoardOption, BoardsMakeAWorldWithTheImageForBoardsWithoutOne) {
    const auto c = sim::cli::parse_command_line(
        {"--board", "name=a", "--board", "name=b,boot_at=1s,image=b.elf", "--image", "a.elf"});
    ASSERT_TRUE(c.options.world);
    ASSERT_EQ(c.options.world->boards.size(), 2u);
    EXPECT_EQ(c.options.world->boards[1].power_on, sim::kNsPerS);
    EXPECT_EQ(c.options.world->images, (std::vector<std::string>{"a.elf", "b.elf"}));
    EXPECT_FALSE(sim::cli::parse_command_line({}).options.world) << "one board as before";
}

// --no-skip is given before the boards here, so it must reach boards that are parsed after it.
// Each board carries its own copy of the setting, which is why the loop looks at every one.
TEST(CommandLine, NoSkipStepsEveryTickOfTheBoardAndOfEveryBoardOfAWorld) {
    EXPECT_TRUE(sim::cli::parse_command_line({}).options.board.skip_idle_ticks);
    EXPECT_FALSE(sim::cli::parse_command_line({"--no-skip"}).options.board.skip_idle_ticks);
    const auto world =
        sim::cli::parse_command_line({"--no-skip", "--board", "name=a", "--board", "name=b"});
    ASSERT_TRUE(world.options.world);
    for (const auto& board : world.options.world->boards) {
        EXPECT_FALSE(board.config.skip_idle_ticks) << board.name;
    }
    EXPECT_NE(sim::cli::help_text().find("--no-skip"), std::string::npos);
}

// One --board already makes a world, so --gdb is refused even with a single board listed.
// --console-log is the opposite case and is refused when no board is listed. A board must also
// have a name.
TEST(BoardOption, OptionsThatNeedOneBoardOrSeveralAreRefused) {
    EXPECT_THROW(sim::cli::parse_command_line({"--console-log", "c.txt"}), sim::cli::UsageError);
    EXPECT_THROW(
        sim::cli::parse_command_line({"--board", "name=a", "--image", "a.elf", "--gdb", "0"}),
        sim::cli::UsageError);
    EXPECT_THROW(sim::cli::parse_command_line({"--board", "boot_at=1s"}), sim::cli::UsageError);
}

}  // namespace

// --- The table of outputs ---

namespace {

using sim::cli::NamedPath;

// Every output of the table is an option of its own, shown in --help, that takes a file
// name (an empty one is refused).
TEST(SinkTable, EveryRowIsAnOptionShownInTheHelp) {
    const std::string help = sim::cli::help_text();
    // Looping over the table means a new row is tested without a change here, and fails until the
    // help shows it.
    for (const sim::cli::SinkRow& row : sim::cli::sink_table()) {
        const std::string option(row.option);
        // The newline and two spaces tie the match to the start of a help entry; a mention of the
        // option within other text does not count.
        EXPECT_NE(help.find("\n  " + option + " " + std::string(row.value)), std::string::npos)
            << option;
        std::vector<std::string> args = {option, "out.file"};
        // These rows are refused on a command line without --board, and one board is enough to
        // allow them.
        if (row.several_boards_only) {
            args.insert(args.end(), {"--board", "name=a"});
        }
        EXPECT_EQ(sim::cli::parse_command_line(args).options.output(option), "out.file") << option;
        EXPECT_THROW(sim::cli::parse_command_line({option + "="}), sim::cli::UsageError) << option;
    }
    EXPECT_NE(help.find(sim::cli::per_board_options() + " write one"), std::string::npos);
}

struct FilesCase {
    const char* name;
    const char* option;
    const char* path;  // "{fifo}": a FIFO made for the case
    // Empty for a plain run without --board, whose path is then kept as given.
    std::vector<std::string> boards;
    // Pairs of option label and path; a file of one board has the board's name in the label, as in
    // "--spi-trace [a]".
    std::vector<std::pair<std::string, std::string>> want;  // empty: refused
};

class OutputFiles : public ::testing::TestWithParam<FilesCase> {};

// With several boards a regular file is derived per board, a device or FIFO is written as
// it is by every board, or refused where one file per board is the only form that holds.
TEST_P(OutputFiles, DerivedSharedOrRefused) {
    const FilesCase& c = GetParam();
    const std::string fifo = ::testing::TempDir() + "outputs_fifo_" + c.name;
    // A FIFO left by an interrupted run would make mkfifo fail, since it does not replace an
    // existing file.
    std::remove(fifo.c_str());
    // The FIFO has to exist, as its name alone does not set it apart from a regular file yet to be
    // created.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string path = std::string(c.path) == "{fifo}" ? fifo : c.path;
    const std::vector<NamedPath> requested = {{c.option, path}};
    const auto replaced = [&](std::string text) {
        if (const auto at = text.find("{fifo}"); at != std::string::npos) {
            text.replace(at, 6, fifo);
        }
        return text;
    };
    if (c.want.empty()) {
        // Caught by hand because the message is checked as well: it must name the option and the
        // quoted path, so that the user can tell which output was refused.
        try {
            sim::cli::output_files(requested, c.boards);
            ADD_FAILURE() << "not refused";
        } catch (const sim::cli::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(c.option) + " \"" + path + "\""),
                      std::string::npos)
                << e.what();
        }
    } else {
        const std::vector<NamedPath> files = sim::cli::output_files(requested, c.boards);
        // The loop indexes both lists, so a difference in length has to end the test first.
        ASSERT_EQ(files.size(), c.want.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].option, c.want[i].first) << i;
            EXPECT_EQ(files[i].path, replaced(c.want[i].second)) << i;
        }
    }
    std::remove(fifo.c_str());
}

const std::vector<std::string> kTwo = {"a", "b"};

// A derived name keeps its directory and takes the board's name before the extension:
// out/spi.jsonl becomes out/spi.a.jsonl. The air log stays one file for all boards. Outputs made
// of lines may share a FIFO or device, as each line stands alone. A capture or waveform opens with
// a header for the whole file, so several boards cannot share one stream; /dev/null still takes a
// capture, because nothing is ever read back from it.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputFiles,
    ::testing::Values(
        FilesCase{"OneBoardAsGiven", "--vcd", "w.vcd", {}, {{"--vcd", "w.vcd"}}},
        FilesCase{"FilePerBoard",
                  "--spi-trace",
                  "out/spi.jsonl",
                  kTwo,
                  {{"--spi-trace [a]", "out/spi.a.jsonl"}, {"--spi-trace [b]", "out/spi.b.jsonl"}}},
        FilesCase{"AirLogOnce", "--air-log", "air.jsonl", kTwo, {{"--air-log", "air.jsonl"}}},
        FilesCase{
            "NullTakesLines", "--spi-trace", "/dev/null", kTwo, {{"--spi-trace", "/dev/null"}}},
        FilesCase{"NullTakesCaptures", "--pcap", "/dev/null", kTwo, {{"--pcap", "/dev/null"}}},
        FilesCase{"FifoTakesLines", "--console-log", "{fifo}", kTwo, {{"--console-log", "{fifo}"}}},
        FilesCase{
            "FullTakesLines", "--spi-trace", "/dev/full", kTwo, {{"--spi-trace", "/dev/full"}}},
        FilesCase{"FifoRefusesCaptures", "--pcap", "{fifo}", kTwo, {}},
        FilesCase{"FullRefusesWaveforms", "--vcd", "/dev/full", kTwo, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
