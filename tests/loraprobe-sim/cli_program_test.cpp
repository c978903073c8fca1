// The loraprobe-sim program end to end: console on stdout, summary on stderr, exit status,
// trace files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"

namespace {

struct SimRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string shell_quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

#ifdef LORAPROBE_SIM_PATH
SimRun run_sim(const std::vector<std::string>& args) {
    static int counter = 0;
    const std::string base = ::testing::TempDir() + "loraprobe_sim_" + std::to_string(::getpid()) +
                             "_" + std::to_string(counter++);
    std::string cmd = shell_quote(LORAPROBE_SIM_PATH);
    for (const std::string& a : args) {
        cmd += " " + shell_quote(a);
    }
    cmd += " >" + shell_quote(base + ".out") + " 2>" + shell_quote(base + ".err");
    const int raw = std::system(cmd.c_str());
    SimRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}
#define REQUIRE_PROGRAM() (void)0
#else
SimRun run_sim(const std::vector<std::string>&) {
    return {};
}
#define REQUIRE_PROGRAM() GTEST_SKIP() << "loraprobe-sim is not built yet (no host runner)"
#endif

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST(Program, DefaultRunShowsTheWholeScriptWithTheEchoPeer) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("system start.\r\n", 0), 0u) << r.out;
    for (const char* line :
         {"spi read/write test passed\r\n", "lora init finish.\r\n", "lora send :hello\r\n",
          "TxDone\r\n", "lora send :world\r\n", "lora waiting to receive\r\n",
          "[68] [65] [6C] [6C] [6F] \r\n", "[77] [6F] [72] [6C] [64] \r\n", "RxDone,size=12,",
          "lora sleep\r\n", "lora wake up\r\n", "lora tx continuous wave\r\n"}) {
        EXPECT_TRUE(contains(r.out, line)) << "missing " << line << " in\n" << r.out;
    }
    // The echo peer is 80 dB away at 14 dBm: -66 dBm. The packet readings are plausible:
    // RSSI within 2 dB, SNR saturated at no more than +13 dB.
    const std::regex rx_line("RxDone,size=[0-9]+,rssi=(-?[0-9]+),snr=(-?[0-9]+),data=\r");
    int packets = 0;
    for (const std::string& line : lines_of(r.out)) {
        std::smatch m;
        if (std::regex_match(line, m, rx_line)) {
            ++packets;
            EXPECT_NEAR(std::stoi(m[1]), -66, 2) << line;
            EXPECT_LE(std::stoi(m[2]), 13) << line;
            EXPECT_GE(std::stoi(m[2]), 9) << line;
        }
    }
    EXPECT_GE(packets, 3) << r.out;
    const auto err = lines_of(r.err);
    // The firmware raises RegOcp with +20 dBm: half a minute breaks no datasheet rule.
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(
        err.back(), std::regex("loraprobe-sim: .+ at 30\\.000000 s virtual; 0 datasheet-rule "
                               "warnings; seed 1")))
        << err.back();
}

TEST(Program, TheSameSeedGivesTheSameRun) {
    REQUIRE_PROGRAM();
    const std::vector<std::string> args = {"--until", "12s", "--seed", "99"};
    const SimRun a = run_sim(args);
    const SimRun b = run_sim(args);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_TRUE(contains(a.err, "; seed 99")) << a.err;
}

TEST(Program, TraceFilesAreJsonLines) {
    REQUIRE_PROGRAM();
    const std::string spi = ::testing::TempDir() + "loraprobe_cli_spi.jsonl";
    const std::string air = ::testing::TempDir() + "loraprobe_cli_air.jsonl";
    const SimRun r =
        run_sim({"--until", "5s", "--no-default-peer", "--spi-trace", spi, "--air-log", air});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto spi_lines = lines_of(slurp(spi));
    ASSERT_FALSE(spi_lines.empty());
    bool version_read = false;
    for (const std::string& line : spi_lines) {
        const auto j = nlohmann::json::parse(line);
        ASSERT_TRUE(j.contains("t_ns") && j.contains("end_ns") && j.contains("op") &&
                    j.contains("addr") && j.contains("data"))
            << line;
        EXPECT_LE(j["t_ns"].get<std::uint64_t>(), j["end_ns"].get<std::uint64_t>());
        version_read |=
            j["op"] == "R" && j["addr"] == 0x42 && j["data"] == nlohmann::json::array({0x12});
    }
    EXPECT_TRUE(version_read) << "no frame reads the version register";
    bool hello_sent = false;
    for (const std::string& line : lines_of(slurp(air))) {
        const auto j = nlohmann::json::parse(line);
        hello_sent |= j["sender"] == "board" && j["payload"] == "68656c6c6f" &&
                      j["frequency_hz"] == 470000000 && j["sf"] == 9;
    }
    EXPECT_TRUE(hello_sent) << slurp(air);
    std::remove(spi.c_str());
    std::remove(air.c_str());
}

// tshark's reading of a capture: one row of '|'-separated fields per packet.
std::vector<std::vector<std::string>> tshark_rows(const std::string& pcap,
                                                  const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"tshark", "-r",     pcap, "--disable-protocol", "lorawan",
                                     "-T",     "fields", "-E", "separator=|"};
    for (const std::string& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    const auto result = test_support::run_command(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines_of(result.out)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
            row.push_back(line.substr(start, bar - start));
        }
        row.push_back(line.substr(start));
        rows.push_back(row);
    }
    return rows;
}

TEST(Program, CaptureHoldsEveryTransmissionOfTheAirLog) {
    REQUIRE_PROGRAM();
    if (!test_support::on_path("tshark")) {
        GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
    }
    test_support::TempDir dir;
    const std::string air = dir.file("air.jsonl");
    const std::string pcap = dir.file("air.pcapng");
    // Beside the echo peer, one that sends a packet with a failing CRC.
    const SimRun r = run_sim({"--until", "12s", "--air-log", air, "--pcap", pcap, "--peer",
                              "name=noisy,at=3s,payload=bad,crc=bad"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> sent;
    for (const std::string& line : lines_of(slurp(air))) {
        const auto j = nlohmann::json::parse(line);
        if (j["event"] == "tx") {
            sent.push_back(j);
        }
    }
    ASSERT_GE(sent.size(), 2u) << "the board and the peer both send";
    const auto rows =
        tshark_rows(pcap, {"frame.time_epoch", "loratap.channel.frequency", "loratap.channel.sf",
                           "loratap.channel.bandwidth", "loratap.syncword", "loratap.rssi.packet",
                           "frame.comment", "data.data", "frame.interface_name",
                           "frame.packet_flags_direction", "frame.packet_flags_crc_error"});
    ASSERT_EQ(rows.size(), sent.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& tx = sent[i];
        const auto& row = rows[i];
        ASSERT_EQ(row.size(), 11u);
        const std::uint64_t start = tx["start_ns"];
        char when[32];
        std::snprintf(when, sizeof when, "%llu.%09llu",
                      static_cast<unsigned long long>(start / 1'000'000'000),
                      static_cast<unsigned long long>(start % 1'000'000'000));
        EXPECT_EQ(row[0], when) << i;
        EXPECT_EQ(row[1], std::to_string(tx["frequency_hz"].get<std::uint32_t>())) << i;
        EXPECT_EQ(row[2], std::to_string(tx["sf"].get<int>())) << i;
        EXPECT_EQ(std::stoi(row[3]) * 125'000, tx["bandwidth_hz"].get<int>()) << i;
        EXPECT_EQ(std::stoi(row[4], nullptr, 16), tx["sync_word"].get<int>()) << i;
        // At the board's antenna: its own packets outbound at their transmit power (tshark's
        // field is dBm + 139), the peers' inbound at the level the air gives them.
        const bool own = tx["sender"] == "board";
        if (own) {
            EXPECT_EQ(row[5], std::to_string(tx["power_dbm"].get<int>() + 139)) << i;
        } else {
            EXPECT_NE(row[5], "0") << i;
        }
        EXPECT_EQ(row[9], own ? "0x00000002" : "0x00000001") << i;
        EXPECT_TRUE(contains(row[6], "cr=" + tx["coding_rate"].get<std::string>())) << row[6];
        EXPECT_EQ(row[7], tx["payload"].get<std::string>()) << i;
        EXPECT_EQ(row[8], "lora") << i;
        // A packet sent with a failing CRC is marked in the packet flags.
        EXPECT_EQ(row[10], tx["corrupt_crc"].get<bool>() ? "1" : "0") << i;
        bad += tx["corrupt_crc"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(bad, 1u);
}

TEST(Program, CaptureOfAKilledRunIsValidUpToTheKill) {
    REQUIRE_PROGRAM();
    if (!test_support::on_path("tshark")) {
        GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
    }
    for (const int sig : {SIGINT, SIGTERM}) {
        test_support::TempDir dir;
        const std::string pcap = dir.file("air.pcapng");
        test_support::Child sim({LORAPROBE_SIM_PATH, "--until", "10h", "--pcap", pcap});
        ASSERT_TRUE(sim.started());
        // The second packet is announced once the peer has echoed the first: by then both
        // are in the capture.
        const std::string console = sim.read_until("lora send :world", 120'000);
        ASSERT_NE(console.find("lora send :world"), std::string::npos) << console;
        sim.signal(sig);
        sim.wait();
        const auto rows = tshark_rows(pcap, {"frame.number", "data.data"});
        EXPECT_GE(rows.size(), 2u) << "signal " << sig;
    }
}

// The board as a person at a bench sees it: picocom on the pseudo-terminal gets the
// console while the run is paced to the wall clock, the keys typed there go out on
// USART1's RX line, and sigrok-cli's UART decoder reads both lines back from the VCD.
TEST(Program, TerminalAndWaveformsAsWithARealBoard) {
    REQUIRE_PROGRAM();
    for (const char* tool : {"picocom", "sigrok-cli"}) {
        if (!test_support::on_path(tool)) {
            GTEST_SKIP() << tool << " not installed (scripts/setup.sh installs it)";
        }
    }
    test_support::TempDir dir;
    const std::string vcd = dir.file("pins.vcd");
    test_support::Child sim(
        {LORAPROBE_SIM_PATH, "--until", "8s", "--pty", "--realtime=2", "--vcd", vcd});
    ASSERT_TRUE(sim.started());
    const std::string announced = sim.read_until("\n", 10'000);
    const std::string prefix = "loraprobe-sim: USART1 on ";
    const auto at = announced.find(prefix);
    ASSERT_NE(at, std::string::npos) << announced;
    const std::string pty =
        announced.substr(at + prefix.size(), announced.find('\n', at) - at - prefix.size());
    test_support::Child picocom({"picocom", "-q", "-x", "3000", "--nolock", pty});
    ASSERT_TRUE(picocom.started());
    // Typed once the console runs (before, USART1 is not set to its bit rate yet and a
    // character on RX would be drawn, like on the bench, at whatever rate it had).
    const std::string hello = picocom.read_until("lora send :hello", 30'000);
    ASSERT_NE(hello.find("lora send :hello"), std::string::npos) << hello;
    picocom.write_stdin("ok");
    const std::string seen = picocom.read_until("lora send :world", 30'000);
    EXPECT_NE(seen.find("lora send :world"), std::string::npos) << seen;
    EXPECT_EQ(sim.wait(), 0);
    picocom.close_stdin();
    picocom.wait();

    const auto decoded = [&](const std::string& annotation) {
        const auto r = test_support::run_command(
            {"sigrok-cli", "-I", "vcd:compress=1000000", "-i", vcd, "-P",
             "uart:rx=usart1_tx:tx=usart1_rx:baudrate=115200:format=ascii", "-A", annotation});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        std::string text;
        for (const std::string& line : lines_of(r.out)) {
            text += line.substr(line.find(": ") + 2);
        }
        return text;
    };
    EXPECT_EQ(decoded("uart=tx-data"), "ok");
    EXPECT_NE(decoded("uart=rx-data").find("lora send :world"), std::string::npos);
}

// The VCD ends with the run's end time, so a viewer shows the whole run: sigrok-cli counts
// one sample per nanosecond up to it, idle tail included; the same for the emulated image.
class ProgramVcdEnd : public ::testing::TestWithParam<bool> {};

TEST_P(ProgramVcdEnd, LastTimestampIsTheRunsEnd) {
    REQUIRE_PROGRAM();
    if (!test_support::on_path("sigrok-cli")) {
        GTEST_SKIP() << "sigrok-cli not installed (scripts/setup.sh installs it)";
    }
    const bool emulated = GetParam();
#ifdef LORAPROBE_TARGET_ELF
    if (emulated && ::access(LORAPROBE_TARGET_ELF, R_OK) != 0) {
        GTEST_SKIP() << "no target image (build the stm32 preset): " LORAPROBE_TARGET_ELF;
    }
#endif
    test_support::TempDir dir;
    const std::string vcd = dir.file("pins.vcd");
    std::vector<std::string> args = {"--until", "60ms", "--vcd", vcd};
    if (emulated) {
        args.insert(args.end(), {"--image", LORAPROBE_TARGET_ELF});
    }
    const SimRun r = run_sim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(slurp(vcd));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "#60000000");
    const auto show = test_support::run_command({"sigrok-cli", "-I", "vcd", "-i", vcd, "--show"});
    EXPECT_EQ(show.exit_status, 0) << show.err;
    EXPECT_TRUE(contains(show.out, "Logic sample count: 60000000")) << show.out;
}

INSTANTIATE_TEST_SUITE_P(Runners, ProgramVcdEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Emulated" : "Host"; });

// A board's datasheet-rule warnings as they happen, the same ones the summary lists.
TEST(Program, WarningsFileHoldsTheSummarysWarnings) {
    REQUIRE_PROGRAM();
    test_support::TempDir dir;
    const std::string warnings = dir.file("warnings.jsonl");
    const SimRun r = run_sim({"--until", "2m", "--no-default-peer", "--warnings", warnings});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> from_file;
    for (const std::string& line : lines_of(slurp(warnings))) {
        const auto j = nlohmann::json::parse(line);
        from_file.push_back(j["text"].get<std::string>());
    }
    std::vector<std::string> from_summary;
    for (const std::string& line : lines_of(r.err)) {
        const std::string head = "loraprobe-sim: warning at ";
        if (line.starts_with(head)) {
            from_summary.push_back(line.substr(line.find(" s: ") + 4));
        }
    }
    EXPECT_FALSE(from_file.empty()) << "the 2-minute script keeps +20 dBm on above 1 % duty";
    EXPECT_EQ(from_file, from_summary);
}

TEST(Program, ScenarioFileDrivesThePeers) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--scenario", LORAPROBE_SCENARIO_DIR "/crc-error.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "RxError\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "RxDone,size=5,")) << r.out;
}

TEST(Program, AbsentChipPrintsTheHint) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--chip", "absent", "--until", "5s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "spi read/write test failed\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "please check spi connect or your software.\r\n")) << r.out;
}

TEST(Program, CrystalFailureHaltsSilently) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--crystal-fail", "--until", "2s"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(lines_of(r.err).back(), "virtual;")) << r.err;
}

TEST(Program, TimestampsPrefixTheLines) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--timestamps", "--until", "1s", "--no-default-peer"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto pos = r.out.find("system start.");
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_GT(pos, 0u) << "no prefix before the first line";
}

struct BadUsage {
    std::vector<std::string> args;
    const char* must_mention;
};

class ProgramBadUsage : public ::testing::TestWithParam<BadUsage> {};

TEST_P(ProgramBadUsage, OneClearLineAndExit64) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim(GetParam().args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    const auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(contains(err[0], GetParam().must_mention)) << err[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramBadUsage,
    ::testing::Values(
        BadUsage{{"--until", "-1s"}, "--until"}, BadUsage{{"--frobnicate"}, "--frobnicate"},
        BadUsage{{"--peer", "at=1s,payload=" + std::string(256, 'x')}, "255"},
        BadUsage{{"--scenario", "/nonexistent.json"}, "/nonexistent.json"},
        BadUsage{{"--chip", "gone"}, "--chip"}, BadUsage{{"--gdb", "3333"}, "--image"},
        BadUsage{{"--realtime=0"}, "--realtime"}, BadUsage{{"--realtime=fast"}, "--realtime"},
        BadUsage{{"--image", "x.elf", "--gdb", "70000"}, "--gdb"}));

TEST(Program, ImageWithoutEmulatorOrFileFailsClearly) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--image", "/nonexistent/loraprobe.elf", "--until", "1s"});
    EXPECT_NE(r.status, 0);
    const auto err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(contains(err.back(), "not available") ||
                contains(err.back(), "/nonexistent/loraprobe.elf"))
        << r.err;
}

// The console lines of a merged stdout+stderr: everything but the program's own lines.
std::vector<std::string> console_lines(const std::string& merged) {
    std::vector<std::string> console;
    for (const std::string& line : lines_of(merged)) {
        if (!line.starts_with("loraprobe-sim:")) {
            console.push_back(line);
        }
    }
    return console;
}

#ifdef LORAPROBE_TARGET_ELF
TEST(Program, GdbDebugsTheImageAndTheRunEndsAsWithoutIt) {
    REQUIRE_PROGRAM();
    if (!test_support::on_path("gdb-multiarch")) {
        GTEST_SKIP() << "gdb-multiarch not installed (scripts/setup.sh installs it)";
    }
    if (::access(LORAPROBE_TARGET_ELF, R_OK) != 0) {
        GTEST_SKIP() << "no target image (build the stm32 preset): " LORAPROBE_TARGET_ELF;
    }
    const std::vector<std::string> run = {LORAPROBE_SIM_PATH, "--image", LORAPROBE_TARGET_ELF,
                                          "--until", "6s"};
    const SimRun plain = run_sim({run.begin() + 1, run.end()});
    ASSERT_EQ(plain.status, 0) << plain.err;

    std::vector<std::string> debugged = run;
    debugged.insert(debugged.end(), {"--gdb", "0"});
    test_support::Child sim(debugged);
    ASSERT_TRUE(sim.started());
    const std::string announce = "target remote 127.0.0.1:";
    std::string early = sim.read_until(announce, 60'000);
    early = sim.read_until("\n", 10'000);
    const auto at = early.find(announce);
    ASSERT_NE(at, std::string::npos) << early;
    const std::string port =
        early.substr(at + announce.size(), early.find('\n', at) - at - announce.size());
    EXPECT_EQ(console_lines(early), std::vector<std::string>{})
        << "the core waits at the reset vector: nothing has run yet";

    const auto gdb = test_support::run_command({"gdb-multiarch",
                                                "-batch",
                                                "-nx",
                                                "-ex",
                                                "target remote 127.0.0.1:" + port,
                                                "-ex",
                                                "print/x $pc",
                                                "-ex",
                                                "break OnTxDone",
                                                "-ex",
                                                "continue",
                                                "-ex",
                                                "bt",
                                                "-ex",
                                                "print/d $xpsr & 0x1ff",
                                                "-ex",
                                                "print SystemCoreClock",
                                                "-ex",
                                                "step",
                                                "-ex",
                                                "detach",
                                                LORAPROBE_TARGET_ELF});
    EXPECT_EQ(gdb.exit_status, 0) << gdb.err;
    const std::string& out = gdb.out;
    // Halted at the reset vector: the PC is where vector 1 points.
    EXPECT_TRUE(contains(out, "<Reset_Handler()>") || contains(out, "Reset_Handler ()")) << out;
    EXPECT_TRUE(contains(out, "Breakpoint 1, OnTxDone ()")) << out;
    // Reached from an interrupt: gdb unwinds through the exception frame the core stacked
    // (the EXTI handler's chain ends in tail calls, so the frame below OnTxDone is the
    // exception itself), and the active exception is EXTI line 0's (IRQ 6, exception 22),
    // where DIO0 is wired.
    const auto bt = out.find("#0  OnTxDone ()");
    ASSERT_NE(bt, std::string::npos) << out;
    const auto handler = out.find("<signal handler called>", bt);
    EXPECT_NE(handler, std::string::npos) << out;
    EXPECT_NE(out.find("main ()", handler), std::string::npos) << "thread frames below it:\n"
                                                               << out;
    EXPECT_TRUE(contains(out, "= 22\n")) << out;
    EXPECT_TRUE(contains(out, "= 48000000\n")) << out;
    EXPECT_TRUE(contains(out, "ListenAgain ()")) << "step enters the next call:\n" << out;
    EXPECT_TRUE(contains(out, "detached")) << out;

    const std::string merged = sim.read_until("time reached at", 120'000);
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_TRUE(contains(merged, "loraprobe-sim: gdb detached")) << merged;
    EXPECT_EQ(console_lines(merged), lines_of(plain.out));
}
#endif

#if defined(LORAPROBE_TARGET_ELF) && defined(LORAPROBE_SIM_PATH)
// The FSK link test image, built beside the firmware image.
std::string fsk_image() {
    const std::string elf = LORAPROBE_TARGET_ELF;
    return elf.substr(0, elf.find_last_of('/') + 1) + "loraprobe-fsk.elf";
}

bool have_image(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

// Everything a run hands back that the user reads.
struct RunOutputs {
    int status = -1;
    std::string console, err, spi, air;
};

RunOutputs run_with_traces(std::vector<std::string> args) {
    static int counter = 0;
    const std::string base = ::testing::TempDir() + "loraprobe_traces_" +
                             std::to_string(::getpid()) + "_" + std::to_string(counter++);
    args.insert(args.end(), {"--spi-trace", base + ".spi", "--air-log", base + ".air"});
    const SimRun r = run_sim(args);
    RunOutputs o{r.status, r.out, r.err, slurp(base + ".spi"), slurp(base + ".air")};
    std::remove((base + ".spi").c_str());
    std::remove((base + ".air").c_str());
    return o;
}

// The emulated core stopped and resumed every k instructions (or at random) must give the
// run it gives uncut, byte for byte: console, SPI trace, air log, exit status, summary
// (its end time and the instructions emulated).
struct PauseRun {
    const char* name;
    bool fsk;
    const char* schedule;
};

class PausedEmulator : public ::testing::TestWithParam<PauseRun> {};

TEST_P(PausedEmulator, GivesTheUncutRunByteForByte) {
    REQUIRE_PROGRAM();
    const PauseRun& c = GetParam();
    const std::string image = c.fsk ? fsk_image() : std::string(LORAPROBE_TARGET_ELF);
    if (!have_image(image)) {
        GTEST_SKIP() << "no target image (build the stm32 preset): " << image;
    }
    const std::vector<std::string> args = {"--image", image, "--until", "3s"};
    static std::map<std::string, RunOutputs> uncut;
    if (!uncut.contains(image)) {
        uncut[image] = run_with_traces(args);
    }
    const RunOutputs& plain = uncut[image];
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_FALSE(plain.spi.empty());
    std::vector<std::string> cut_args = args;
    cut_args.insert(cut_args.end(), {"--emu-pause-every", c.schedule});
    const RunOutputs cut = run_with_traces(cut_args);
    EXPECT_EQ(cut.status, plain.status) << c.name << ": " << cut.err;
    EXPECT_EQ(cut.console, plain.console) << c.name;
    // The summary with its end time and cycles. Not the instructions emulated: they also
    // depend on where the wall-clock-paced watch slices end (each bounds the tick skipping),
    // and a cut run is slower; the core's own tests hold the count with and without pauses.
    const std::regex emulated(", [0-9]+ M instructions emulated");
    EXPECT_EQ(std::regex_replace(cut.err, emulated, ""),
              std::regex_replace(plain.err, emulated, ""))
        << c.name;
    EXPECT_TRUE(cut.spi == plain.spi) << c.name << ": the SPI traces differ";
    EXPECT_TRUE(cut.air == plain.air) << c.name << ": the air logs differ";
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, PausedEmulator,
    ::testing::Values(
        PauseRun{"LoRa_every_instruction", false, "1"}, PauseRun{"LoRa_every_2", false, "2"},
        PauseRun{"LoRa_every_3", false, "3"}, PauseRun{"LoRa_every_7", false, "7"},
        PauseRun{"LoRa_every_10000", false, "10000"}, PauseRun{"LoRa_random", false, "40:7"},
        PauseRun{"FSK_every_instruction", true, "1"}, PauseRun{"FSK_every_2", true, "2"},
        PauseRun{"FSK_every_3", true, "3"}, PauseRun{"FSK_every_7", true, "7"},
        PauseRun{"FSK_every_10000", true, "10000"}, PauseRun{"FSK_random", true, "40:7"}),
    [](const auto& info) { return std::string(info.param.name); });

// The simulator run under gdb-multiarch driving `commands` after it attached; the run goes
// on to its end under gdb (the commands' last continue) or after gdb detached.
struct GdbRun {
    int status = -1;
    std::vector<std::string> console;
    std::string gdb;
};

GdbRun run_under_gdb(const std::string& image, const std::vector<std::string>& args,
                     const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {LORAPROBE_SIM_PATH, "--image", image};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--gdb", "0"});
    test_support::Child sim(argv);
    GdbRun r;
    if (!sim.started()) {
        return r;
    }
    const std::string announce = "target remote 127.0.0.1:";
    sim.read_until(announce, 60'000);
    const std::string early = sim.read_until("\n", 10'000);
    const auto at = early.find(announce);
    if (at == std::string::npos) {
        return r;
    }
    const std::string port =
        early.substr(at + announce.size(), early.find('\n', at) - at - announce.size());
    std::vector<std::string> gdb = {"gdb-multiarch", "-batch", "-nx", "-ex",
                                    "target remote 127.0.0.1:" + port};
    for (const std::string& command : commands) {
        gdb.insert(gdb.end(), {"-ex", command});
    }
    gdb.push_back(image);
    const auto result = test_support::run_command(gdb);
    r.gdb = result.out + result.err;
    r.console = console_lines(sim.read_until("time reached at", 600'000));
    r.status = sim.wait();
    return r;
}

// The sessions that once changed what the firmware did: each pause of the debugger (its
// slices, break points, the single steps of a software watch point) resumed the core
// without the IT state, so both arms of an IT block ran.
struct GdbSession {
    const char* name;
    bool fsk;
    const char* until;
    std::vector<std::string> commands;
    const char* gdb_says;  // the session went as planned
};

class DebuggedImage : public ::testing::TestWithParam<GdbSession> {};

TEST_P(DebuggedImage, PrintsWhatItPrintsWithoutTheDebugger) {
    REQUIRE_PROGRAM();
    const GdbSession& c = GetParam();
    if (!test_support::on_path("gdb-multiarch")) {
        GTEST_SKIP() << "gdb-multiarch not installed (scripts/setup.sh installs it)";
    }
    const std::string image = c.fsk ? fsk_image() : std::string(LORAPROBE_TARGET_ELF);
    if (!have_image(image)) {
        GTEST_SKIP() << "no target image (build the stm32 preset): " << image;
    }
    const SimRun plain = run_sim({"--image", image, "--until", c.until});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const GdbRun debugged = run_under_gdb(image, {"--until", c.until}, c.commands);
    EXPECT_EQ(debugged.status, 0) << debugged.gdb;
    EXPECT_TRUE(contains(debugged.gdb, c.gdb_says)) << debugged.gdb;
    EXPECT_TRUE(contains(debugged.gdb, "exited normally")) << debugged.gdb;
    EXPECT_EQ(debugged.console, lines_of(plain.out)) << c.name << "\n" << debugged.gdb;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, DebuggedImage,
    ::testing::Values(GdbSession{"TbreakAtTxDoneThenContinueTwice",
                                 false,
                                 "8s",
                                 {"tbreak OnTxDone", "continue", "continue"},
                                 "Temporary breakpoint 1, OnTxDone ()"},
                      GdbSession{"FskImageContinue", true, "8s", {"continue"}, "Remote target"},
                      // Each time the transmit interrupt comes, a software watch point on the
                      // queue's tail steps through it (its ITE EQ) to the store.
                      GdbSession{
                          "SoftwareWatchpointThroughTheConsoleInterrupt",
                          false,
                          "3s",
                          {"set can-use-hw-watchpoints 0", "break USART1_IRQHandler", "continue",
                           "watch '(anonymous namespace)::console'.tail", "continue", "delete 2",
                           "continue", "watch '(anonymous namespace)::console'.tail", "continue",
                           "delete 3", "continue", "watch '(anonymous namespace)::console'.tail",
                           "continue", "delete", "continue"},
                          "New value = 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// gdb learns the part's memory from the target: flash read-only (so a break point there is
// a hardware one, Z1), SRAM, peripherals and the private peripheral bus; and it shows the
// special registers by name.
TEST(Program, GdbGetsTheMemoryMapAndTheSpecialRegisters) {
    REQUIRE_PROGRAM();
    if (!test_support::on_path("gdb-multiarch")) {
        GTEST_SKIP() << "gdb-multiarch not installed (scripts/setup.sh installs it)";
    }
    if (!have_image(LORAPROBE_TARGET_ELF)) {
        GTEST_SKIP() << "no target image (build the stm32 preset): " LORAPROBE_TARGET_ELF;
    }
    const GdbRun r = run_under_gdb(
        LORAPROBE_TARGET_ELF, {"--until", "1s"},
        {"info mem", "break main", "set debug remote 1", "continue", "set debug remote 0",
         "info registers primask basepri faultmask control msp psp", "delete", "continue"});
    EXPECT_EQ(r.status, 0) << r.gdb;
    EXPECT_TRUE(contains(r.gdb, "Using memory regions provided by the target.")) << r.gdb;
    for (const char* region :
         {"0x00000000 0x00080000 ro", "0x08000000 0x08080000 ro", "0x20000000 0x40000000 rw",
          "0x40000000 0x60000000 rw", "0xe0000000 0xe0100000 rw"}) {
        EXPECT_TRUE(contains(r.gdb, region)) << region << "\n" << r.gdb;
    }
    EXPECT_TRUE(contains(r.gdb, "$Z1,")) << "a hardware break point in flash\n" << r.gdb;
    EXPECT_FALSE(contains(r.gdb, "$Z0,")) << r.gdb;
    EXPECT_TRUE(contains(r.gdb, "Breakpoint 1, main")) << r.gdb;
    for (const char* reg : {"primask", "basepri", "faultmask", "control", "msp", "psp"}) {
        EXPECT_TRUE(std::regex_search(r.gdb, std::regex(std::string("\n") + reg + " +0x")))
            << reg << "\n"
            << r.gdb;
    }
    EXPECT_TRUE(contains(r.gdb, "exited normally")) << r.gdb;
}
#endif

TEST(Program, HelpExitsZero) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "--scenario FILE")) << r.out;
}

}  // namespace

namespace {

// Two host-build boards on one air, the second powered up 1 s later: the combined console
// prefixes each line with its board's name after the timestamp, b hears a's "hello", and
// each board's SPI trace goes to a file of its own.
TEST(Program, TwoBoardsShareTheAirWithNamedConsoleLinesAndFiles) {
    REQUIRE_PROGRAM();
    const std::string spi =
        ::testing::TempDir() + "two_boards_" + std::to_string(::getpid()) + ".jsonl";
    const SimRun r =
        run_sim({"--board", "name=a", "--board", "name=b,boot_at=1s", "--no-default-peer",
                 "--until", "2500ms", "--timestamps", "--spi-trace", spi});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "] [a] system start.\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "[   1.00")) << "b starts 1 s later: " << r.out;
    EXPECT_TRUE(contains(r.out, "] [a] lora send :hello\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "] [b] RxDone,size=5,")) << r.out;
    EXPECT_TRUE(contains(r.out, "] [b] [68] [65] [6C] [6C] [6F] \r\n")) << r.out;
    for (const std::string& line : lines_of(r.out)) {
        EXPECT_TRUE(contains(line, "] [a] ") || contains(line, "] [b] ")) << line;
    }
    EXPECT_TRUE(contains(r.err, "loraprobe-sim: [a] time reached")) << r.err;
    EXPECT_TRUE(contains(r.err, "loraprobe-sim: [b] time reached")) << r.err;
    const std::string dot = spi.substr(0, spi.size() - 6);
    for (const char* board : {"a", "b"}) {
        const std::string path = dot + "." + board + ".jsonl";
        EXPECT_FALSE(slurp(path).empty()) << path;
        std::remove(path.c_str());
    }
}

// a and b send 100 ms apart and their packets overlap; c, listening, is locked on a's
// packet when b's starts: a's payload is destroyed (RxError), b's is lost. Each board's
// capture, read by tshark, holds both packets at their true start times, heard at that
// board's antenna (its own one not at all), and the same run again gives the same bytes.
TEST(Program, BoardsSendingTogetherCollideInTheConsolesAndTheCaptures) {
    REQUIRE_PROGRAM();
    if (!test_support::on_path("tshark")) {
        GTEST_SKIP() << "tshark not installed (scripts/setup.sh installs it)";
    }
    test_support::TempDir dir;
    const auto run = [&] {
        return run_sim({"--board", "name=a", "--board", "name=b,boot_at=100ms", "--board",
                        "name=c,boot_at=500ms", "--no-default-peer", "--until", "2400ms", "--pcap",
                        dir.file("air.pcapng"), "--air-log", dir.file("air.jsonl"), "--spi-trace",
                        dir.file("spi.jsonl")});
    };
    const SimRun r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto count = [&r](const std::string& what) {
        std::size_t n = 0;
        for (auto at = r.out.find(what); at != std::string::npos; at = r.out.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("[a] TxDone"), 1u) << r.out;
    EXPECT_EQ(count("[b] TxDone"), 1u) << r.out;
    EXPECT_EQ(count("[c] RxError"), 1u) << r.out;
    EXPECT_EQ(count("RxDone"), 0u) << r.out;

    std::vector<nlohmann::json> sent;
    for (const std::string& line : lines_of(slurp(dir.file("air.jsonl")))) {
        if (const auto j = nlohmann::json::parse(line); j["event"] == "tx") {
            sent.push_back(j);
        }
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["sender"], "a");
    EXPECT_EQ(sent[1]["sender"], "b");
    EXPECT_LT(sent[1]["start_ns"].get<std::uint64_t>(), sent[0]["end_ns"].get<std::uint64_t>());
    for (const std::string board : {"a", "b", "c"}) {
        const auto rows = tshark_rows(dir.file("air." + board + ".pcapng"),
                                      {"frame.time_epoch", "loratap.rssi.packet", "data.data"});
        ASSERT_EQ(rows.size(), 2u) << board;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::uint64_t start = sent[i]["start_ns"];
            char when[32];
            std::snprintf(when, sizeof when, "%llu.%09llu",
                          static_cast<unsigned long long>(start / 1'000'000'000),
                          static_cast<unsigned long long>(start % 1'000'000'000));
            EXPECT_EQ(rows[i][0], when) << board;
            // Its own packet at its transmit power, the other's at the air's level.
            EXPECT_EQ(rows[i][1] == std::to_string(sent[i]["power_dbm"].get<int>() + 139),
                      sent[i]["sender"] == board)
                << board << " " << i << " " << rows[i][1];
            EXPECT_EQ(rows[i][2], sent[i]["payload"].get<std::string>()) << board;
        }
    }
    const std::string spi_c = slurp(dir.file("spi.c.jsonl"));
    const SimRun again = run();
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(slurp(dir.file("spi.c.jsonl")), spi_c);
}

}  // namespace
