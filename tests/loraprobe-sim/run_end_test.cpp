// How loraprobe-sim ends: every way a run can end, with real signals sent to a real
// process, and the limits on its inputs. Each case checks the exit status, the summary
// line, that every output is valid JSON Lines up to its last line, and that no process
// the run started is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"

namespace {

using test_support::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') {
        t.pop_back();
    }
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Every line is a whole JSON object (a file cut in the middle of a line fails here).
::testing::AssertionResult valid_json_lines(const std::string& path) {
    const std::string text = slurp(path);
    if (!text.empty() && text.back() != '\n') {
        return ::testing::AssertionFailure() << path << " ends inside a line";
    }
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (!nlohmann::json::accept(line)) {
            return ::testing::AssertionFailure() << path << " line " << n + 1 << ": " << line;
        }
    }
    return ::testing::AssertionSuccess() << n << " lines";
}

// tshark's judgement of a capture: it reads every packet and finds nothing cut short.
// Returns the number of packets, or nullopt (with the reason logged) if it does not.
std::optional<std::size_t> capture_packets(const std::string& path) {
    const auto r =
        test_support::run_command({"tshark", "-r", path, "-T", "fields", "-e", "frame.number"});
    if (r.exit_status != 0 || contains(r.err, "cut short") || contains(r.err, "damaged") ||
        contains(r.err, "corrupt")) {
        ADD_FAILURE() << "tshark on " << path << ": status " << r.exit_status << ": " << r.err;
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

std::size_t line_count(const std::string& path) {
    const std::string text = slurp(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool image_available() {
    return ::access(LORAPROBE_TARGET_ELF, R_OK) == 0;
}

// How the test ends the run.
enum class Ending {
    Itself,                 // time limit or firmware halt
    SignalProcess,          // signal to the simulator only, mid-run
    SignalGroup,            // signal to its whole process group, mid-run
    ReaderGoes,             // stdout is a pipe closed after the first console line
    StdoutClosedAtStart,    // started with descriptor 1 closed
    SignalWhileGdbAwaited,  // signal to the simulator while its core waits for a debugger
    SignalWhileStarting,    // signal to the simulator soon after its start (before any run)
    StopABoardThenSignal,   // SIGSTOP to a board's process, then the signal to the simulator
    KillABoard,             // SIGKILL to a board's process; the run goes on
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    bool group_empty_after = false;  // no process of the run's group is left
};

// Runs the simulator in a process group of its own, stdout on a pipe, stderr in a file.
// `reading_fifo` (Ending::SignalWhileStarting): a FIFO the simulator reads; the signal
// comes once it has opened it and waits in a read for bytes that never come. Without one,
// the signal comes while the simulator waits for a FIFO's writer in open(2).
// The processes `pid` started (a world's board processes, in the order they were started).
std::vector<pid_t> children_of(pid_t pid) {
    std::istringstream in(
        slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child = 0; in >> child;) {
        children.push_back(child);
    }
    return children;
}

Outcome run_sim(const std::vector<std::string>& args, Ending ending, int signal, const TempDir& dir,
                const std::string& reading_fifo = {},
                const std::string& marker = "spi read/write test") {
    Outcome o;
    std::vector<std::string> argv = {LORAPROBE_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& a : argv) {
        c_argv.push_back(a.data());
    }
    c_argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string err_path = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (ending == Ending::StdoutClosedAtStart) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, c_argv[0], &actions, &attr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << LORAPROBE_SIM_PATH;
        return o;
    }
    bool acted = ending == Ending::Itself || ending == Ending::StdoutClosedAtStart;
    int fifo_writer = -1;  // held open so that the simulator's read waits, not ends
    if (ending == Ending::SignalWhileStarting && reading_fifo.empty()) {
        // Where Linux waits in a FIFO's open for the other side.
        const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (slurp(wchan) != "wait_for_partner" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(slurp(wchan), "wait_for_partner");
        ::kill(pid, signal);
        acted = true;
    } else if (ending == Ending::SignalWhileStarting) {
        // A non-blocking open for writing succeeds once a reader has the FIFO open.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((fifo_writer = ::open(reading_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) <
                   0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(fifo_writer, 0) << "the simulator never opened " << reading_fifo;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its read
        ::kill(pid, signal);
        acted = true;
    }
    if (ending == Ending::SignalWhileGdbAwaited) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!contains(slurp(err_path), "target remote") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, signal);
        acted = true;
    }
    // Read the console; at the marker, end the run the way the case says. The default
    // marker is printed after the self-test, pass or fail: the run has SPI frames by then.
    int fd = out[0];
    char buffer[4096];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        o.out.append(buffer, static_cast<std::size_t>(n));
        if (!acted && contains(o.out, marker)) {
            acted = true;
            if (ending == Ending::SignalProcess) {
                ::kill(pid, signal);
            } else if (ending == Ending::SignalGroup) {
                ::kill(-pid, signal);
            } else if (ending == Ending::ReaderGoes) {
                ::close(fd);
                fd = -1;
            } else if (ending == Ending::StopABoardThenSignal || ending == Ending::KillABoard) {
                const std::vector<pid_t> boards = children_of(pid);
                EXPECT_FALSE(boards.empty()) << "no board process to act on";
                if (!boards.empty()) {
                    ::kill(boards.back(), ending == Ending::KillABoard ? SIGKILL : SIGSTOP);
                }
                if (ending == Ending::StopABoardThenSignal) {
                    ::kill(pid, signal);
                }
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fifo_writer >= 0) {
        ::close(fifo_writer);
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // The host runner's child must be gone with its parent (it is reaped before the
    // parent exits; a child re-parented elsewhere would still be in the group).
    o.group_empty_after = ::kill(-pid, 0) != 0 && errno == ESRCH;
    o.err = slurp(err_path);
    return o;
}

struct RunEndCase {
    const char* name;
    std::vector<std::string> args;
    Ending ending;
    int signal;
    int status;
    const char* summary;  // in the last stderr line
    bool with_image;
};

class RunEnd : public ::testing::TestWithParam<RunEndCase> {};

TEST_P(RunEnd, OutputsValidSummaryPrintedNothingLeftBehind) {
    const RunEndCase& c = GetParam();
    if (c.with_image && !image_available()) {
        GTEST_SKIP() << "no target image at " << LORAPROBE_TARGET_ELF << " (build preset stm32)";
    }
    TempDir dir;
    const std::string spi = dir.file("spi.jsonl");
    const std::string air = dir.file("air.jsonl");
    const std::string pcap = dir.file("air.pcapng");
    // Files that already hold something: they must end up with the run's lines.
    spit(spi, "old contents\n");
    spit(air, "old contents\n");
    spit(pcap, "old contents\n");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--spi-trace", spi, "--air-log", air, "--pcap", pcap});
    if (c.with_image) {
        args.insert(args.end(), {"--image", LORAPROBE_TARGET_ELF});
    }
    const Outcome o = run_sim(args, c.ending, c.signal, dir);

    EXPECT_EQ(o.status, c.status) << o.err;
    const std::string summary = last_line(o.err);
    EXPECT_TRUE(contains(summary, "loraprobe-sim: ")) << o.err;
    EXPECT_TRUE(contains(summary, c.summary)) << o.err;
    EXPECT_TRUE(contains(summary, " s virtual; ")) << o.err;
    EXPECT_FALSE(contains(o.err, "crashed")) << o.err;
    EXPECT_TRUE(o.group_empty_after) << "a process of the run outlived it";
    EXPECT_TRUE(valid_json_lines(spi));
    EXPECT_TRUE(valid_json_lines(air));
    if ((c.ending != Ending::Itself || c.status == 0) &&
        c.ending != Ending::SignalWhileGdbAwaited) {
        EXPECT_GT(line_count(spi), 0u) << "the SPI trace holds nothing of the run";
    }
    EXPECT_FALSE(contains(slurp(spi), "old contents"));
    EXPECT_FALSE(contains(slurp(pcap), "old contents"));
    if (test_support::on_path("tshark")) {
        // One packet per transmission the air log announced (no continuous wave here).
        EXPECT_EQ(capture_packets(pcap), count_of(slurp(air), "\"event\":\"tx\""));
    }
    EXPECT_FALSE(contains(slurp(spi), "system start")) << "console text landed in the SPI trace";
    // Nothing is left beside the outputs.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
        EXPECT_FALSE(contains(entry.path().filename().string(), ".partial-")) << entry.path();
    }
}

const std::vector<std::string> kForever = {"--until", "100000h"};
// A board whose console never falls silent (the self-test hint every 2 s), so a reader
// that goes away is noticed by the next line.
const std::vector<std::string> kChattyForever = {"--until", "100000h", "--chip", "absent"};

INSTANTIATE_TEST_SUITE_P(
    Table, RunEnd,
    ::testing::Values(
        RunEndCase{"TimeReached", {"--until", "3s"}, Ending::Itself, 0, 0, "time", false},
        RunEndCase{"FirmwareHalt", {"--crystal-fail"}, Ending::Itself, 0, 2, "halted", false},
        RunEndCase{"SigintToGroup", kForever, Ending::SignalGroup, SIGINT, 130,
                   "interrupted by SIGINT", false},
        RunEndCase{"SigtermToSimulatorOnly", kForever, Ending::SignalProcess, SIGTERM, 143,
                   "interrupted by SIGTERM", false},
        RunEndCase{"SigtermToGroup", kForever, Ending::SignalGroup, SIGTERM, 143,
                   "interrupted by SIGTERM", false},
        RunEndCase{"Sighup", kForever, Ending::SignalProcess, SIGHUP, 129, "interrupted by SIGHUP",
                   false},
        RunEndCase{"ReaderGoesAway", kChattyForever, Ending::ReaderGoes, 0, 141,
                   "stdout closed by its reader", false},
        RunEndCase{"StdoutClosedAtStart",
                   {"--until", "3s"},
                   Ending::StdoutClosedAtStart,
                   0,
                   0,
                   "time",
                   false},
        RunEndCase{"ImageTimeReached", {"--until", "3s"}, Ending::Itself, 0, 0, "time", true},
        RunEndCase{"ImageSigint", kForever, Ending::SignalGroup, SIGINT, 130,
                   "interrupted by SIGINT", true},
        RunEndCase{"ImageSigtermToSimulatorOnly", kForever, Ending::SignalProcess, SIGTERM, 143,
                   "interrupted by SIGTERM", true},
        RunEndCase{"ImageReaderGoesAway", kChattyForever, Ending::ReaderGoes, 0, 141,
                   "stdout closed by its reader", true},
        RunEndCase{"ImageSigintWhileGdbAwaited",
                   {"--until", "100000h", "--gdb", "0"},
                   Ending::SignalWhileGdbAwaited,
                   SIGINT,
                   130,
                   "interrupted by SIGINT",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// Several boards end like one: each board's files are complete and valid up to the end,
// every board's summary line says what ended the run, and no board's process outlives it.
class WorldRunEnd : public ::testing::TestWithParam<RunEndCase> {};

TEST_P(WorldRunEnd, EveryBoardsOutputsValidSummariesNamedNothingLeftBehind) {
    const RunEndCase& c = GetParam();
    if (c.with_image && !image_available()) {
        GTEST_SKIP() << "no target image at " << LORAPROBE_TARGET_ELF << " (build preset stm32)";
    }
    TempDir dir;
    const std::vector<std::string> boards = {"a", "b"};
    for (const std::string& board : boards) {
        spit(dir.file("spi." + board + ".jsonl"), "old contents\n");
    }
    std::vector<std::string> args = c.args;
    const std::string image = c.with_image ? std::string(",image=") + LORAPROBE_TARGET_ELF : "";
    args.insert(args.end(),
                {"--board", "name=a" + image, "--board", "name=b,boot_at=20ms" + image,
                 "--spi-trace", dir.file("spi.jsonl"), "--air-log", dir.file("air.jsonl"), "--pcap",
                 dir.file("air.pcapng"), "--console-log", dir.file("console.txt")});
    const Outcome o = run_sim(args, c.ending, c.signal, dir);

    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(o.group_empty_after) << "a board's process outlived the run";
    EXPECT_FALSE(contains(o.err, "crashed")) << o.err;
    const std::string air = dir.file("air.jsonl");
    EXPECT_TRUE(valid_json_lines(air));
    for (const std::string& board : boards) {
        EXPECT_TRUE(contains(o.err, "loraprobe-sim: [" + board + "] " + c.summary)) << o.err;
        const std::string spi = dir.file("spi." + board + ".jsonl");
        EXPECT_TRUE(valid_json_lines(spi));
        EXPECT_GT(line_count(spi), 0u) << spi;
        EXPECT_FALSE(contains(slurp(spi), "old contents")) << spi;
        EXPECT_TRUE(contains(slurp(dir.file("console." + board + ".txt")), "system start.\r\n"));
        if (test_support::on_path("tshark")) {
            EXPECT_EQ(capture_packets(dir.file("air." + board + ".pcapng")),
                      count_of(slurp(air), "\"event\":\"tx\""));
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
        EXPECT_FALSE(contains(entry.path().filename().string(), ".partial-")) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorldRunEnd,
    ::testing::Values(
        RunEndCase{"TimeReached", {"--until", "2500ms"}, Ending::Itself, 0, 0, "time", false},
        RunEndCase{"SigtermToSimulatorOnly", kForever, Ending::SignalProcess, SIGTERM, 143,
                   "interrupted by SIGTERM", false},
        RunEndCase{"SigintToGroup", kForever, Ending::SignalGroup, SIGINT, 130,
                   "interrupted by SIGINT", false},
        RunEndCase{"ReaderGoesAway", kChattyForever, Ending::ReaderGoes, 0, 141,
                   "stdout closed by its reader", false},
        RunEndCase{"ImageSigtermToSimulatorOnly", kForever, Ending::SignalProcess, SIGTERM, 143,
                   "interrupted by SIGTERM", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A world of host boards whose boards are idle (one step of theirs may last until the end):
// a stop signal still ends it at once, a board process that does not answer is killed
// after a grace period, and one that dies is reported with its own seed and the time it was
// last known to run, while the others go on.
TEST(WorldStop, SignalWhileTheBoardsIdleEndsTheRunAtOnce) {
    TempDir dir;
    const Outcome o = run_sim({"--board", "name=a", "--board", "name=b", "--until", "30h"},
                              Ending::SignalGroup, SIGINT, dir, {}, "tx continuous wave");
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_TRUE(contains(o.err, "loraprobe-sim: [a] interrupted by SIGINT")) << o.err;
    EXPECT_TRUE(contains(o.err, "loraprobe-sim: [b] interrupted by SIGINT")) << o.err;
    EXPECT_TRUE(o.group_empty_after);
}

TEST(WorldStop, AStoppedBoardProcessIsKilledAfterTheGracePeriod) {
    TempDir dir;
    const Outcome o = run_sim({"--board", "name=a", "--board", "name=b", "--until", "30h"},
                              Ending::StopABoardThenSignal, SIGTERM, dir);
    EXPECT_EQ(o.status, 143) << o.err;
    EXPECT_EQ(count_of(o.err,
                       "stopped by SIGTERM; the board did not end within 1000 ms and "
                       "was killed"),
              1u)
        << o.err;
    EXPECT_EQ(count_of(o.err, "] interrupted by SIGTERM"), 1u) << o.err;
    EXPECT_TRUE(o.group_empty_after) << "the stopped board's process outlived the run";
}

TEST(WorldStop, ADeadBoardProcessIsReportedWithItsSeedAndTimeWhileTheOthersRunOn) {
    TempDir dir;
    const Outcome o =
        run_sim({"--board", "name=a,seed=5", "--board", "name=b,seed=7", "--until", "20s"},
                Ending::KillABoard, 0, dir);
    EXPECT_NE(o.status, 0) << o.err;
    const std::regex dead(
        R"(\[(a|b)\] crashed: signal 9 \(Killed\) at ([0-9.]+) s virtual; .*seed (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, dead)) << o.err;
    EXPECT_EQ(m[3].str(), m[1].str() == "a" ? "5" : "7") << "reported with another's seed";
    EXPECT_LT(std::stod(m[2].str()), 20.0) << "reported at the end of the run, not when it died";
    const std::string other = m[1].str() == "a" ? "b" : "a";
    EXPECT_TRUE(contains(o.err, "loraprobe-sim: [" + other + "] time")) << o.err;
    EXPECT_TRUE(o.group_empty_after);
}

// A board that halts is reported halted when it halted, in a world as alone.
TEST(WorldStop, AHaltedBoardIsReportedAtItsHaltTime) {
    TempDir dir;
    // (Short: a halted board's radio still bounds the world's steps as if code could
    // command it, which makes the rest of such a world slow.)
    const Outcome alone = run_sim({"--crystal-fail", "--until", "1s"}, Ending::Itself, 0, dir);
    const Outcome world =
        run_sim({"--board", "name=a", "--board", "name=b", "--crystal-fail", "--until", "1s"},
                Ending::Itself, 0, dir);
    const std::regex halted(R"(halted: .* at ([0-9.]+) s virtual)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(alone.err, m, halted)) << alone.err;
    const std::string at = m[1].str();
    EXPECT_EQ(count_of(world.err, "(Error_Handler) at " + at + " s virtual"), 2u) << world.err;
}

// An output that fills up: the run ends as a host failure naming the output (never as a
// crash, never with status 0), the summary line is kept, and the other output keeps every
// line it got.
struct FullCase {
    const char* name;
    const char* option;
    bool fails_mid_run;  // its first write comes with the first event (the capture's and
                         // the VCD's headers are written before the run starts)
    std::vector<std::string> args = {};  // what else the run is given
    bool per_board = false;              // the message names the board whose write failed first
    bool with_image = false;
};

class FullOutput : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullOutput, EndsTheRunAsAHostFailure) {
    const FullCase& c = GetParam();
    if (c.with_image && !image_available()) {
        GTEST_SKIP() << "no target image at " << LORAPROBE_TARGET_ELF << " (build preset stm32)";
    }
    const std::string option = c.option;
    TempDir dir;
    const std::string spi = dir.file("spi.jsonl");
    std::vector<std::string> args = {"--until", "30s", "--spi-trace", spi, option, "/dev/full"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.with_image) {
        args.insert(args.end(), {"--image", LORAPROBE_TARGET_ELF});
    }
    const Outcome o = run_sim(args, Ending::Itself, 0, dir);
    EXPECT_EQ(o.status, 1) << o.err;
    const auto names = [&](const std::string& option) {
        return contains(o.err, option + ": cannot write \"/dev/full\"");
    };
    EXPECT_TRUE(c.per_board ? names(option + " [a]") || names(option + " [b]") : names(option))
        << o.err;
    EXPECT_TRUE(contains(o.err, "No space left on device")) << o.err;
    EXPECT_FALSE(contains(o.err, "crashed")) << o.err;
    EXPECT_TRUE(contains(last_line(o.err), " s virtual; ")) << o.err;
    EXPECT_TRUE(valid_json_lines(spi));
    if (c.fails_mid_run) {
        EXPECT_GT(line_count(spi), 0u);
    }
    EXPECT_TRUE(o.group_empty_after);
}

const std::vector<std::string> kTwoBoards = {"--board", "name=a", "--board", "name=b"};

INSTANTIATE_TEST_SUITE_P(
    Outputs, FullOutput,
    ::testing::Values(FullCase{"AirLog", "--air-log", true}, FullCase{"Pcap", "--pcap", false},
                      FullCase{"Vcd", "--vcd", false},
                      FullCase{"VcdEmulated", "--vcd", false, {}, false, true},
                      FullCase{"PcapEmulated", "--pcap", false, {}, false, true},
                      // Several boards share the device (nothing is made beside it).
                      FullCase{"ConsoleLogOfBoards", "--console-log", false, kTwoBoards, true},
                      FullCase{"AirLogOfBoards", "--air-log", false, kTwoBoards}),
    [](const auto& info) { return std::string(info.param.name); });

// With several boards a device or FIFO is written as it is, by every board: nothing is
// made beside it, and a FIFO's reader gets every board's lines.
TEST(RunEndIo, BoardsWriteToADeviceOrFifoAsItIs) {
    TempDir dir;
    const std::string fifo = dir.file("spi.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string through_fifo;
    std::thread reader([&] { through_fifo = slurp(fifo); });
    const Outcome o = run_sim({"--board", "name=a", "--board", "name=b,boot_at=20ms", "--until",
                               "1s", "--spi-trace", fifo, "--console-log", "/dev/null", "--pcap",
                               "/dev/null", "--vcd", "/dev/null", "--warnings", "/dev/null"},
                              Ending::Itself, 0, dir);
    reader.join();
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char* board : {"a", "b"}) {
        EXPECT_FALSE(std::filesystem::exists(std::string("/dev/null.") + board));
        EXPECT_FALSE(std::filesystem::exists(dir.file("spi.") + board + ".fifo"));
    }
    // Every line whole, from both boards: each board reads the version register at start.
    std::istringstream lines(through_fifo);
    std::size_t version_reads = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        const auto j = nlohmann::json::parse(line);
        version_reads += j["op"] == "R" && j["addr"] == 0x42 ? 1 : 0;
    }
    EXPECT_GE(version_reads, 2u) << through_fifo.size() << " bytes through the FIFO";
}

// A stop signal while the simulator waits for its scenario (a FIFO nobody writes) ends it
// with the signal's status, as a stop during the run would.
struct StartSignalCase {
    const char* name;
    int signal;
    int status;
    bool writer;  // a writer holds the FIFO open: the signal comes in read(2), else in open(2)
};

class SignalBeforeTheRun : public ::testing::TestWithParam<StartSignalCase> {};

TEST_P(SignalBeforeTheRun, EndsWithTheSignalsStatus) {
    TempDir dir;
    const std::string fifo = dir.file("scenario.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Outcome o = run_sim({"--scenario", fifo}, Ending::SignalWhileStarting, GetParam().signal,
                              dir, GetParam().writer ? fifo : std::string());
    EXPECT_EQ(o.status, GetParam().status) << o.err;
    EXPECT_TRUE(
        contains(o.err, std::string("interrupted by SIG") + sigabbrev_np(GetParam().signal)))
        << o.err;
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, SignalBeforeTheRun,
                         ::testing::Values(StartSignalCase{"SigtermInOpen", SIGTERM, 143, false},
                                           StartSignalCase{"SigtermInRead", SIGTERM, 143, true},
                                           StartSignalCase{"SigintInOpen", SIGINT, 130, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A firmware halt is not hidden behind a failing output that never had to be written.
TEST(RunEndIo, HaltWithAnUnusedFullOutputStaysAHalt) {
    TempDir dir;
    const Outcome o = run_sim({"--crystal-fail", "--air-log", "/dev/full"}, Ending::Itself, 0, dir);
    EXPECT_EQ(o.status, 2) << o.err;
}

// --- Inputs and paths: refused with one clear line (exit 64), nothing overwritten ---

struct LimitCase {
    const char* name;
    std::vector<std::string> args;  // "{dir}" is replaced by the test's directory
    const char* must_mention;
};

class InputLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(InputLimit, RefusedWithOneLineAndNothingTouched) {
    TempDir dir;
    spit(dir.file("keep"), "precious");
    spit(dir.file("s.json"), "{\"until\": \"1s\"}");
    spit(dir.file("fw.elf"), "not really an image");
    // 17 MiB of valid JSON whitespace: refused for its size, not for its contents.
    spit(dir.file("huge.json"), "{\"peers\": [{\"name\": \"p\", \"freq\": 1e9999}]}");
    if (std::string(GetParam().name) == "ScenarioOver16MiB") {
        std::string big(17u << 20, ' ');
        big += "{}";
        spit(dir.file("big.json"), big);
    }
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (const auto at = a.find("{dir}"); at != std::string::npos) {
            a.replace(at, 5, dir.file(""));
        }
        args.push_back(a);
    }
    const Outcome o = run_sim(args, Ending::Itself, 0, dir);
    EXPECT_EQ(o.status, 64) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_TRUE(contains(o.err, GetParam().must_mention)) << o.err;
    EXPECT_EQ(slurp(dir.file("keep")), "precious");
    EXPECT_EQ(slurp(dir.file("s.json")), "{\"until\": \"1s\"}");
    EXPECT_EQ(slurp(dir.file("fw.elf")), "not really an image");
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputLimit,
    ::testing::Values(LimitCase{"ScenarioOver16MiB", {"--scenario", "{dir}big.json"}, "16 MiB"},
                      LimitCase{"ScenarioNumberBeyondADouble",
                                {"--scenario", "{dir}huge.json"},
                                "huge.json: peers[0].freq: "},
                      LimitCase{"ScenarioDevZero", {"--scenario", "/dev/zero"}, "16 MiB"},
                      LimitCase{"EchoDelayBeyondTheClock",
                                {"--peer", "echo=on,echo_delay=18446744073s"},
                                "longer than virtual time can count"},
                      LimitCase{"UntilBeyondTheClock",
                                {"--until", "100001h"},
                                "longer than virtual time can count"},
                      LimitCase{"RepeatedUnit", {"--until", "1h1h"}, "repeats a unit"},
                      LimitCase{"SmallerUnitFirst", {"--until", "30s1h"}, "repeats a unit"},
                      LimitCase{"NonUtf8PeerName", {"--peer", "name=\xff\xfe"}, "not UTF-8"},
                      LimitCase{"NonUtf8PeerNameWithImage",
                                {"--peer", "name=\xff\xfe", "--image", "{dir}fw.elf"},
                                "not UTF-8"},
                      LimitCase{"TwoOutputsOneFile",
                                {"--spi-trace", "{dir}keep", "--air-log", "{dir}keep"},
                                "are the same file"},
                      LimitCase{"OutputsOneFileByAnotherPath",
                                {"--spi-trace", "{dir}keep", "--air-log", "{dir}./keep"},
                                "are the same file"},
                      LimitCase{"OutputOverTheImage",
                                {"--image", "{dir}fw.elf", "--air-log", "{dir}fw.elf"},
                                "same file as the input --image"},
                      LimitCase{"OutputOverTheScenario",
                                {"--scenario", "{dir}s.json", "--spi-trace", "{dir}s.json"},
                                "same file as the input --scenario"},
                      // The console goes to stdout: an output there would overwrite it.
                      LimitCase{"OutputOnStdout",
                                {"--vcd", "/dev/stdout"},
                                "--vcd \"/dev/stdout\" is the same file as stdout"},
                      LimitCase{"OutputOnStdoutByItsDescriptor",
                                {"--air-log", "/proc/self/fd/1"},
                                "is the same file as stdout"}),
    [](const auto& info) { return std::string(info.param.name); });

// An image file is read up to a cap: /dev/zero is refused at once, as an image that cannot
// be read, with the cap in the message.
TEST(InputLimitImage, AnEndlessImageFileIsRefusedAtOnce) {
    TempDir dir;
    const Outcome o = run_sim({"--image", "/dev/zero", "--until", "1s"}, Ending::Itself, 0, dir);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(contains(o.err, "\"/dev/zero\" is larger than 8 MiB; refused")) << o.err;
}

// A hard link is the same file under another name.
TEST(InputLimitLinks, OutputThatIsAHardLinkOfTheImageIsRefused) {
    TempDir dir;
    spit(dir.file("fw.elf"), "image");
    ASSERT_EQ(::link(dir.file("fw.elf").c_str(), dir.file("alias").c_str()), 0);
    const Outcome o = run_sim({"--image", dir.file("fw.elf"), "--spi-trace", dir.file("alias")},
                              Ending::Itself, 0, dir);
    EXPECT_EQ(o.status, 64) << o.err;
    EXPECT_TRUE(contains(o.err, "same file as the input --image")) << o.err;
    EXPECT_EQ(slurp(dir.file("fw.elf")), "image");
}

// --- On a terminal ---

// --pty with no terminal reading: the pseudo-terminal holds a few kilobytes (20 KiB on
// Linux 6) and drops the rest, as a USB-serial adapter's buffer would; the run says at its
// end how many of how many console bytes were dropped. Half an hour of the self-test's
// hint is about 40 KB.
TEST(ProgramOnATerminal, BytesNoTerminalReadAreCounted) {
    TempDir dir;
    const Outcome o =
        run_sim({"--until", "30m", "--chip", "absent", "--pty"}, Ending::Itself, 0, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::regex count("loraprobe-sim: --pty: ([0-9]+) of ([0-9]+) console bytes dropped");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, count)) << o.err;
    EXPECT_GT(std::stoull(m[1]), 0u);
    EXPECT_LT(std::stoull(m[1]), std::stoull(m[2]));
    EXPECT_EQ(std::stoull(m[2]), o.out.size()) << "every console byte is counted once";
    EXPECT_TRUE(contains(last_line(o.err), "time reached")) << o.err;
}

// What a terminal shows after `bytes`: lines of text, with carriage return, line feed and
// "erase to the end of the line" (ESC [ K) applied, as a user sees the screen.
std::vector<std::string> rendered(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            lines.back().resize(std::min(lines.back().size(), column));
            i += 2;
        } else {
            std::string& line = lines.back();
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.resize(column, ' ');
                line += c;
            }
            ++column;
        }
    }
    return lines;
}

// stdout and stderr on one terminal, a console that keeps printing: the progress line
// shows while the run lasts, never lands inside a console line, and is gone at the end.
TEST(ProgramOnATerminal, ProgressLineShowsAndLeavesTheConsoleIntact) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> argv = {LORAPROBE_SIM_PATH, "--until", "100000h", "--chip", "absent"};
    std::vector<char*> c_argv;
    for (std::string& a : argv) {
        c_argv.push_back(a.data());
    }
    c_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);

    std::string screen_bytes;
    bool interrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // EIO once the simulator has closed its side
        }
        screen_bytes.append(buffer, static_cast<std::size_t>(n));
        // Stop once a progress line came after some console text.
        if (!interrupted && (contains(screen_bytes, "x real time") ||
                             std::chrono::steady_clock::now() > deadline)) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_TRUE(contains(screen_bytes, "x real time")) << "no progress line was shown";

    const std::vector<std::string> screen = rendered(screen_bytes);
    std::size_t console_lines = 0;
    for (const std::string& line : screen) {
        EXPECT_FALSE(contains(line, "real time")) << "progress left on screen: " << line;
        EXPECT_FALSE(contains(line, "virtual ") && !contains(line, "s virtual;"))
            << "progress left on screen: " << line;
        console_lines += contains(line, "spi read/write test") ? 1 : 0;
    }
    EXPECT_GT(console_lines, 0u);
    // The summary comes last (after a console line the stop may have cut short).
    std::vector<std::string> text;
    for (const std::string& line : screen) {
        if (!line.empty()) {
            text.push_back(line);
        }
    }
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(contains(text.back(), "loraprobe-sim: interrupted by SIGINT at ")) << text.back();
}

}  // namespace
