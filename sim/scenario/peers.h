// Scripted peers as a scenario describes them: the settings shared by a scenario file's
// "peers" and the --peer descriptions, the link every peer starts from, and the default
// peer. Internal to the scenario library (parse_peer_spec, default_link and default_peer
// are its public face, in scenario.h).
#pragma once

#include <string>

#include "sim/scenario/json_reader.h"

namespace sim::scenario::detail {

// A peer of a scenario file: starts from `link`, named `name` unless it names itself.
PeerConfig json_peer(const Json& value, const std::string& what, const PeerConfig& link,
                     std::string name);

}  // namespace sim::scenario::detail
