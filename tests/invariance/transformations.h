// What must not change a run's result, as rewrites of a run: the same run with its peers
// and boards listed in another order, with every tick stepped, as a world of one board,
// on the other build, paced to the wall clock, with the emulator stopped every k
// instructions. Each says what of the two outcomes it compares and how it normalises the
// differences the program documents (a world's naming), and nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "invariance/corpus.h"
#include "invariance/sim_run.h"

namespace invariance {

// A run as a transformation rewrote it, and options to add to its command line.
struct Variant {
    Run run;
    std::vector<std::string> extra;
};

enum class Compare : std::uint8_t {
    // Exit status, console, every output file and stderr, byte for byte.
    Everything,
    // The same, but the emulator's "M instructions emulated" (the work the emulator did,
    // which stepping every tick or stopping the core changes by design; its cycles,
    // virtual time, must not change).
    WorkAside,
    // The same after undoing the naming a world documents for its boards (see
    // world_of_one in transformations.cpp).
    WorldOfOne,
    // The console only (host build against the ARM image).
    Console,
};

struct Transformation {
    const char* name;
    // The rewritten run, or nothing where the transformation does not apply (a single peer
    // has no other order; an 18 h run is not stepped tick by tick).
    std::function<std::optional<Variant>(const Run&)> apply;
    Compare compare;
    // Where the program cannot do it yet: why (the test is skipped with it).
    std::function<std::optional<std::string>()> unavailable = [] { return std::nullopt; };
};

const std::vector<Transformation>& transformations();

// The differences between two outcomes under `compare`, one line each (empty: none).
// `world` says whether the plain run is a world (its per-board summary lines are listed in
// the boards' order, which a reordering changes).
std::vector<std::string> differences(const Outcome& plain, const Outcome& changed, Compare compare,
                                     bool world);

// The name of the board a world of one is made of.
inline constexpr const char* kSoloBoard = "solo";

}  // namespace invariance
