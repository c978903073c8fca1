// The loraprobe-sim program end to end: console on stdout, summary on stderr, exit status,
// trace files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the simulator binary as a child process and checks what a user would see: exit status,
// stdout, stderr and the trace files it writes. Each test hands an argument list to run_sim, which
// quotes it for the shell, redirects both streams to temporary files and returns their contents in
// a SimRun. The tests then search that text or split it with lines_of. Without LORAPROBE_SIM_PATH,
// run_sim is a stub and REQUIRE_PROGRAM skips the test, so the macro has to come first in a test
// body.
struct SimRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps "\r\n" as written, which the console checks compare exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes one argument literal for a POSIX shell. Only a single quote needs care: it closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

#ifdef LORAPROBE_SIM_PATH
// std::system blocks until the program ends, so both output files are complete when they are read.
SimRun run_sim(const std::vector<std::string>& args) {
    static int counter = 0;
    // The process id keeps test processes running in parallel apart, and the counter keeps calls
    // within one process apart.
    const std::string base = ::testing::TempDir() + "loraprobe_sim_" + std::to_string(::getpid()) +
                             "_" + std::to_string(counter++);
    std::string cmd = shell_quote(LORAPROBE_SIM_PATH);
    for (const std::string& a : args) {
        cmd += " " + shell_quote(a);
    }
    cmd += " >" + shell_quote(base + ".out") + " 2>" + shell_quote(base + ".err");
    const int raw = std::system(cmd.c_str());
    SimRun r;
    // std::system returns a wait status, not an exit code, so the code must be extracted. A child
    // that did not exit normally gives -1, which no test accepts as its expected status.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}
// Does nothing, but still takes the semicolon written after it in each test.
#define REQUIRE_PROGRAM() (void)0
#else
SimRun run_sim(const std::vector<std::string>&) {
    return {};
}
// GTEST_SKIP returns from the enclosing function, so this has to be a macro expanded in the test
// body; inside a helper function it would leave only the helper.
#define REQUIRE_PROGRAM() GTEST_SKIP() << "loraprobe-sim is not built yet (no host runner)"
#endif

// Splits at "\n" and keeps any "\r". A final newline adds no empty entry: "a\nb\n" gives two lines
// and empty text gives none.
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
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("system start.\r\n", 0), 0u) << r.out;
    // Checks presence only, not order. The bracketed bytes are ASCII in hex: 68 65 6C 6C 6F is
    // "hello", 77 6F 72 6C 64 is "world".
    for (const char* line :
         {"spi read/write test passed\r\n", "lora init finish.\r\n", "lora send :hello\r\n",
          "TxDone\r\n", "lora send :world\r\n", "lora waiting to receive\r\n",
          "[68] [65] [6C] [6C] [6F] \r\n", "[77] [6F] [72] [6C] [64] \r\n", "RxDone,size=12,",
          "lora sleep\r\n", "lora wake up\r\n", "lora tx continuous wave\r\n"}) {
        EXPECT_TRUE(contains(r.out, line)) << "missing " << line << " in\n" << r.out;
    }
    const auto err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    // regex_match has to cover the whole line, so any warning count other than 0 fails.
    EXPECT_TRUE(std::regex_match(
        err.back(), std::regex("loraprobe-sim: .+ at 30\\.000000 s virtual; 0 datasheet-rule "
                               "warnings")))
        << err.back();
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
        // One matching frame anywhere is enough, and its data must be exactly one byte.
        version_read |=
            j["op"] == "R" && j["addr"] == 0x42 && j["data"] == nlohmann::json::array({0x12});
    }
    EXPECT_TRUE(version_read) << "no frame reads the version register";
    bool hello_sent = false;
    for (const std::string& line : lines_of(slurp(air))) {
        const auto j = nlohmann::json::parse(line);
        // All four conditions must hold on the same line; the payload is "hello" as hex digits.
        hello_sent |= j["sender"] == "board" && j["payload"] == "68656c6c6f" &&
                      j["frequency_hz"] == 470000000 && j["sf"] == 9;
    }
    EXPECT_TRUE(hello_sent) << slurp(air);
    std::remove(spi.c_str());
    std::remove(air.c_str());
}

TEST(Program, ScenarioFileDrivesThePeers) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--scenario", LORAPROBE_SCENARIO_DIR "/crc-error.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "RxError\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "RxDone,size=5,")) << r.out;
}

// A missing chip is reported on the console, while the exit status stays 0.
TEST(Program, AbsentChipPrintsTheHint) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--chip", "absent", "--until", "5s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "spi read/write test failed\r\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "please check spi connect or your software.\r\n")) << r.out;
}

// Unlike the absent chip, this gives status 2 and an empty console; only the summary on stderr
// tells what happened.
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
    // Only requires that something precedes the text; the format of the timestamp is left open.
    EXPECT_GT(pos, 0u) << "no prefix before the first line";
}

struct BadUsage {
    std::vector<std::string> args;
    const char* must_mention;
};

class ProgramBadUsage : public ::testing::TestWithParam<BadUsage> {};

// 64 is the conventional sysexits code for a usage error. Empty stdout shows that the arguments
// are rejected before the console prints anything.
TEST_P(ProgramBadUsage, OneClearLineAndExit64) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim(GetParam().args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    const auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(contains(err[0], GetParam().must_mention)) << err[0];
}

// The payload of 256 characters is one over the limit of 255 that the message must name.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgramBadUsage,
    ::testing::Values(BadUsage{{"--until", "-1s"}, "--until"},
                      BadUsage{{"--frobnicate"}, "--frobnicate"},
                      BadUsage{{"--peer", "at=1s,payload=" + std::string(256, 'x')}, "255"},
                      BadUsage{{"--scenario", "/nonexistent.json"}, "/nonexistent.json"},
                      BadUsage{{"--chip", "gone"}, "--chip"}));

// Either message will do, so the test holds whether or not the program can run images.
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

TEST(Program, HelpExitsZero) {
    REQUIRE_PROGRAM();
    const SimRun r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "--scenario FILE")) << r.out;
}

}  // namespace
