// Scenarios: what runs on and around one board, as a file (JSON) or as peer descriptions
// typed on a command line, turned into a BoardConfig.
//
// To use it: parse_scenario / load_scenario read a file, parse_peer_spec reads one
// "key=value,..." peer, board_config fills in the defaults (run length, the default echo
// peer) and gives the board's configuration. Everything here is pure: no file is written
// and no board is run.
//
// Errors: every function throws InputError with one line naming what is wrong (the field,
// the offending text); nothing else escapes for bad input.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/peer.h"
#include "sim/air/propagation.h"
#include "sim/board/board.h"
#include "sim/world/world.h"

namespace sim::scenario {

class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxPayloadBytes = 255;  // one LoRa length byte
constexpr Nanos kDefaultUntil = 30 * kNsPerS;
// Longest duration accepted anywhere (run length, send times, echo delays): 100000 h, so
// that any time in a run plus any delay stays far inside the 64-bit nanosecond clock.
constexpr Nanos kLongestDuration = 100'000ULL * 3600 * kNsPerS;
// Largest scenario file read (a bound, so /dev/zero or a runaway file cannot eat memory).
constexpr std::size_t kMaxScenarioBytes = 16u << 20;

// "500ms", "30s", "2m", "18h", "1.5s", "1h30m". A unit is required, each unit at most
// once and largest first; negative numbers, garbage and values above kLongestDuration are
// rejected.
Nanos parse_duration(std::string_view text);

// "ok", "absent", "miso-high" or "held-in-reset"; `what` names the source in the error.
ChipFault parse_chip(std::string_view text, const std::string& what);

// A random generator seed: an integer >= 0.
std::uint64_t parse_seed(std::string_view text, const std::string& what);

// Comma-separated key=value list describing one scripted peer, e.g.
// "at=5s,payload=hello" or "at=5s,hex=68656c6c6f,sf=9,bw=125k,freq=470000000,loss=90,crc=bad".
// Keys: name, at, payload, hex, modem (lora|fsk), freq, preamble, sync, crc (on|off|bad),
// power, loss, ppm, echo (on|off); LoRa only: sf, bw, cr, iq (normal|inverted), header
// (explicit|implicit), ldro (on|off); FSK only: bitrate, fdev, format (fixed|variable).
// `preamble` and `sync` follow the modem: LoRa symbols and a one-byte sync word, FSK
// bytes and a sync word of 1..8 bytes (or off). `at` and one of payload/hex go together;
// without them the peer only listens (and echoes, if asked).
PeerConfig parse_peer_spec(std::string_view spec, std::string_view default_name);

// One board of a world of several (a scenario's "boards" entry or a --board description):
// "name=b,boot_at=1s,image=ELF,loss=85,ppm=-2,seed=7,x=100,y=0,z=0". Without an image the
// board runs the host build.
struct BoardSpec {
    std::string name;
    Nanos boot_at = 0;
    std::string image;                   // ARM image to emulate; empty: the host build
    std::optional<double> path_loss_db;  // to every other radio; unset: the scenario's board loss
    std::optional<double> crystal_ppm;   // unset: drawn from the air's generator
    std::optional<std::uint64_t> seed;   // unset: the scenario's seed + the board's index
    std::optional<std::array<double, 3>> position;  // metres
};
BoardSpec parse_board_spec(std::string_view spec);

// A loss set for one pair of radios (boards or peers, by name).
struct LinkLoss {
    std::string a;
    std::string b;
    double loss_db = 0;
};

// Scenario file contents (JSON); the format is in tools/loraprobe-sim/README.md and --help.
// Unset fields take the defaults board_config applies; a peer's unset settings, the link's.
// The firmware a board runs: the LoRa test application (the host build, or the image
// given) or the FSK link test (its ARM image, loraprobe-fsk.elf).
enum class Firmware : std::uint8_t { LoRa, Fsk };
// "lora" or "fsk"; throws InputError naming `what` otherwise.
Firmware parse_firmware(std::string_view text, const std::string& what);

struct Scenario {
    std::optional<Firmware> firmware;
    std::optional<Nanos> until;
    std::optional<std::uint64_t> seed;
    std::optional<bool> default_peer;
    std::optional<ChipFault> chip_fault;
    std::optional<bool> crystal_fail;
    std::optional<bool> cal_stuck;
    std::optional<double> board_path_loss_db;
    std::optional<std::uint8_t> chip_version;
    std::optional<bool> tx_never_ends;
    std::optional<double> crystal_ppm;
    std::vector<PeerConfig> peers;
    // Several boards on one air (empty: one board, the scenario's "board").
    std::vector<BoardSpec> boards;
    PathLossModel path_loss;
    std::vector<LinkLoss> links;
};
Scenario parse_scenario(std::string_view json_text);
// Reads and parses a file; the error names the file.
Scenario load_scenario(const std::string& path);

// The test application's link (scenarios/default.json, built in): every peer, from a
// file or a --peer description, starts from it and changes only what it names. Throws
// InputError if the built-in file is malformed.
const PeerConfig& default_link();

// The peer a run has unless told otherwise (scenarios/default.json): on the link, answers
// every packet it hears and sends one packet of its own while the board waits between its
// steps.
PeerConfig default_peer();

// The board the scenario describes: the default peer first (unless left out), then the
// scenario's peers in order.
BoardConfig board_config(const Scenario& scenario);

// A world of several boards: each board's configuration (the scenario's board settings,
// then the board's own), the peers on the air, and the loss of every pair of radios that
// is set (an explicit link first, else from both positions). Throws InputError for two
// radios of one name or a link naming an unknown radio.
struct WorldPlan {
    std::uint64_t seed = 1;
    Nanos until = kDefaultUntil;
    std::vector<PeerConfig> peers;
    std::vector<WorldBoardConfig> boards;
    std::vector<std::string> images;  // per board; empty: the host build
    std::vector<LinkLoss> links;
};
WorldPlan world_plan(const Scenario& scenario);

}  // namespace sim::scenario
