#include "invariance/known.h"

#include <gtest/gtest.h>

namespace invariance {

const std::map<std::string, std::string>& known_failing() {
    // Two packets that start at the same instant: the air decides for the one whose peer
    // is listed first (the air's rule, being mended).
    static const std::string kSameInstant =
        "the air judges packets that start at the same instant in the order their senders "
        "are listed (sim/air)";
    // Several boards hear one packet end: each board's SNR estimate (and any reception near
    // the sensitivity) is drawn from the air's one generator in the order of the radios'
    // ports, which follow the order the boards are listed in.
    static const std::string kDrawOrder =
        "the air draws the random outcomes of the receivers of one instant in the order of "
        "their ports, which follow the listing (sim/air)";
    // Peers with no crystal error of their own take one drawn from the air's one generator
    // as they are created, in the order they are listed: reordered, each peer gets another
    // peer's error, and the FSK receiver's frequency error (RegFei) reads otherwise.
    static const std::string kCrystalDrawOrder =
        "the air draws the crystal errors of peers that give none in the order the peers are "
        "listed (sim/air)";
    static const std::string kWorldFsk =
        "not explained yet: the FSK image in a world of one differs from alone (its air log "
        "from the packet at 1.44 s on; first seen as a FIFO read 31 ns later from 1.707 s "
        "on; sim/world, reported)";
    static const std::string kSameNanosecondLines =
        "not explained yet: with the cores paused, two boards' lines that start at the same "
        "nanosecond (4.778858 s) come out in the other order on the combined console, their "
        "SPI traces the same (tools/loraprobe-sim world_run, reported)";
    static const std::map<std::string, std::string> known = {
        {"fsk_links_image__world_of_one", kWorldFsk},
        {"two_boards_image__pause_every_7", kSameNanosecondLines},
        {"same_instant_collision__reversed", kSameInstant},
        {"two_boards_host__reversed", kDrawOrder},
        {"two_boards_image__reversed", kDrawOrder},
        {"boards_on_the_command_line__reversed", kDrawOrder},
        {"boards_on_the_command_line__rotated", kDrawOrder},
        {"peers_on_the_command_line_host__reversed", kDrawOrder},
        {"peers_on_the_command_line_host__rotated", kDrawOrder},
        {"peers_on_the_command_line_image__reversed", kDrawOrder},
        {"peers_on_the_command_line_image__rotated", kDrawOrder},
        {"fsk_link_image__reversed", kCrystalDrawOrder},
        {"fsk_link_image__rotated", kCrystalDrawOrder},
    };
    return known;
}

void expect_holds(const std::string& name, bool held, const std::string& report) {
    const auto known = known_failing().find(name);
    if (known == known_failing().end()) {
        EXPECT_TRUE(held) << name << " changed its result:" << report;
    } else if (held) {
        ADD_FAILURE() << name << " holds now: remove it from the known-failing list ("
                      << known->second << ")";
    } else {
        GTEST_SKIP() << "known to differ: " << known->second << report;
    }
}

}  // namespace invariance
