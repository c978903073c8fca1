// Command line and scenario files of the simulator program `loraprobe-sim`.
//
// Turns what the user typed (options, peer specs, a JSON scenario file) into a
// BoardConfig plus the program's own output settings. Everything here is pure: no file
// is written and no board is run, so tests can call it directly.
//
// Errors: every function throws UsageError with one line naming what is wrong (the
// option, the field, the offending text); nothing else escapes for bad input.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/peer.h"
#include "sim/board/board.h"

namespace sim::cli {

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxPayloadBytes = 255;  // one LoRa length byte
constexpr Nanos kDefaultUntil = 30 * kNsPerS;

// "500ms", "30s", "2m", "18h", "1.5s", "1h30m". A unit is required; negative numbers,
// garbage and values beyond what virtual time can hold are rejected.
Nanos parse_duration(std::string_view text);

// Comma-separated key=value list describing one scripted peer, e.g.
// "at=5s,payload=hello" or "at=5s,hex=68656c6c6f,sf=9,bw=125k,freq=470000000,loss=90,crc=bad".
// Keys: name, at, payload, hex, freq, sf, bw, cr, preamble, sync, crc (on|off|bad),
// iq (normal|inverted), power, loss, echo (on|off). `at` and one of payload/hex go together;
// without them the peer only listens (and echoes, if asked).
PeerConfig parse_peer_spec(std::string_view spec, std::string_view default_name);

// Scenario file contents (JSON); see the format in sim/cli/README.md and --help.
struct Scenario {
    std::optional<Nanos> until;
    std::optional<bool> default_peer;
    std::optional<ChipFault> chip_fault;
    std::optional<bool> crystal_fail;
    std::optional<bool> cal_stuck;
    std::optional<double> board_path_loss_db;
    std::vector<PeerConfig> peers;
};
Scenario parse_scenario(std::string_view json_text);
// Reads and parses a file; the error names the file.
Scenario load_scenario(const std::string& path);

// The peer `./run` shows by default: on the link test's settings, answers every packet
// it hears and sends one packet of its own while the board waits between its steps.
PeerConfig default_peer();

struct Options {
    BoardConfig board;  // ready to run (console streaming not yet set)
    bool timestamps = false;
    std::string spi_trace_path;  // empty: none
    std::string air_log_path;    // empty: none
    std::string image_path;      // empty: run the host build of the firmware
};

struct CommandLine {
    std::optional<std::string> help;  // set when --help was asked: print it and exit 0
    Options options;
};

// `args` excludes the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help (options and the scenario format).
std::string help_text();

}  // namespace sim::cli
