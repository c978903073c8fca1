// Worlds of several boards as a scenario describes them: the "boards" (and --board
// descriptions), the path-loss model, explicit links, and the plan a world is built from.
// Internal to the scenario library (parse_board_spec and world_plan are its public face).
#pragma once

#include "sim/scenario/json_reader.h"

namespace sim::scenario::detail {

// The world part of a scenario file: boards, path-loss model, explicit links.
void parse_world(const Json& root, Scenario& scenario);

}  // namespace sim::scenario::detail
