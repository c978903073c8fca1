// The test application's link for tests that place peers by hand: the same
// scenarios/default.json the program runs with, read through the scenario library, so a
// test and a run never disagree on frequency, SF, bandwidth or power.
#pragma once

#include <string>

#include "sim/scenario/scenario.h"

namespace test_support {

inline sim::PeerConfig link_peer(std::string name = "peer") {
    sim::PeerConfig peer = sim::scenario::default_link();
    peer.name = std::move(name);
    return peer;
}

}  // namespace test_support
