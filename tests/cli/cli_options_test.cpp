// Command-line, peer-spec and scenario parsing of loraprobe-sim.
#include "sim/cli/cli_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/cli/report.h"

namespace sim::cli {
namespace {

// Gives one byte per character, with no terminating zero.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// --- Durations ---

struct DurationCase {
    const char* text;
    // Virtual time in nanoseconds, the unit that every duration text is converted to.
    Nanos expected;
};

class GoodDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(GoodDuration, Parses) {
    EXPECT_EQ(parse_duration(GetParam().text), GetParam().expected) << GetParam().text;
}

// Units can be chained and a number can have a fraction: 18h12m15s is 64800 + 720 + 15 = 65535 s,
// and 1.5s is 1500 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodDuration,
    ::testing::Values(DurationCase{"500ms", 500 * kNsPerMs}, DurationCase{"30s", 30 * kNsPerS},
                      DurationCase{"2m", 120 * kNsPerS}, DurationCase{"18h", 18 * 3600 * kNsPerS},
                      DurationCase{"0s", 0}, DurationCase{"1.5s", 1'500 * kNsPerMs},
                      DurationCase{"0.25ms", 250 * kNsPerUs}, DurationCase{"1h30m", 5400 * kNsPerS},
                      DurationCase{"18h12m15s", 65535 * kNsPerS}));

class BadDuration : public ::testing::TestWithParam<const char*> {};

TEST_P(BadDuration, IsRejected) {
    EXPECT_THROW(parse_duration(GetParam()), UsageError) << GetParam();
}

// A unit is required, and a decimal point needs digits on both sides. The last two overflow at
// different stages: the twenty nines do not fit in 64 bits by themselves, while 6000000 does but
// becomes 2.16e19 ns once the hours are applied, beyond the 1.84e19 limit.
INSTANTIATE_TEST_SUITE_P(Table, BadDuration,
                         ::testing::Values("", "-5s", "30", "s", "abc", "5x", "5 s", "1..5s", "5s-",
                                           ".5s", "5.s", "+5s", "99999999999999999999h",
                                           "6000000h"));

TEST(Duration, NegativeMessageSaysSo) {
    try {
        parse_duration("-1s");
        // Reached only when nothing was thrown; FAIL records the failure and returns from the
        // test.
        FAIL() << "accepted a negative duration";
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("negative"), std::string::npos) << e.what();
    }
}

// --- Peer specs ---

TEST(PeerSpec, PayloadAtTimeOnTheLinkTestSettings) {
    // The second argument is the name used when the spec has no name key; the next test shows the
    // key taking precedence.
    const PeerConfig p = parse_peer_spec("at=5s,payload=hello", "peer1");
    EXPECT_EQ(p.name, "peer1");
    ASSERT_EQ(p.sends.size(), 1u);
    EXPECT_EQ(p.sends[0].at, 5 * kNsPerS);
    EXPECT_EQ(p.sends[0].payload, bytes("hello"));
    EXPECT_FALSE(p.sends[0].corrupt_crc);
    EXPECT_EQ(p.frequency_hz, 470'000'000u);
    EXPECT_EQ(p.lora.spreading_factor, 9);
    EXPECT_EQ(p.lora.bandwidth_hz, 125'000u);
    EXPECT_EQ(p.lora.coding_rate, 1);
    EXPECT_EQ(p.lora.preamble_symbols, 8);
    EXPECT_TRUE(p.lora.crc_on);
    EXPECT_EQ(p.lora.sync_word, 0x12);
    EXPECT_FALSE(p.echo);
}

TEST(PeerSpec, EveryKey) {
    // Each value differs from the defaults checked in the test above wherever that test checks
    // one, apart from the payload and the CRC being on, so a key that was parsed but not stored
    // would show.
    const PeerConfig p = parse_peer_spec(
        "name=far,at=5s,hex=68656c6c6f,sf=12,bw=500k,freq=868.1M,loss=90.5,crc=bad,cr=4/8,"
        "preamble=12,sync=0x34,iq=inverted,power=-3,echo=on,echo_delay=1s",
        "peer1");
    EXPECT_EQ(p.name, "far");
    ASSERT_EQ(p.sends.size(), 1u);
    EXPECT_EQ(p.sends[0].payload, bytes("hello"));
    // crc=bad damages this one packet only; the link setting crc_on stays true, as checked below,
    // so a receiver has a CRC to find wrong.
    EXPECT_TRUE(p.sends[0].corrupt_crc);
    EXPECT_EQ(p.lora.spreading_factor, 12);
    EXPECT_EQ(p.lora.bandwidth_hz, 500'000u);
    // The M suffix takes a fraction: 868.1M is 868,100,000 Hz.
    EXPECT_EQ(p.frequency_hz, 868'100'000u);
    EXPECT_DOUBLE_EQ(p.path_loss_db, 90.5);
    EXPECT_TRUE(p.lora.crc_on);
    // The coding rate is held as the denominator minus 4, so 4/8 is stored as 4 and the default
    // 4/5 as 1.
    EXPECT_EQ(p.lora.coding_rate, 4);
    EXPECT_EQ(p.lora.preamble_symbols, 12);
    EXPECT_EQ(p.lora.sync_word, 0x34);
    EXPECT_TRUE(p.lora.iq_inverted);
    EXPECT_EQ(p.power_dbm, -3);
    EXPECT_TRUE(p.echo);
    EXPECT_EQ(p.echo_delay, kNsPerS);
}

TEST(PeerSpec, ListenerWithoutPacket) {
    // With neither a time nor a payload the spec is a peer that only listens, not an error.
    const PeerConfig p = parse_peer_spec("name=ear,sf=7", "peer1");
    EXPECT_TRUE(p.sends.empty());
    EXPECT_EQ(p.lora.spreading_factor, 7);
}

TEST(PeerSpec, EmptyPayloadIsAZeroBytePacket) {
    // A payload key with an empty value still counts as given, unlike the spec "at=5s", which
    // BadPeerSpec expects to be refused.
    const PeerConfig p = parse_peer_spec("at=1s,payload=", "peer1");
    ASSERT_EQ(p.sends.size(), 1u);
    EXPECT_TRUE(p.sends[0].payload.empty());
}

// The flag follows from symbol time, 2^SF / bandwidth, which LoRa limits to 16 ms without this
// option. SF9 at the default 125 kHz gives 512 / 125000 = 4.1 ms, so it stays off; SF12 gives 4096
// / 125000 = 32.8 ms, so it is on.
TEST(PeerSpec, LowDataRateFollowsSymbolTime) {
    EXPECT_FALSE(parse_peer_spec("sf=9", "p").lora.low_data_rate_optimize);
    EXPECT_TRUE(parse_peer_spec("sf=12,bw=125k", "p").lora.low_data_rate_optimize);
}

TEST(PeerSpec, PayloadOf255BytesIsAccepted) {
    // Two hex digits make a byte, so 510 digits reach the largest accepted payload exactly;
    // BadPeerSpec holds the 256-byte counterpart.
    const std::string spec = "at=1s,hex=" + std::string(255 * 2, 'a');
    EXPECT_EQ(parse_peer_spec(spec, "p").sends.at(0).payload.size(), 255u);
}

struct BadSpec {
    // Owned as a string because some cases are assembled at run time, where a bare pointer would
    // outlive its text. For BadScenario the same field holds a whole JSON document.
    std::string spec;
    // Text that the error message must contain, so a case cannot pass by being refused for an
    // unrelated reason.
    const char* must_mention;
};

class BadPeerSpec : public ::testing::TestWithParam<BadSpec> {};

// A refusal alone is not enough: the message must name the problem and fit on one line.
TEST_P(BadPeerSpec, IsRejectedNamingTheProblem) {
    try {
        parse_peer_spec(GetParam().spec, "peer1");
        FAIL() << "accepted " << GetParam().spec;
    } catch (const UsageError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(GetParam().must_mention), std::string::npos)
            << GetParam().spec << " -> " << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << "message is not one line: " << what;
    }
}

// Some values are wrong only in context: at and payload need each other, payload and hex exclude
// each other, and crc=bad without a packet has nothing to damage. A repeated key is refused even
// when both values are valid. loss=nan matters because every ordered comparison with NaN is false,
// so a simple "less than zero" check would let it through.
INSTANTIATE_TEST_SUITE_P(
    Table, BadPeerSpec,
    ::testing::Values(BadSpec{"", "empty"}, BadSpec{"at=5s", "payload"},
                      BadSpec{"payload=hello", "at"}, BadSpec{"at=-5s,payload=x", "negative"},
                      BadSpec{"at=5,payload=x", "duration"},
                      BadSpec{"at=1s,payload=" + std::string(256, 'x'), "255"},
                      BadSpec{"at=1s,hex=" + std::string(256 * 2, '0'), "255"},
                      BadSpec{"at=1s,hex=abc", "odd"}, BadSpec{"at=1s,hex=zz", "hex"},
                      BadSpec{"at=1s,payload=a,hex=61", "not both"}, BadSpec{"sf=13", "sf"},
                      BadSpec{"sf=five", "sf"}, BadSpec{"bw=100k", "bandwidth"},
                      BadSpec{"freq=100000000", "frequency"}, BadSpec{"freq=470MHzz", "frequency"},
                      BadSpec{"loss=-1", "loss"}, BadSpec{"loss=nan", "loss"},
                      BadSpec{"crc=maybe", "crc"}, BadSpec{"crc=bad", "crc=bad"},
                      BadSpec{"cr=4/9", "coding rate"}, BadSpec{"sync=0x100", "sync"},
                      BadSpec{"iq=sideways", "iq"}, BadSpec{"colour=red", "unknown key"},
                      BadSpec{"sf", "key=value"}, BadSpec{"sf=9,sf=10", "twice"},
                      BadSpec{"power=99", "power"}, BadSpec{"preamble=2", "preamble"}));

// --- Scenario files ---

TEST(Scenario, FullFile) {
    // The two packets are listed out of time order and the second peer has no name, so that
    // sorting and default naming are both exercised.
    const Scenario s = parse_scenario(R"({
        "until": "18h",
        "default_peer": false,
        "board": {"chip": "miso-high", "crystal_fail": true, "cal_stuck": true,
                  "path_loss_db": 70},
        "peers": [
          {"name": "p1", "freq": 470000000, "sf": 9, "bw": "125k", "cr": "4/5",
           "preamble": 8, "sync": "0x12", "crc": true, "iq": "normal",
           "power": 14, "loss": 80, "echo": true, "echo_delay": "250ms",
           "sends": [{"at": "7s", "hex": "776f726c64", "bad_crc": true},
                     {"at": "5s", "payload": "hello"}]},
          {"sf": 7, "bw": 250000}
        ]})");
    EXPECT_EQ(s.until, 18 * 3600 * kNsPerS);
    // Here false is an explicit choice in the file; the empty-object test below covers the key
    // being absent.
    EXPECT_EQ(s.default_peer, false);
    EXPECT_EQ(s.chip_fault, ChipFault::MisoStuckHigh);
    EXPECT_EQ(s.crystal_fail, true);
    EXPECT_EQ(s.cal_stuck, true);
    EXPECT_EQ(s.board_path_loss_db, 70.0);
    ASSERT_EQ(s.peers.size(), 2u);
    const PeerConfig& p = s.peers[0];
    EXPECT_EQ(p.name, "p1");
    EXPECT_TRUE(p.echo);
    EXPECT_EQ(p.echo_delay, 250 * kNsPerMs);
    ASSERT_EQ(p.sends.size(), 2u);
    // Sends are kept in time order whatever the file's order.
    EXPECT_EQ(p.sends[0].at, 5 * kNsPerS);
    EXPECT_EQ(p.sends[0].payload, bytes("hello"));
    EXPECT_FALSE(p.sends[0].corrupt_crc);
    // "world" is the 7 s packet that the file lists first. Its bad_crc flag has to move with it
    // when the packets are sorted.
    EXPECT_EQ(p.sends[1].payload, bytes("world"));
    EXPECT_TRUE(p.sends[1].corrupt_crc);
    // A peer without a name is numbered by its position in the list, counting from 1.
    EXPECT_EQ(s.peers[1].name, "scenario-peer2");
    EXPECT_EQ(s.peers[1].lora.spreading_factor, 7);
    // Bandwidth can be a plain number in hertz, as here, or text with a suffix, as in the first
    // peer's "125k".
    EXPECT_EQ(s.peers[1].lora.bandwidth_hz, 250'000u);
}

// Keys missing from the file must stay unset instead of being filled with values that look like
// choices.
TEST(Scenario, EmptyObjectChangesNothing) {
    const Scenario s = parse_scenario("{}");
    EXPECT_FALSE(s.until);
    EXPECT_FALSE(s.default_peer);
    EXPECT_FALSE(s.chip_fault);
    EXPECT_TRUE(s.peers.empty());
}

class BadScenario : public ::testing::TestWithParam<BadSpec> {};

// Problems inside the file must surface as UsageError, including malformed JSON, so a JSON library
// exception getting out would fail the test.
TEST_P(BadScenario, IsRejectedNamingTheField) {
    try {
        parse_scenario(GetParam().spec);
        FAIL() << "accepted " << GetParam().spec;
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().must_mention), std::string::npos)
            << GetParam().spec << " -> " << e.what();
    }
}

// Messages locate the field by its path, with indexes counted from 0: the {} before the bad
// bandwidth is a valid peer, so the error belongs to peers[1]. Durations must be text with a unit,
// so a bare 30 is refused. Each packet needs a time and exactly one of payload and hex. Here crc
// is a link setting that does not take "bad"; a damaged packet is asked for with bad_crc instead.
// The misspelt "unitl" is intentional.
INSTANTIATE_TEST_SUITE_P(
    Table, BadScenario,
    ::testing::Values(
        BadSpec{"", "invalid JSON"}, BadSpec{"{\"until\": \"30s\"", "invalid JSON"},
        BadSpec{"[]", "expected an object"}, BadSpec{R"({"unitl": "30s"})", "unknown key"},
        BadSpec{R"({"until": 30})", "until"}, BadSpec{R"({"until": "-1s"})", "negative"},
        BadSpec{R"({"board": {"chip": "gone"}})", "board.chip"},
        BadSpec{R"({"board": {"crystal_fail": "yes"}})", "board.crystal_fail"},
        BadSpec{R"({"peers": {}})", "peers"},
        BadSpec{R"({"peers": [{"sends": [{"payload": "x"}]}]})", "peers[0].sends[0]"},
        BadSpec{R"({"peers": [{"sends": [{"at": "1s"}]}]})", "exactly one"},
        BadSpec{R"({"peers": [{"sends": [{"at": "1s", "payload": "x", "hex": "78"}]}]})",
                "exactly one"},
        BadSpec{R"({"peers": [{"sf": 13}]})", "peers[0].sf"},
        BadSpec{R"({"peers": [{"sf": [9]}]})", "peers[0].sf"},
        BadSpec{R"({"peers": [{}, {"bw": "1M"}]})", "peers[1].bw"},
        BadSpec{R"({"peers": [{"sends": [{"at": "1s", "hex": "4"}]}]})", "odd"},
        BadSpec{R"({"peers": [{"sends": [{"at": "1s", "payload": ")" + std::string(300, 'x') +
                    R"("}]}]})",
                "255"},
        BadSpec{R"({"peers": [{"crc": "bad"}]})", "peers[0].crc"}));

// The message must contain the path, so the user can tell which file could not be loaded.
TEST(Scenario, MissingFileIsNamed) {
    try {
        load_scenario("/nonexistent/dir/scenario.json");
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/scenario.json"), std::string::npos);
    }
}

// --- Whole command lines ---

TEST(CommandLine, DefaultsAreAHealthyBoardWithTheEchoPeer) {
    const CommandLine c = parse_command_line({});
    EXPECT_FALSE(c.help);
    const BoardConfig& b = c.options.board;
    EXPECT_EQ(b.until, kDefaultUntil);
    EXPECT_EQ(b.chip_fault, ChipFault::None);
    EXPECT_FALSE(b.mcu.hse_fails);
    EXPECT_FALSE(b.calibration_never_ends);
    // With no options there is exactly one peer, the echo peer; its settings below match those the
    // radio application uses, or the two could not hear each other.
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
    // An empty path is how an option that was not given appears; passing an empty path explicitly
    // is refused in BadCommandLine.
    EXPECT_TRUE(c.options.spi_trace_path.empty());
    EXPECT_TRUE(c.options.image_path.empty());
}

TEST(CommandLine, EveryOption) {
    // Both "--peer value" and "--peer=value" are accepted. The joined form must be split at its
    // first equals sign only, since the spec contains more of them.
    const CommandLine c = parse_command_line(
        {"--until", "18h", "--peer", "at=5s,payload=hello", "--peer=at=6s,hex=00",
         "--no-default-peer", "--chip", "absent", "--crystal-fail", "--cal-stuck", "--timestamps",
         "--spi-trace", "spi.jsonl", "--air-log", "air.jsonl", "--image", "fw.elf"});
    const Options& o = c.options;
    EXPECT_EQ(o.board.until, 18 * 3600 * kNsPerS);
    // Exactly the two peers given remain, because --no-default-peer drops the echo peer.
    ASSERT_EQ(o.board.peers.size(), 2u);
    EXPECT_EQ(o.board.peers[0].name, "peer1");
    // hex=00 is a packet with one zero byte, not an empty packet.
    EXPECT_EQ(o.board.peers[1].sends.at(0).payload, std::vector<std::uint8_t>{0});
    EXPECT_EQ(o.board.chip_fault, ChipFault::Absent);
    EXPECT_TRUE(o.board.mcu.hse_fails);
    EXPECT_TRUE(o.board.calibration_never_ends);
    EXPECT_TRUE(o.timestamps);
    // A single --timestamps option has to set both this board flag and the one checked above.
    EXPECT_TRUE(o.board.stream_timestamps);
    EXPECT_EQ(o.spi_trace_path, "spi.jsonl");
    EXPECT_EQ(o.air_log_path, "air.jsonl");
    EXPECT_EQ(o.image_path, "fw.elf");
}

TEST(CommandLine, HelpCarriesTheScenarioFormat) {
    const CommandLine c = parse_command_line({"--help"});
    // The help text is optional, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(c.help);
    EXPECT_NE(c.help->find("--until"), std::string::npos);
    EXPECT_NE(c.help->find("\"sends\""), std::string::npos);
}

TEST(CommandLine, ScenarioThenOptionsOverride) {
    const std::string path = ::testing::TempDir() + "loraprobe_cli_scenario.json";
    {
        // The inner block closes the stream, which flushes the file before the command line below
        // reads it.
        std::ofstream out(path);
        out << R"({"until": "10s", "default_peer": false, "board": {"chip": "absent"},
                   "peers": [{"name": "s", "sends": [{"at": "1s", "payload": "a"}]}]})";
    }
    const CommandLine c =
        parse_command_line({"--scenario", path, "--until", "20s", "--peer", "name=c"});
    // The command line's 20s replaces the scenario's 10s, while the chip fault, which no option
    // mentions, is kept.
    EXPECT_EQ(c.options.board.until, 20 * kNsPerS);
    EXPECT_EQ(c.options.board.chip_fault, ChipFault::Absent);
    // Peers are added together instead of replaced, with the scenario's first. The count is 2
    // because the file also turns the default peer off.
    ASSERT_EQ(c.options.board.peers.size(), 2u);
    EXPECT_EQ(c.options.board.peers[0].name, "s");
    EXPECT_EQ(c.options.board.peers[1].name, "c");
    std::remove(path.c_str());
}

// Each parameter is one complete argument list.
class BadCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadCommandLine, IsAUsageError) {
    EXPECT_THROW(parse_command_line(GetParam()), UsageError);
}

// Covers unknown options, stray words, a missing value and bad values. Errors found while parsing
// a duration, a peer spec or a scenario file must come out as the same UsageError.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    ::testing::Values(std::vector<std::string>{"--frobnicate"}, std::vector<std::string>{"extra"},
                      std::vector<std::string>{"--until"},
                      std::vector<std::string>{"--until", "-3s"},
                      std::vector<std::string>{"--until", "soon"},
                      std::vector<std::string>{"--chip", "broken"},
                      std::vector<std::string>{"--peer", "at=1s"},
                      std::vector<std::string>{"--peer", "at=1s,payload=" + std::string(256, 'x')},
                      std::vector<std::string>{"--scenario", "/nonexistent.json"},
                      std::vector<std::string>{"--spi-trace", ""}));

// --- Report ---

TEST(Report, SummaryAndExitStatus) {
    RunResult r;
    r.end = RunResult::End::TimeReached;
    r.reason = "time limit reached";
    r.end_time = 30 * kNsPerS;
    // The time is in nanoseconds, so 1'500'000 is printed as 0.001500 s, with six decimals.
    r.warnings.push_back({1'500'000, "FIFO written in sleep"});
    EXPECT_EQ(summary_text(r),
              "loraprobe-sim: warning at 0.001500 s: FIFO written in sleep\n"
              "loraprobe-sim: time limit reached at 30.000000 s virtual; 1 datasheet-rule "
              "warnings\n");
    // A warning alone does not make the run fail; only the way it ended changes the status, with 2
    // for halted and 3 for crashed.
    EXPECT_EQ(exit_status(r), 0);
    r.end = RunResult::End::Halted;
    EXPECT_EQ(exit_status(r), 2);
    r.end = RunResult::End::Crashed;
    EXPECT_EQ(exit_status(r), 3);
}

TEST(Report, SpiTraceIsOneObjectPerFrame) {
    // Bit 7 of the first MOSI byte gives the direction and the low seven bits the address. 0x42 is
    // a read of register 66, and its data is the MISO byte after the address, 0x12 = 18. 0x81 is a
    // write to register 1 that carries no data bytes, so its list is empty.
    std::vector<SpiFrame> frames = {{10, 20, {0x42, 0x00}, {0x00, 0x12}}, {30, 40, {0x81}, {0}}};
    EXPECT_EQ(spi_trace_jsonl(frames),
              "{\"t_ns\":10,\"end_ns\":20,\"op\":\"R\",\"addr\":66,\"data\":[18]}\n"
              "{\"t_ns\":30,\"end_ns\":40,\"op\":\"W\",\"addr\":1,\"data\":[]}\n");
}

TEST(Report, AirLogNamesTheSender) {
    RunResult r;
    Transmission board_tx;
    board_tx.id = 1;
    board_tx.payload = bytes("hello");
    board_tx.frequency_hz = 470'000'000;
    Transmission peer_tx;
    peer_tx.id = 2;
    r.air_log = {board_tx, peer_tx};
    PeerHeard heard;
    // Later than both transmissions, which start at 0, so the reception must come after them in
    // the log.
    heard.time = 5;
    heard.tx = board_tx;
    heard.crc_ok = false;
    // The sender is worked out from these lists: peer_tx is among the packets p sent, while
    // board_tx is in no peer's sent list and so belongs to the board.
    r.peer_logs.push_back(PeerLog{"p", {heard}, {peer_tx}});
    const std::string log = air_log_jsonl(r);
    EXPECT_NE(log.find("\"event\":\"tx\",\"id\":1,\"sender\":\"board\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"payload\":\"68656c6c6f\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"event\":\"tx\",\"id\":2,\"sender\":\"p\""), std::string::npos) << log;
    // The peer's reception outcome is logged too, after the transmissions that start at 0.
    const auto rx = log.find("{\"event\":\"rx\",\"id\":1,\"receiver\":\"p\",\"t_ns\":5");
    ASSERT_NE(rx, std::string::npos) << log;
    EXPECT_GT(rx, log.find("\"id\":2,\"sender\""));
    // Searching from rx onwards keeps text in the earlier tx lines from satisfying the check.
    EXPECT_NE(log.find("\"crc_ok\":false", rx), std::string::npos) << log;
}

}  // namespace
}  // namespace sim::cli
