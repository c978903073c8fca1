// Several boards on one air: the real image on emulated boards sharing a world, each with
// its own console; packets between them, collisions, and runs that repeat byte for byte.
#include "sim/world/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runners/emu/emulator.h"
#include "runners/host/host_world.h"
#include "support/link.h"

namespace {

using sim::kNsPerMs;
using sim::kNsPerS;
using sim::Nanos;
using sim::RunResult;
using sim::WorldBoardConfig;

// The dump line that follows "RxDone,size=5,...,data=".
constexpr char kHello[] = "data=\r\n[68] [65] [6C] [6C] [6F] \r\n";
constexpr char kWorld[] = "data=\r\n[77] [6F] [72] [6C] [64] \r\n";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Virtual time at which `what` was complete on a board's console.
Nanos time_of(const RunResult& r, const std::string& what) {
    const auto at = r.console.find(what);
    return at == std::string::npos ? 0 : r.console_times[at + what.size() - 1];
}

// Where two long texts part, with a little of each around it.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    const std::size_t from = at > 80 ? at - 80 : 0;
    return "at " + std::to_string(at) + ":\n  " + a.substr(from, 160) + "\n  " +
           b.substr(from, 160);
}

enum class Build { Emulated, Host };

struct Placed {
    std::string name;
    Nanos power_on = 0;
    Build build = Build::Emulated;
};

struct WorldRun {
    std::vector<sim::PeerConfig> peers;
    bool skip_idle_ticks = true;
    std::uint64_t* steps = nullptr;  // the world's steps, when given
};

// Boards of the firmware (the image emulated here, or the host build in a process of its
// own) on one world (without peers unless given), run to `until`.
std::vector<RunResult> run_world(const std::vector<Placed>& boards, Nanos until,
                                 const WorldRun& how = {}) {
    sim::World world(1, how.peers);
    std::vector<std::unique_ptr<emu::EmulatedBoard>> emulated(boards.size());
    std::vector<std::unique_ptr<sim::HostBoard>> hosted(boards.size());
    std::vector<sim::BoardRunner*> runners;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        WorldBoardConfig c;
        c.name = boards[i].name;
        c.power_on = boards[i].power_on;
        c.config.seed = i + 1;
        c.config.until = until;
        c.config.skip_idle_ticks = how.skip_idle_ticks;
        if (boards[i].build == Build::Host) {
            hosted[i] = std::make_unique<sim::HostBoard>(world, c);
            runners.push_back(hosted[i]->runner());
        } else {
            emulated[i] = std::make_unique<emu::EmulatedBoard>(
                world.add_board(c), LORAPROBE_TARGET_ELF, how.skip_idle_ticks);
            runners.push_back(emulated[i].get());
        }
    }
    world.run(until, runners);
    if (how.steps != nullptr) {
        *how.steps = world.steps();
    }
    std::vector<RunResult> results;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        results.push_back(hosted[i] ? hosted[i]->finish(world, until)
                                    : emulated[i]->result(world, i, until));
    }
    return results;
}

// Each of two boards, the second powered up 1 s after the first, hears the other's "hello"
// and "world" and sends its own.
void expect_hello_world_exchange(const std::vector<RunResult>& r) {
    ASSERT_EQ(r.size(), 2u);
    for (const RunResult& board : r) {
        EXPECT_EQ(board.end, RunResult::End::TimeReached) << board.reason;
        EXPECT_EQ(count(board.console, "TxDone"), 2u) << board.console;
        EXPECT_EQ(count(board.console, "RxDone,size=5,"), 2u) << board.console;
        EXPECT_NE(board.console.find(kHello), std::string::npos) << board.console;
        EXPECT_NE(board.console.find(kWorld), std::string::npos) << board.console;
    }
    // Each hears the other's packet when the other's send ends: b's console runs 1 s behind
    // (the host build and the emulator count the code's own time differently: within 2 ms).
    const Nanos a_start = time_of(r[0], "system start.");
    const Nanos b_start = time_of(r[1], "system start.");
    EXPECT_GT(b_start + 2 * kNsPerMs, a_start + 1 * kNsPerS);
    EXPECT_LT(b_start, a_start + 1 * kNsPerS + 2 * kNsPerMs);
    const Nanos a_heard = time_of(r[0], kHello);
    const Nanos b_heard = time_of(r[1], kHello);
    EXPECT_GT(a_heard, 3 * kNsPerS);  // b's hello, sent at 3.03 s
    EXPECT_LT(a_heard, 3300 * kNsPerMs);
    EXPECT_GT(b_heard, 2 * kNsPerS);  // a's hello, sent at 2.03 s
    EXPECT_LT(b_heard, 2300 * kNsPerMs);
    // One air: four packets, each from one of the two radios.
    ASSERT_EQ(r[0].air_log.size(), 4u);
    EXPECT_EQ(r[0].air_log.size(), r[1].air_log.size());
}

class EmulatedWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(LORAPROBE_TARGET_ELF)) {
            GTEST_SKIP() << "the target image " << LORAPROBE_TARGET_ELF
                         << " is not built (cmake --build --preset stm32)";
        }
    }
};

TEST_F(EmulatedWorld, TwoBoardsOneSecondApartHearEachOthersHelloAndWorld) {
    expect_hello_world_exchange(run_world({{"a", 0}, {"b", 1 * kNsPerS}}, 6 * kNsPerS));
}

// a and b send 100 ms apart, their packets overlap on the air; c, listening, is locked on
// a's packet when b's starts after a's header: a's payload is destroyed (CRC error), b's is
// lost to the lock. a and b are transmitting and hear nothing of each other.
TEST_F(EmulatedWorld, OverlappingPacketsCollideAtTheListener) {
    const auto r =
        run_world({{"a", 0}, {"b", 100 * kNsPerMs}, {"c", 500 * kNsPerMs}}, 2400 * kNsPerMs);
    ASSERT_EQ(r.size(), 3u);
    ASSERT_GE(r[0].air_log.size(), 2u);
    const auto& first = r[0].air_log[0];
    const auto& second = r[0].air_log[1];
    EXPECT_LT(second.start, first.end) << "the two packets overlap";
    for (int board : {0, 1}) {
        EXPECT_EQ(count(r[board].console, "TxDone"), 1u) << r[board].console;
        EXPECT_EQ(count(r[board].console, "RxDone"), 0u) << r[board].console;
    }
    EXPECT_EQ(count(r[2].console, "RxError"), 1u) << r[2].console;
    EXPECT_EQ(count(r[2].console, "RxDone"), 0u) << r[2].console;
}

// The same world run twice gives the same results, byte for byte.
void expect_same_twice(const std::vector<Placed>& boards) {
    const auto first = run_world(boards, 5 * kNsPerS);
    const auto second = run_world(boards, 5 * kNsPerS);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(sim::to_json(first[i]), sim::to_json(second[i])) << "board " << i;
    }
}

TEST_F(EmulatedWorld, SameWorldTwiceGivesTheSameConsolesAndTraces) {
    expect_same_twice({{"a", 0}, {"b", 1 * kNsPerS}});
}

// The host build, one process per board, stepped by the world like the emulated boards.
TEST(HostWorld, TwoHostBoardsOneSecondApartHearEachOthersHelloAndWorld) {
    expect_hello_world_exchange(
        run_world({{"a", 0, Build::Host}, {"b", 1 * kNsPerS, Build::Host}}, 6 * kNsPerS));
}

TEST(HostWorld, SameWorldTwiceGivesTheSameConsolesAndTraces) {
    expect_same_twice({{"a", 0, Build::Host}, {"b", 1 * kNsPerS, Build::Host}});
}

// Code that sleeps until its next timer cannot command its radio before then, so the
// world's steps stretch to the code's waits instead of a listening radio's 65 us (the host
// seam knows the wait; the emulator finds it out). Both boards hear a peer's two packets
// and b hears a's "hello" (a board's packet: a's bound must hold); the result is the one of
// the world that steps every board at its radio's pace (idle skipping off: no wait known).
void expect_stretched_steps_to_change_nothing(Build build) {
    sim::PeerConfig peer = test_support::link_peer();
    peer.sends = {{700 * kNsPerMs, {'p', 'i', 'n', 'g'}, false},
                  {900 * kNsPerMs, {'p', 'o', 'n', 'g'}, false}};
    const std::vector<Placed> boards = {{"a", 0, build}, {"b", 500 * kNsPerMs, build}};
    const Nanos until = 2300 * kNsPerMs;
    std::uint64_t long_steps = 0;
    std::uint64_t short_steps = 0;
    const auto stretched = run_world(boards, until, {{peer}, true, &long_steps});
    const auto stepped = run_world(boards, until, {{peer}, false, &short_steps});
    ASSERT_EQ(stretched.size(), 2u);
    ASSERT_EQ(stepped.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(count(stretched[i].console, "RxDone,size=4,"), 2u) << stretched[i].console;
        const std::string a = sim::to_json(stretched[i]);
        const std::string b = sim::to_json(stepped[i]);
        EXPECT_TRUE(a == b) << "board " << i << " differs: " << first_difference(a, b);
    }
    EXPECT_EQ(count(stretched[0].console, "TxDone"), 1u) << stretched[0].console;
    EXPECT_NE(stretched[1].console.find(kHello), std::string::npos) << stretched[1].console;
    // Stepped: a step per 65 us of listening, over 30,000. Stretched: the boots, the
    // packets (the air's events) and the wakes of the code.
    EXPECT_GT(short_steps, 30000u);
    EXPECT_LT(long_steps, short_steps / 5);
}

TEST(HostWorld, StepsLastAsLongAsTheCodeSleepsAndTheResultIsTheSame) {
    expect_stretched_steps_to_change_nothing(Build::Host);
}

TEST_F(EmulatedWorld, StepsLastAsLongAsTheCodeSleepsAndTheResultIsTheSame) {
    expect_stretched_steps_to_change_nothing(Build::Emulated);
}

TEST_F(EmulatedWorld, HostBoardAndEmulatedBoardHearEachOthersHelloAndWorld) {
    expect_hello_world_exchange(
        run_world({{"a", 0, Build::Host}, {"b", 1 * kNsPerS, Build::Emulated}}, 6 * kNsPerS));
}

}  // namespace
