// Scenarios of several boards: --board descriptions, the "boards" of a scenario file, and
// the losses between radios from explicit links or from positions (the loss itself:
// tests/air/propagation_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim/scenario/scenario.h"

namespace {

using sim::kNsPerMs;
using sim::kNsPerS;
using sim::scenario::BoardSpec;
using sim::scenario::InputError;
using sim::scenario::parse_board_spec;
using sim::scenario::parse_scenario;
using sim::scenario::world_plan;

TEST(BoardSpec, EveryKey) {
    // The values include fractions and negative numbers where they are allowed: loss, ppm and the
    // coordinates are real numbers, while the seed must not be negative.
    const BoardSpec b =
        parse_board_spec("name=b,boot_at=1.5s,image=fw.elf,loss=92.5,ppm=-3,seed=7,x=10,y=-20,z=3");
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(b.boot_at, 1500 * kNsPerMs);
    EXPECT_EQ(b.image, "fw.elf");
    EXPECT_EQ(b.path_loss_db, 92.5);
    EXPECT_EQ(b.crystal_ppm, -3.0);
    EXPECT_EQ(b.seed, 7u);
    // The separate keys x, y and z are gathered into one optional position, which must be present
    // before it is dereferenced below.
    ASSERT_TRUE(b.position);
    EXPECT_EQ((*b.position)[0], 10.0);
    EXPECT_EQ((*b.position)[1], -20.0);
    EXPECT_EQ((*b.position)[2], 3.0);
}

TEST(BoardSpec, NameAloneIsAHostBoardAtPowerOnWithTheScenariosSettings) {
    const BoardSpec b = parse_board_spec("name=a");
    EXPECT_EQ(b.boot_at, 0u);
    EXPECT_TRUE(b.image.empty());
    // Loss, crystal error and seed stay unset instead of getting a default here, so that
    // world_plan can fill them in from the scenario.
    EXPECT_FALSE(b.path_loss_db);
    EXPECT_FALSE(b.crystal_ppm);
    EXPECT_FALSE(b.seed);
    EXPECT_FALSE(b.position);
}

struct BadBoard {
    const char* spec;
    const char* named;  // part of the message
};

class BadBoardSpec : public ::testing::TestWithParam<BadBoard> {};

TEST_P(BadBoardSpec, IsRejectedNamingTheProblem) {
    try {
        // As for peers, an accepted spec reaches FAIL, and a refused one must name the problem in
        // its message.
        parse_board_spec(GetParam().spec);
        FAIL() << "accepted " << GetParam().spec;
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().named), std::string::npos) << e.what();
    }
}

// A name is the one thing a board must have, so boot_at=1s alone is refused. An image given as
// empty is an error, although leaving the key out is fine and means a host board.
INSTANTIATE_TEST_SUITE_P(Table, BadBoardSpec,
                         ::testing::Values(BadBoard{"", "empty board description"},
                                           BadBoard{"boot_at=1s", "needs name="},
                                           BadBoard{"name=a,name=b", "given twice"},
                                           BadBoard{"name=a,colour=red", "unknown key"},
                                           BadBoard{"name=a,boot_at=-1s", "negative"},
                                           BadBoard{"name=a,loss=400", "loss"},
                                           BadBoard{"name=a,ppm=x", "ppm"},
                                           BadBoard{"name=a,seed=-1", "seed"},
                                           BadBoard{"name=a,image=", "empty image"},
                                           BadBoard{"name=a,x", "key=value"}));

TEST(WorldScenario, BoardsPositionsAndLinksBecomeThePlan) {
    // The three boards differ in what they leave out: a has only a name and position, b has its
    // own image, start time and crystal error, and c has its own loss and seed. Positions may have
    // two or three coordinates.
    const auto scenario = parse_scenario(R"({
        "until": "10s", "seed": 5, "default_peer": false,
        "board": {"path_loss_db": 90},
        "boards": [
            {"name": "a", "position": [0, 0]},
            {"name": "b", "boot_at": "1s", "image": "fw.elf", "ppm": 2, "position": [1000, 0, 0]},
            {"name": "c", "loss": 70, "seed": 42, "position": [0, 10]}
        ],
        "path_loss": {"model": "log-distance", "exponent": 3},
        "links": [{"between": ["a", "c"], "loss": 101.5}],
        "peers": [{"name": "p", "loss": 60}]
    })");
    const auto plan = world_plan(scenario);
    EXPECT_EQ(plan.until, 10 * kNsPerS);
    EXPECT_EQ(plan.seed, 5u);
    // Only the file's own peer is here because default_peer is false; otherwise the built-in
    // echo-peer would join it.
    ASSERT_EQ(plan.peers.size(), 1u);
    ASSERT_EQ(plan.boards.size(), 3u);
    EXPECT_EQ(plan.boards[1].name, "b");
    EXPECT_EQ(plan.boards[1].power_on, 1 * kNsPerS);
    EXPECT_EQ(plan.boards[1].config.chip_crystal_ppm, 2.0);
    EXPECT_TRUE(plan.boards[1].config.peers.empty()) << "peers belong to the world";
    // Board a has no loss of its own and takes the 90 dB of "board"; c keeps its own 70 dB.
    EXPECT_EQ(plan.boards[0].config.board_path_loss_db, 90.0);
    EXPECT_EQ(plan.boards[2].config.board_path_loss_db, 70.0);
    EXPECT_EQ(plan.boards[0].config.seed, 5u);
    // A board without a seed gets the scenario's seed plus its index, so b gets 5 + 1 = 6 and
    // boards do not share one. The seed given for c is used as it stands.
    EXPECT_EQ(plan.boards[1].config.seed, 6u);
    EXPECT_EQ(plan.boards[2].config.seed, 42u);
    // The list has one entry per board in the same order, with an empty string for a host board.
    EXPECT_EQ(plan.images, (std::vector<std::string>{"", "fw.elf", ""}));
    // The explicit link, then a-b and b-c from their positions (a-c is given).
    ASSERT_EQ(plan.links.size(), 3u);
    // Explicit links come first and replace the computed loss for their pair, so a-c is 101.5 dB
    // whatever the positions say.
    EXPECT_EQ(plan.links[0].loss_db, 101.5);
    EXPECT_EQ(plan.links[1].a + plan.links[1].b, "ab");
    // With exponent 3 the loss is a fixed 25.89 dB plus 30 * log10(distance in metres). Boards a
    // and b are 1000 m apart, which adds 90 dB and gives 115.89 dB.
    EXPECT_NEAR(plan.links[1].loss_db, 25.89 + 90.0, 0.01);
    EXPECT_EQ(plan.links[2].a + plan.links[2].b, "bc");
    // Here the boards are offset on both axes, so the distance is the diagonal, about 1000.05 m.
    EXPECT_NEAR(plan.links[2].loss_db, 25.89 + 30.0 * std::log10(std::hypot(1000.0, 10.0)), 0.01);
}

struct BadWorld {
    const char* json;
    const char* named;
};

class BadWorldScenario : public ::testing::TestWithParam<BadWorld> {};

TEST_P(BadWorldScenario, IsRejectedNamingTheField) {
    try {
        // Both steps run inside the try, so a row passes whether parsing or building the plan
        // finds the problem.
        world_plan(parse_scenario(GetParam().json));
        FAIL() << "accepted " << GetParam().json;
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().named), std::string::npos) << e.what();
    }
}

// The name echo-peer clashes because the default peer is still present unless it is turned off. An
// exponent alone is refused since it only has a meaning for the log-distance model, and links need
// boards to connect.
INSTANTIATE_TEST_SUITE_P(
    Table, BadWorldScenario,
    ::testing::Values(
        BadWorld{R"({"boards": []})", "boards"},
        BadWorld{R"({"boards": [{"boot_at": "1s"}]})", "missing \"name\""},
        BadWorld{R"({"boards": [{"name": "a"}, {"name": "a"}]})", "two radios"},
        BadWorld{R"({"boards": [{"name": "echo-peer"}]})", "two radios"},
        BadWorld{R"({"boards": [{"name": "a", "position": [1]}]})", "position"},
        BadWorld{R"({"boards": [{"name": "a"}], "links": [{"between": ["a", "z"], "loss": 1}]})",
                 "no radio is called \"z\""},
        BadWorld{R"({"boards": [{"name": "a"}], "links": [{"between": ["a", "a"], "loss": 1}]})",
                 "itself"},
        BadWorld{R"({"boards": [{"name": "a"}], "path_loss": {"model": "moon"}})", "moon"},
        BadWorld{R"({"boards": [{"name": "a"}], "path_loss": {"exponent": 3}})", "log-distance"},
        BadWorld{R"({"links": []})", "world of \"boards\""}));

}  // namespace
