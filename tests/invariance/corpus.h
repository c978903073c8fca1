// The invariance corpus: runs of the simulator program described so that a transformation
// can rewrite them (peers and boards listed in another order, one board turned into a world
// of one, the host build swapped for the ARM image), and a generator of seeded random runs.
//
// A run is what a user types: a scenario file (JSON, written beside the run's outputs),
// --peer and --board descriptions, the firmware, and further options. Nothing here runs
// the program (see sim_run.h).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace invariance {

enum class Firmware : std::uint8_t {
    Host,      // the host build linked into the program
    Image,     // the LoRa test image, emulated (--image)
    FskImage,  // the FSK link test image, emulated (--image)
};

struct Run {
    std::string name;                    // letters, digits and underscores (a test name part)
    nlohmann::json scenario;             // the --scenario file's contents; null: no file
    std::vector<std::string> peers;      // --peer descriptions, in order
    std::vector<std::string> boards;     // --board descriptions, in order
    Firmware firmware = Firmware::Host;  // the one board's, or every board's without image=
    std::vector<std::string> options;    // the rest (--until, --seed, --no-default-peer, ...)
    // Virtual length of the run; stepping every tick or pacing it to the wall clock is
    // affordable only for short runs.
    bool short_run = true;
    // Whether stepping every tick is affordable in the suite (an image stepped tick by
    // tick emulates every instruction of every wait: a few seconds of virtual time only).
    bool steppable = true;
};

// Whether the run puts several boards on one air (--board or the file's "boards").
bool is_world(const Run& run);
// Whether any board of the run runs an ARM image on the emulator.
bool emulates(const Run& run);
// The seed the program takes for the run: --seed, else the file's "seed", else 1.
std::uint64_t run_seed(const Run& run);

// Every scenario in the scenarios directory (default.json aside), each on the host build
// and on the ARM image; runs of both images with peers given as --peer descriptions;
// worlds of --board descriptions mixing host and emulated boards; and the hand-made cases
// that show a known fault (see the test's list).
std::vector<Run> corpus();

// A seeded random run: LoRa and FSK peers (on the link and off it, near the sensitivity),
// echoes, packets that overlap on the air, sometimes several boards powered up at odd
// times, on the host build or an image. The same seed gives the same run.
Run generated(std::uint64_t seed);

// The seeds of the generated runs in the suite: `count` of them from 1. The suite takes the
// count from LORAPROBE_INVARIANCE_SEEDS (scripts/invariance.sh --seeds N), else a few.
std::vector<std::uint64_t> generated_seeds();

}  // namespace invariance
