/*
 * Turns the argument list into settings ready to run, or into the help text. CLI11 only collects
 * the raw values; the code after it checks them, loads the scenario, lays the command line's
 * values over it, and from the merged scenario builds one board's configuration or a plan for
 * several boards. That order matters, because each stage reads what the earlier ones left in the
 * options and the scenario. The small parsers accept a text only when all of it was consumed, and
 * name the option in their error.
 */
#include "tools/loraprobe-sim/cli_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <tuple>

#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

namespace {
// The FSK link test's image, where the target build leaves it.
constexpr const char* kFskImage = LORAPROBE_FSK_IMAGE;

// The text of --help around what the sink table gives (the outputs, and which of them
// write one file per board).
constexpr std::string_view kHelpHead =
    R"(loraprobe-sim: runs the loraprobe firmware on a virtual board (STM32F103 + SX1276)
with scripted radios on the air, and streams its serial console to stdout.

Usage: loraprobe-sim [options]

Options:
  --until DURATION     stop at this virtual time (default 30s); units ms, s, m, h
                       (e.g. 500ms, 30s, 2m, 18h, 1h30m)
  --peer SPEC          add a scripted peer (repeatable). SPEC is key=value,... with keys
                         name, at (send time), payload (text) or hex (bytes),
                         freq (Hz, or 470M), sf (6..12), bw (7.8k..500k), cr (4/5..4/8),
                         preamble (symbols), sync (0x12), crc (on|off|bad),
                         iq (normal|inverted), header (explicit|implicit; SF6 needs
                         implicit), ldro (on|off; default: on for symbols over 16 ms),
                         power (dBm), loss (path loss to the board, dB), ppm (crystal
                         error; default: drawn within +-5 ppm),
                         echo (on|off: answer every packet heard), echo_delay,
                         modem (lora|fsk); an FSK peer takes bitrate (b/s, 4.8k),
                         fdev (Hz, 5k), format (fixed|variable), preamble (bytes),
                         sync (1..8 bytes in hex, e.g. 0xC194C1) instead of sf/bw/cr/
                         iq/header/ldro
                       e.g. at=5s,payload=hello
                            at=5s,hex=68656c6c6f,sf=9,bw=125k,freq=470000000,loss=90,crc=bad
                       Unset keys take the link test's settings (470 MHz, SF9, 125 kHz,
                       4/5, preamble 8, CRC on, sync 0x12, 14 dBm, the board's loss).
  --scenario FILE      load a JSON scenario (format below); options given on the command
                       line take precedence
  --no-default-peer    leave out the default echo peer
  --chip KIND          ok (default), absent (nothing on the bus), miso-high (MISO
                       stuck at 1) or held-in-reset (NRESET held low on the module)
  --seed N             seed of the run's random generator (default 1): packet loss near
                       the sensitivity, SNR estimates, crystal errors, random bits; the
                       same seed gives the same run
  --crystal-fail       the 8 MHz crystal never starts
  --cal-stuck          the transceiver's image calibration never ends
  --timestamps         prefix console lines with the virtual time
)";

// Follows the output options that come from the sink table. It breaks off in the middle of a
// sentence, whose subject is the list of per-board options inserted after it.
constexpr std::string_view kHelpAfterOutputs =
    R"(  --pty                put USART1 on a pseudo-terminal (its path is printed on stderr)
                       for picocom, minicom or screen; bytes typed there reach USART1 RX
  --no-skip            step every tick and emulate every instruction: no idle time is
                       passed at once (slow; the results must be the same as without it)
  --realtime[=SPEED]   pace virtual time to the wall clock, SPEED times as fast as real
                       time (default 1; e.g. 0.5, 10), for a person watching
  --board SPEC         add a board running the firmware (repeatable; two or more put
                       several boards on one air, in one virtual time). SPEC is
                       key=value,... with keys name (required), boot_at (power-up time),
                       image (ARM image to emulate; default: the host build, one process
                       per board), loss (dB to every other radio), ppm (crystal error),
                       seed (the board's own generator), x, y, z (position in metres,
                       losses from the scenario's path-loss model)
                       e.g. --board name=a --board name=b,boot_at=1s,image=fw.elf
                       The console lines on stdout then start with "[name] " (after the
                       timestamp); )";

// Begins with a space and a verb because it completes the sentence left open by the piece before,
// after the inserted list of options. An edit to either piece has to keep that sentence whole.
constexpr std::string_view kHelpTail = R"( write one
                       file per board (spi.jsonl -> spi.a.jsonl; a device or FIFO is
                       written as it is, by every board); --air-log stays one file;
                       not with --gdb, --pty or --realtime
  --firmware NAME      lora (default): the LoRa test application; fsk: the FSK link test,
                       its ARM image (build/stm32/firmware/loraprobe-fsk.elf) in the CPU
                       emulator unless --image names another (the host build links the
                       LoRa application only)
  --image ELF          run the ARM image in the CPU emulator instead of the host build
                       (with boards: for every board without image=); the image comes
                       from the stm32 build: cmake --preset stm32 && cmake --build
                       --preset stm32 gives build/stm32/firmware/loraprobe.elf
  --gdb PORT           (with --image) serve gdb on 127.0.0.1:PORT (0: any free port; the
                       port is printed on stderr): the core waits halted at the reset
                       vector until gdb attaches, and virtual time stands still while it
                       is halted; after gdb detaches the run goes on to its end
  --emu-pause-every K[:SEED]
                       (emulated boards) stop and at once resume each core every K
                       instructions, or after a random 1..K drawn from SEED; a check that
                       results do not depend on where the emulator stops (they must not
                       change); slower
  -h, --help           show this text

Default: a healthy board and one peer ("echo-peer") on the link test's settings that
answers every packet it hears and sends "hi from peer" at 9 s.

Exit status: 0 time limit reached; 2 the firmware halted; 3 the core locked up;
1 the host side failed (an output or the console could not be written, the simulator
crashed, the image could not be read); 64 bad usage; 128+N stopped by signal N
(130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 141 stdout's reader went away, e.g. | head).
However the run ends, stderr ends with "loraprobe-sim: <why it ended> at <t> s virtual;
<n> datasheet-rule warnings; seed <s>", each warning on a line of its own before
it, and every output holds what happened up to that point.

Output files are written as the run goes into FILE.partial-XXXXXX beside FILE and
renamed over FILE when the run ends (a terminal, pipe or device is written directly);
an output that is the same file as another output, as --image/--scenario or as stdout
(the console) is refused.
With several boards a device or FIFO takes every board's lines as it is (--pcap and --vcd,
one header per file, refuse it unless it is /dev/null). An output that cannot be written
ends the run with status 1 and a line naming it; with --pty, console bytes no terminal
read in time are counted on stderr at the end.

Scenario file (JSON; every key optional, unknown keys are errors):
  {
    "firmware": "lora",   (or "fsk", as --firmware)
    "until": "30s",
    "seed": 1,
    "default_peer": false,
    "board": {"chip": "ok", "crystal_fail": false, "cal_stuck": false,
              "path_loss_db": 80, "chip_version": "0x12", "tx_never_ends": false,
              "crystal_ppm": 0},
    "boards": [{"name": "a", "position": [0, 0]},
               {"name": "b", "boot_at": "1s", "image": "fw.elf", "position": [500, 0],
                "loss": 80, "ppm": 0, "seed": 7}],
    "path_loss": {"model": "free-space"}   (or "log-distance", "exponent": 2.7,
                                             "reference_m": 1),
    "links": [{"between": ["a", "p1"], "loss": 95}],
    "peers": [
      {"name": "p1", "freq": 470000000, "sf": 9, "bw": "125k", "cr": "4/5",
       "preamble": 8, "sync": "0x12", "crc": true, "iq": "normal",
       "header": "explicit", "ldro": false, "power": 14, "loss": 80, "ppm": 0,
       "echo": false, "echo_delay": "500ms",
       "sends": [{"at": "5s", "payload": "hello"},
                 {"at": "7s", "hex": "68656c6c6f", "bad_crc": true}]}
    ]
  }
Payloads hold at most 255 bytes. Times are duration strings.
)";

}  // namespace

// The pieces are joined without separators, so each must bring its own line breaks and spaces. The
// outputs and the list of per-board options are generated, which keeps them in step with the sink
// table when a row is added.
std::string help_text() {
    return std::string(kHelpHead) + sinks_help() + std::string(kHelpAfterOutputs) +
           per_board_options() + std::string(kHelpTail);
}

// Looks the option up by its full name, dashes included. The static empty string lets a reference
// be returned when nothing matches, so an unknown option reads the same as one that was not given.
// A returned path refers into the outputs list and lasts only as long as that entry does.
const std::string& Options::output(std::string_view option) const {
    static const std::string kNone;
    for (const NamedPath& out : outputs) {
        if (out.option == option) {
            return out.path;
        }
    }
    return kNone;
}

// The fixed format leaves out exponents: for "1e2" parsing stops at the "e", the end is not
// reached and the text is refused. Leading spaces and a plus sign are refused as well.
double parse_speed(const std::string& text, const char* option) {
    constexpr double kMaxSpeed = 1000.0;
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // Writing the test as not above zero also catches NaN, which from_chars can produce and which
    // would pass a plain "at or below zero" test. Infinity fails against the maximum.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !(value > 0.0) || value > kMaxSpeed) {
        throw UsageError(std::string(option) + ": \"" + text +
                         "\" is not a speed factor (a number above 0 and at most 1000, e.g. 1 "
                         "or 0.5)");
    }
    return value;
}

// Parsing into a type wider than the result lets 70000 be read in full and then refused by the
// range test, instead of being cut down to a valid port. A minus sign does not parse for an
// unsigned type, and a number too large even for the wide type sets the error code.
std::uint16_t parse_port(const std::string& text, const char* option) {
    constexpr unsigned long kMaxPort = 65535;
    unsigned long port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        port > kMaxPort) {
        throw UsageError(std::string(option) + ": \"" + text +
                         "\" is not a TCP port (0..65535, 0 for any free one)");
    }
    return static_cast<std::uint16_t>(port);
}

// Splits at the first colon and parses both halves in full. "10:42" gives {10, 42}; "7" has no
// colon, so the seed text becomes "0" and the result is {7, 0}, the same as for "7:0". "7:" leaves
// an empty seed and is refused, and so is "1:2:3", whose seed text "2:3" stops at the second
// colon.
std::pair<std::uint32_t, std::uint64_t> parse_pause_schedule(const std::string& text,
                                                             const char* option) {
    const auto colon = text.find(':');
    const std::string k_text = text.substr(0, colon);
    const std::string seed_text = colon == std::string::npos ? "0" : text.substr(colon + 1);
    std::uint32_t k = 0;
    std::uint64_t seed = 0;
    const auto k_end = std::from_chars(k_text.data(), k_text.data() + k_text.size(), k);
    const auto seed_end =
        std::from_chars(seed_text.data(), seed_text.data() + seed_text.size(), seed);
    if (k_text.empty() || k_end.ec != std::errc{} || k_end.ptr != k_text.data() + k_text.size() ||
        k == 0 || seed_text.empty() || seed_end.ec != std::errc{} ||
        seed_end.ptr != seed_text.data() + seed_text.size()) {
        throw UsageError(std::string(option) + ": \"" + text +
                         "\" is not K or K:SEED (K instructions between pauses, at least 1; "
                         "SEED a number, e.g. 7 or 10:42)");
    }
    return {k, seed};
}

// Options that override the scenario are first held as optional text, so that one not given can be
// told from one given and leaves the scenario's value alone. They are parsed only after the
// scenario file has been loaded.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CLI::App app{"loraprobe-sim", "loraprobe-sim"};
    app.set_help_flag();  // --help is handled below, with the full text
    bool help = false;
    std::optional<std::string> until;
    std::vector<std::string> peers;
    std::optional<std::string> scenario_path;
    bool no_default_peer = false;
    std::optional<std::string> chip;
    std::optional<std::string> seed;
    bool crystal_fail = false;
    bool cal_stuck = false;
    bool no_skip = false;
    CommandLine result;
    // The options are filled in place through this reference, and CLI11 writes straight into some
    // of its members during the parse.
    Options& options = result.options;

    app.add_flag("-h,--help", help);
    app.add_option("--until", until);
    // Each use takes exactly one value and repeated uses are all kept. Without the limit, an
    // option bound to a vector would also take the words that follow it as further values.
    app.add_option("--peer", peers)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--scenario", scenario_path);
    app.add_flag("--no-default-peer", no_default_peer);
    app.add_option("--chip", chip);
    app.add_option("--seed", seed);
    app.add_flag("--crystal-fail", crystal_fail);
    app.add_flag("--cal-stuck", cal_stuck);
    app.add_flag("--timestamps", options.timestamps);
    for (const SinkRow& row : sink_table()) {
        options.outputs.push_back({std::string(row.option), {}});
    }
    // A second loop is needed because CLI11 keeps a reference to each path until the parse.
    // Binding while the list was still growing would leave references to moved entries, so nothing
    // may be added to the outputs between here and the parse.
    for (NamedPath& output : options.outputs) {
        app.add_option(output.option, output.path);
    }
    app.add_flag("--pty", options.pty);
    app.add_flag("--no-skip", no_skip);
    std::string realtime;
    // The value may be left out: the text then stays empty, and the count of the option tells a
    // bare --realtime from none at all.
    app.add_option("--realtime", realtime)->expected(0, 1);
    app.add_option("--image", options.image_path);
    std::optional<std::string> firmware;
    app.add_option("--firmware", firmware);
    std::optional<std::string> gdb_port;
    app.add_option("--gdb", gdb_port);
    std::vector<std::string> boards;
    app.add_option("--board", boards)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::optional<std::string> pause_schedule;
    app.add_option("--emu-pause-every", pause_schedule);

    // The parser expects a program name in first place and skips it, while the arguments come
    // without one. The pointer array refers into these strings, so they must stay unchanged until
    // the parse is over.
    std::vector<std::string> argv_storage = {"loraprobe-sim"};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& a : argv_storage) {
        argv.push_back(a.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        // Messages from CLI11 may span several lines, but an error here is promised to be a single
        // line.
        std::replace(message.begin(), message.end(), '\n', ' ');
        throw UsageError(message + " (see --help)");
    }
    // Help is answered before any value is checked or the scenario is read, so a bad port or a
    // missing scenario file does not get in its way. An argument that CLI11 itself refuses has
    // already thrown by now.
    if (help) {
        result.help = help_text();
        return result;
    }

    // An empty path means "not asked for" everywhere else, so an option given with an empty name
    // would be silently ignored without this check. The image joins a copy of the list, because
    // the outputs themselves must keep one entry for each row of the sink table.
    std::vector<NamedPath> files = options.outputs;
    files.push_back({"--image", options.image_path});
    for (const NamedPath& file : files) {
        if (app.count(file.option) > 0 && file.path.empty()) {
            throw UsageError(file.option + ": empty file name");
        }
    }

    if (app.count("--realtime") > 0) {
        options.realtime = realtime.empty() ? 1.0 : parse_speed(realtime, "--realtime");
    }

    // Options given on the command line take precedence over the scenario file.
    scenario::Scenario scenario;
    // Loading comes before all the overrides below, since it replaces the whole scenario. Without
    // a file they apply to a default one.
    if (scenario_path) {
        options.scenario_path = *scenario_path;
        scenario = scenario::load_scenario(*scenario_path);
    }
    if (firmware) {
        scenario.firmware = scenario::parse_firmware(*firmware, "--firmware");
    }
    // The firmware may come from the file or from the command line, so this waits for both. From
    // here on the built-in image counts as if --image had named it: it satisfies --gdb and
    // --emu-pause-every and is handed to boards without an image of their own.
    if (scenario.firmware == scenario::Firmware::Fsk && options.image_path.empty()) {
        options.image_path = kFskImage;
    }

    if (gdb_port) {
        if (options.image_path.empty()) {
            throw UsageError("--gdb: needs --image (gdb debugs the ARM image in the emulator)");
        }
        options.gdb_port = parse_port(*gdb_port, "--gdb");
    }
    if (until) {
        try {
            scenario.until = scenario::parse_duration(*until);
        } catch (const UsageError& e) {
            // The duration parser is not told which option it serves, so the name is put in front
            // of its message here.
            throw UsageError(std::string("--until: ") + e.what());
        }
    }
    if (chip) {
        scenario.chip_fault = scenario::parse_chip(*chip, "--chip");
    }
    if (seed) {
        scenario.seed = scenario::parse_seed(*seed, "--seed");
    }
    // This and the next switch can only turn a fault on. Assigning the flag directly would let a
    // missing option clear a fault that the scenario file asked for.
    if (crystal_fail) {
        scenario.crystal_fail = true;
    }
    if (cal_stuck) {
        scenario.cal_stuck = true;
    }
    if (no_default_peer) {
        scenario.default_peer = false;
    }
    // Peers from the command line are added after the scenario's own. The number in the second
    // argument counts only the --peer options, from 1, whatever the file already holds.
    for (std::size_t i = 0; i < peers.size(); i++) {
        scenario.peers.push_back(
            scenario::parse_peer_spec(peers[i], "peer" + std::to_string(i + 1)));
    }
    for (const std::string& spec : boards) {
        scenario.boards.push_back(scenario::parse_board_spec(spec));
    }
    // Everything that shapes the board must be in the scenario by now. The assignment replaces the
    // whole board configuration, so settings that come from the program's options can only be made
    // after it.
    options.board = scenario::board_config(scenario);
    options.board.skip_idle_ticks = !no_skip;
    // Boards from the file and from --board count alike, and a single one is enough to choose the
    // world and rule out the modes below.
    if (!scenario.boards.empty()) {
        if (options.gdb_port) {
            throw UsageError("--gdb: debugs one board; not with several boards");
        }
        if (options.pty) {
            throw UsageError("--pty: serves one board's USART1; not with several boards");
        }
        if (options.realtime) {
            throw UsageError("--realtime: paces one board; not with several boards");
        }
        // Runs before the plan is made, so that the plan sees the final images. A board's own
        // image wins; if no common image was given either, the field stays empty, which means the
        // host build.
        for (scenario::BoardSpec& board : scenario.boards) {
            if (board.image.empty()) {
                board.image = options.image_path;
            }
        }
        options.world = scenario::world_plan(scenario);
        // Each board in the plan has a configuration of its own, so the setting made on the single
        // board above does not reach it.
        for (WorldBoardConfig& board : options.world->boards) {
            board.config.skip_idle_ticks = !no_skip;
        }
    } else {
        // These outputs exist only as one file per board, so asking for one in a single-board run
        // is an error and not quietly ignored.
        for (const SinkRow& row : sink_table()) {
            if (row.several_boards_only && !options.output(row.option).empty()) {
                throw UsageError(std::string(row.option) +
                                 ": writes each board's file; needs --board or \"boards\"");
            }
        }
    }
    if (pause_schedule) {
        // Pausing needs an emulated core: either a common image, or at least one board in the plan
        // with an image. In a mixed world one such board is enough for the option to be accepted.
        const bool emulated =
            !options.image_path.empty() ||
            (options.world &&
             std::any_of(options.world->images.begin(), options.world->images.end(),
                         [](const std::string& image) { return !image.empty(); }));
        if (!emulated) {
            throw UsageError(
                "--emu-pause-every: stops the emulated core; needs --image or a board with "
                "image=");
        }
        std::tie(options.emu_pause_every, options.emu_pause_seed) =
            parse_pause_schedule(*pause_schedule, "--emu-pause-every");
    }
    options.board.stream_timestamps = options.timestamps;
    return result;
}

}  // namespace sim::cli
