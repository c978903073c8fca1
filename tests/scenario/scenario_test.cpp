// Peer descriptions, durations and scenario files.
#include "sim/scenario/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::scenario {
namespace {

// Copies the characters without a terminating zero, so payloads can be compared with readable
// text.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// --- Durations ---

struct DurationCase {
    const char* text;
    Nanos expected;
};

// Each row runs as a separate test, and the text is printed on failure because the row's index
// alone says little.
class GoodDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(GoodDuration, Parses) {
    EXPECT_EQ(parse_duration(GetParam().text), GetParam().expected) << GetParam().text;
}

// Units may be chained and their parts are added: 18h12m15s is 64,800 + 720 + 15 = 65,535 s.
// Fractions are exact down to the next unit, so 0.25ms is 250 us, and zero is a valid duration.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodDuration,
    ::testing::Values(DurationCase{"500ms", 500 * kNsPerMs}, DurationCase{"30s", 30 * kNsPerS},
                      DurationCase{"2m", 120 * kNsPerS}, DurationCase{"18h", 18 * 3600 * kNsPerS},
                      DurationCase{"0s", 0}, DurationCase{"1.5s", 1'500 * kNsPerMs},
                      DurationCase{"0.25ms", 250 * kNsPerUs}, DurationCase{"1h30m", 5400 * kNsPerS},
                      DurationCase{"18h12m15s", 65535 * kNsPerS}));

class BadDuration : public ::testing::TestWithParam<const char*> {};

TEST_P(BadDuration, IsRejected) {
    EXPECT_THROW(parse_duration(GetParam()), InputError) << GetParam();
}

// A duration needs a number and a unit, with digits on both sides of any point and no sign or
// space. Units must go from large to small without repeating, which rules out 1h1h and 30s1h. The
// large values test the range: 6000000h is 2.16e19 ns and no longer fits in 64 bits, 18446744073s
// just fits but is far over the limit, and 100001h is one hour over it.
INSTANTIATE_TEST_SUITE_P(Table, BadDuration,
                         ::testing::Values("", "-5s", "30", "s", "abc", "5x", "5 s", "1..5s", "5s-",
                                           ".5s", "5.s", "+5s", "99999999999999999999h", "6000000h",
                                           "100001h", "18446744073s", "1h1h", "5s5s", "30s1h",
                                           "1ms1s", "1m2h"));

TEST(Duration, LongestAcceptedIsTheLimit) {
    // The limit itself is accepted; 100001h in the table above is the first whole hour refused.
    EXPECT_EQ(parse_duration("100000h"), kLongestDuration);
    // Four units in descending order add up to one millisecond less than two hours.
    EXPECT_EQ(parse_duration("1h59m59s999ms"), 2 * 3600 * kNsPerS - kNsPerMs);
}

// The table above only proves that a negative duration is refused. This checks that the user is
// told why, instead of getting a general format error.
TEST(Duration, NegativeMessageSaysSo) {
    try {
        parse_duration("-1s");
        FAIL() << "accepted a negative duration";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("negative"), std::string::npos) << e.what();
    }
}

// --- Peer specs ---

TEST(PeerSpec, PayloadAtTimeOnTheLinkTestSettings) {
    // Only the packet is described, so the radio settings checked below are all defaults taken
    // from the link.
    const PeerConfig p = parse_peer_spec("at=5s,payload=hello", "peer1");
    // The second argument is the name used when the description has no name key; EveryKey shows
    // that a given name replaces it.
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
    const PeerConfig p = parse_peer_spec(
        "name=far,at=5s,hex=68656c6c6f,sf=12,bw=500k,freq=868.1M,loss=90.5,crc=bad,cr=4/8,"
        "preamble=12,sync=0x34,iq=inverted,power=-3,echo=on,echo_delay=1s",
        "peer1");
    EXPECT_EQ(p.name, "far");
    ASSERT_EQ(p.sends.size(), 1u);
    // The hex digits are the ASCII codes of "hello", so both ways of giving a payload lead to the
    // same bytes.
    EXPECT_EQ(p.sends[0].payload, bytes("hello"));
    // crc=bad sets two things: this packet is sent with a wrong CRC, while the peer's CRC setting
    // stays on, as checked below. With the CRC off there would be nothing to corrupt.
    EXPECT_TRUE(p.sends[0].corrupt_crc);
    EXPECT_EQ(p.lora.spreading_factor, 12);
    EXPECT_EQ(p.lora.bandwidth_hz, 500'000u);
    EXPECT_EQ(p.frequency_hz, 868'100'000u);
    ASSERT_TRUE(p.path_loss_db.has_value());
    EXPECT_DOUBLE_EQ(*p.path_loss_db, 90.5);
    EXPECT_TRUE(p.lora.crc_on);
    // The coding rate is stored as the number of bits added to each four, so 4/8 is 4 and the
    // link's 4/5 is 1.
    EXPECT_EQ(p.lora.coding_rate, 4);
    EXPECT_EQ(p.lora.preamble_symbols, 12);
    EXPECT_EQ(p.lora.sync_word, 0x34);
    EXPECT_TRUE(p.lora.iq_inverted);
    EXPECT_EQ(p.power_dbm, -3);
    EXPECT_TRUE(p.echo);
    EXPECT_EQ(p.echo_delay, kNsPerS);
}

// What a real peer can be: implicit header (and so SF6), LDRO either way, a crystal
// error; a peer's loss is unset unless given (it then takes the board's).
TEST(PeerSpec, HeaderLdroAndCrystal) {
    // SF6 works only with an implicit header, so the two keys must come together; sf=6 alone is
    // refused in the table of bad specs.
    const PeerConfig p = parse_peer_spec("sf=6,header=implicit,ldro=on,ppm=-12.5", "peer1");
    EXPECT_EQ(p.lora.spreading_factor, 6);
    EXPECT_TRUE(p.lora.implicit_header);
    // At SF6 and 125 kHz a symbol lasts 64 / 125,000 s, about 0.5 ms, so deriving the flag from
    // symbol time would leave it off. It is on only because the key overrides that.
    EXPECT_TRUE(p.lora.low_data_rate_optimize) << "given, not derived";
    ASSERT_TRUE(p.crystal_ppm.has_value());
    EXPECT_DOUBLE_EQ(*p.crystal_ppm, -12.5);
    EXPECT_FALSE(p.path_loss_db.has_value());
    // SF12 at 125 kHz needs LDRO, but a peer may leave it off (to show the mismatch).
    EXPECT_FALSE(parse_peer_spec("sf=12,ldro=off", "peer1").lora.low_data_rate_optimize);
    // Without the key the flag is derived, so the same SF12 peer now has it on.
    EXPECT_TRUE(parse_peer_spec("sf=12", "peer1").lora.low_data_rate_optimize);
}

TEST(PeerSpec, ListenerWithoutPacket) {
    // With neither at nor a payload the peer has no packet to send and is still valid. Giving just
    // one of the two is refused.
    const PeerConfig p = parse_peer_spec("name=ear,sf=7", "peer1");
    EXPECT_TRUE(p.sends.empty());
    EXPECT_EQ(p.lora.spreading_factor, 7);
}

TEST(PeerSpec, EmptyPayloadIsAZeroBytePacket) {
    const PeerConfig p = parse_peer_spec("at=1s,payload=", "peer1");
    // An empty value still counts as a given payload, so there is one send with no bytes instead
    // of no send at all.
    ASSERT_EQ(p.sends.size(), 1u);
    EXPECT_TRUE(p.sends[0].payload.empty());
}

TEST(PeerSpec, LowDataRateFollowsSymbolTime) {
    // A symbol lasts 2^sf / bandwidth. At 125 kHz that is 512 / 125,000 s, about 4.1 ms, for SF9,
    // and 4096 / 125,000 s, about 32.8 ms, for SF12. Only the long one turns the flag on.
    EXPECT_FALSE(parse_peer_spec("sf=9", "p").lora.low_data_rate_optimize);
    EXPECT_TRUE(parse_peer_spec("sf=12,bw=125k", "p").lora.low_data_rate_optimize);
}

TEST(PeerSpec, PayloadOf255BytesIsAccepted) {
    // Two hex digits make one byte, so 510 digits give 255 bytes, the largest payload accepted.
    // The table below has 256 bytes refused in both forms.
    const std::string spec = "at=1s,hex=" + std::string(255 * 2, 'a');
    EXPECT_EQ(parse_peer_spec(spec, "p").sends.at(0).payload.size(), 255u);
}

// The text is a std::string because some rows are built by joining pieces. BadScenario uses the
// same type with JSON in spec.
struct BadSpec {
    std::string spec;
    const char* must_mention;
};

class BadPeerSpec : public ::testing::TestWithParam<BadSpec> {};

TEST_P(BadPeerSpec, IsRejectedNamingTheProblem) {
    try {
        // The result is not used: the call is expected to throw, and FAIL ends the test if it does
        // not.
        parse_peer_spec(GetParam().spec, "peer1");
        FAIL() << "accepted " << GetParam().spec;
    } catch (const InputError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(GetParam().must_mention), std::string::npos)
            << GetParam().spec << " -> " << what;
        // Each refusal must fit on one line, so a message that quotes or lists things must not add
        // line breaks.
        EXPECT_EQ(what.find('\n'), std::string::npos) << "message is not one line: " << what;
    }
}

// crc=bad alone is refused because there is no packet to corrupt. The names at the end are each
// invalid UTF-8 in another way: a byte that never occurs, an overlong form, a surrogate (U+D800),
// a code point above U+10FFFF (U+110000) and a sequence cut short. In the overlong row the literal
// is split before "b", because b is a hex digit and would otherwise become part of the \xaf
// escape.
INSTANTIATE_TEST_SUITE_P(
    Table, BadPeerSpec,
    ::testing::Values(
        BadSpec{"", "empty"}, BadSpec{"at=5s", "payload"}, BadSpec{"payload=hello", "at"},
        BadSpec{"at=-5s,payload=x", "negative"}, BadSpec{"at=5,payload=x", "duration"},
        BadSpec{"at=1s,payload=" + std::string(256, 'x'), "255"},
        BadSpec{"at=1s,hex=" + std::string(256 * 2, '0'), "255"}, BadSpec{"at=1s,hex=abc", "odd"},
        BadSpec{"at=1s,hex=zz", "hex"}, BadSpec{"at=1s,payload=a,hex=61", "not both"},
        BadSpec{"sf=13", "sf"}, BadSpec{"sf=five", "sf"}, BadSpec{"bw=100k", "bandwidth"},
        BadSpec{"freq=100000000", "frequency"}, BadSpec{"freq=470MHzz", "frequency"},
        BadSpec{"loss=-1", "loss"}, BadSpec{"loss=nan", "loss"}, BadSpec{"crc=maybe", "crc"},
        BadSpec{"crc=bad", "crc=bad"}, BadSpec{"cr=4/9", "coding rate"},
        BadSpec{"sync=0x100", "sync"}, BadSpec{"iq=sideways", "iq"},
        BadSpec{"colour=red", "unknown key"}, BadSpec{"sf", "key=value"},
        BadSpec{"sf=9,sf=10", "twice"}, BadSpec{"power=99", "power"},
        BadSpec{"preamble=2", "preamble"}, BadSpec{"sf=6", "implicit"},
        BadSpec{"header=none", "header"}, BadSpec{"ldro=maybe", "ldro"}, BadSpec{"ppm=500", "ppm"},
        BadSpec{"echo=on,echo_delay=18446744073s", "virtual time"},
        BadSpec{"at=1h1h,payload=x", "repeats a unit"}, BadSpec{"name=\xff", "UTF-8"},
        BadSpec{"name=a\xc0\xaf"
                "b",
                "UTF-8"},
        BadSpec{"name=\xed\xa0\x80", "UTF-8"}, BadSpec{"name=\xf4\x90\x80\x80", "UTF-8"},
        BadSpec{"name=ab\xe2\x82", "UTF-8"}));

TEST(PeerSpec, Utf8NamesAreTakenAsTheyAre) {
    // A two-byte and a four-byte sequence pass the check that refuses the names above, and come
    // back byte for byte.
    EXPECT_EQ(parse_peer_spec("name=caf\xc3\xa9-\xf0\x9f\x93\xa1", "p").name,
              "caf\xc3\xa9-\xf0\x9f\x93\xa1");
}

// --- Scenario files ---

TEST(Scenario, FullFile) {
    // The file mixes the accepted forms: bandwidth as "125k" and as a plain number, a payload as
    // text and as hex, and one peer with nearly everything set beside one with almost nothing.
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
    EXPECT_EQ(s.default_peer, false);
    // The file's name for the fault, "miso-high", is mapped to an enum value; an unknown name is
    // refused as board.chip.
    EXPECT_EQ(s.chip_fault, ChipFault::MisoStuckHigh);
    EXPECT_EQ(s.crystal_fail, true);
    EXPECT_EQ(s.cal_stuck, true);
    EXPECT_EQ(s.board_path_loss_db, 70.0);
    ASSERT_EQ(s.peers.size(), 2u);
    const PeerConfig& p = s.peers[0];
    EXPECT_EQ(p.name, "p1");
    EXPECT_TRUE(p.echo);
    EXPECT_EQ(p.echo_delay, 250 * kNsPerMs);
    // Checked with ASSERT because the lines below index both sends, and a missing one would be
    // read out of bounds.
    ASSERT_EQ(p.sends.size(), 2u);
    // Sends are kept in time order whatever the file's order.
    EXPECT_EQ(p.sends[0].at, 5 * kNsPerS);
    EXPECT_EQ(p.sends[0].payload, bytes("hello"));
    EXPECT_FALSE(p.sends[0].corrupt_crc);
    EXPECT_EQ(p.sends[1].payload, bytes("world"));
    // In a file the wrong CRC belongs to a single send: "world" has it and "hello" does not,
    // though both come from the same peer.
    EXPECT_TRUE(p.sends[1].corrupt_crc);
    // A peer without a name is numbered by its place in the list counting from one, so the second
    // entry is peer2 even though the first has its own name.
    EXPECT_EQ(s.peers[1].name, "scenario-peer2");
    EXPECT_EQ(s.peers[1].lora.spreading_factor, 7);
    EXPECT_EQ(s.peers[1].lora.bandwidth_hz, 250'000u);
}

TEST(Scenario, SeedAndChipOptions) {
    const Scenario s = parse_scenario(R"({
        "seed": 42,
        "board": {"chip": "held-in-reset", "chip_version": "0x11", "tx_never_ends": true,
                  "crystal_ppm": -3.5}})");
    EXPECT_EQ(s.seed, 42u);
    EXPECT_EQ(s.chip_fault, ChipFault::HeldInReset);
    // The version is given as a hex string, since JSON has no hex numbers.
    EXPECT_EQ(s.chip_version, 0x11);
    EXPECT_EQ(s.tx_never_ends, true);
    EXPECT_EQ(s.crystal_ppm, -3.5);
    // Parsing only fills the Scenario; board_config then carries the values over to the board, so
    // both steps are checked.
    const BoardConfig b = board_config(s);
    EXPECT_EQ(b.seed, 42u);
    EXPECT_EQ(b.chip_version, 0x11);
    EXPECT_TRUE(b.chip_tx_never_ends);
    EXPECT_EQ(b.chip_crystal_ppm, -3.5);
    // With no seed in the scenario the board gets 1, a fixed value, so runs without a seed do not
    // differ by it.
    EXPECT_EQ(board_config(Scenario{}).seed, 1u);
    EXPECT_THROW(parse_scenario(R"({"seed": "soon"})"), InputError);
    // A negative seed must be refused, not wrapped round to a large unsigned number. The second
    // argument says where the text came from.
    EXPECT_THROW(parse_seed("-1", "--seed"), InputError);
}

TEST(Scenario, EmptyObjectChangesNothing) {
    // An empty object is a valid scenario, and what it leaves out must stay unset so that it
    // overrides nothing.
    const Scenario s = parse_scenario("{}");
    EXPECT_FALSE(s.until);
    EXPECT_FALSE(s.default_peer);
    EXPECT_FALSE(s.chip_fault);
    EXPECT_TRUE(s.peers.empty());
}

class BadScenario : public ::testing::TestWithParam<BadSpec> {};

// Fields inside lists are named by their path with indexes from zero, so peers[1].bw is the second
// peer's bandwidth. This differs from generated peer names, which count from one.
TEST_P(BadScenario, IsRejectedNamingTheField) {
    try {
        parse_scenario(GetParam().spec);
        FAIL() << "accepted " << GetParam().spec;
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().must_mention), std::string::npos)
            << GetParam().spec << " -> " << e.what();
    }
}

// A misspelt key such as "unitl" is an error, since ignoring it would silently drop the setting. A
// bare 30 for until has no unit and is refused too. A send takes exactly one of payload and hex,
// so both none and two fail. For a peer, crc is only on or off here: "bad" belongs to the --peer
// form, and files use bad_crc on a send instead.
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

// --- The built-in default scenario ---

// The settings a peer takes from the link (everything but who it is and what it does).
void expect_on_link(const PeerConfig& p, const PeerConfig& link) {
    // These are EXPECT checks so that one run reports each setting that differs. The LoRa and FSK
    // settings are compared as whole structs.
    EXPECT_EQ(p.modulation, link.modulation);
    EXPECT_EQ(p.frequency_hz, link.frequency_hz);
    EXPECT_EQ(p.lora, link.lora);
    EXPECT_EQ(p.fsk, link.fsk);
    EXPECT_EQ(p.power_dbm, link.power_dbm);
    EXPECT_EQ(p.path_loss_db, link.path_loss_db);
    EXPECT_EQ(p.echo_delay, link.echo_delay);
}

TEST(DefaultScenario, LinkIsTheTestApplications) {
    const PeerConfig& link = default_link();
    EXPECT_EQ(link.modulation, Modulation::LoRa);
    EXPECT_EQ(link.frequency_hz, 470'000'000u);
    // All the fields are written out, so a change to a default in LoRaSettings cannot hide a
    // change to the link.
    const LoRaSettings expected{.spreading_factor = 9,
                                .bandwidth_hz = 125'000,
                                .coding_rate = 1,
                                .implicit_header = false,
                                .crc_on = true,
                                .preamble_symbols = 8,
                                .sync_word = 0x12,
                                .iq_inverted = false,
                                .low_data_rate_optimize = false};
    EXPECT_EQ(link.lora, expected);
    EXPECT_EQ(link.power_dbm, 14);
    // No loss of its own: a peer on the link is as far away as the board says.
    EXPECT_FALSE(link.path_loss_db.has_value());
    // The 80 dB comes from the board's configuration, which applies because the link leaves its
    // own loss unset.
    EXPECT_EQ(board_config(Scenario{}).board_path_loss_db, 80.0);
    EXPECT_EQ(link.echo_delay, 500 * kNsPerMs);
    EXPECT_FALSE(link.echo);
    EXPECT_TRUE(link.sends.empty());
}

TEST(DefaultScenario, DefaultPeerEchoesAndSpeaksOnceOnTheLink) {
    // The default peer differs from the link only in its name, its echo and one packet at 9 s;
    // expect_on_link below confirms that the settings are shared.
    const PeerConfig p = default_peer();
    EXPECT_EQ(p.name, "echo-peer");
    EXPECT_TRUE(p.echo);
    ASSERT_EQ(p.sends.size(), 1u);
    EXPECT_EQ(p.sends[0].at, 9 * kNsPerS);
    EXPECT_EQ(p.sends[0].payload, bytes("hi from peer"));
    EXPECT_FALSE(p.sends[0].corrupt_crc);
    expect_on_link(p, default_link());
}

TEST(DefaultScenario, PeersWithoutSettingsTakeTheLink) {
    const Scenario s = parse_scenario(R"({"peers": [{"name": "plain"}]})");
    ASSERT_EQ(s.peers.size(), 1u);
    expect_on_link(s.peers[0], default_link());
    // A typed description must fall back to the same link as a file entry, or one peer would
    // behave differently depending on how it was given.
    expect_on_link(parse_peer_spec("name=typed", "peer1"), default_link());
}

TEST(Scenario, MissingFileIsNamed) {
    try {
        load_scenario("/nonexistent/dir/scenario.json");
        FAIL();
    } catch (const InputError& e) {
        // The path must appear in the message, so the user can see which file could not be read.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/scenario.json"), std::string::npos);
    }
}

}  // namespace
}  // namespace sim::scenario
