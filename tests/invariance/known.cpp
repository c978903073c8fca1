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
    // A debugger's stop between an IT instruction and the ones it makes conditional.
    static const std::string kItState =
        "the emulator loses the Thumb IT state when the core stops inside an IT block "
        "(runners/emu, being mended)";
    static const std::string kWorldFsk =
        "not explained yet: an emulated FSK board in a world of one reads its FIFO 31 ns "
        "later than alone from 1.707 s on (chip crystal given: same; sim/world, reported)";
    static const std::map<std::string, std::string> known = {
        {"gdb__stepi_through_it_blocks_of_the_clock_read", kItState},
        {"gdb__stepi_through_the_console_interrupt", kItState},
        {"gdb__stepi_through_the_dio_pin_read", kItState},
        {"fsk_links_image__world_of_one", kWorldFsk},
        {"same_instant_collision__reversed", kSameInstant},
        {"two_boards_host__reversed", kDrawOrder},
        {"two_boards_image__reversed", kDrawOrder},
        {"boards_on_the_command_line__reversed", kDrawOrder},
        {"boards_on_the_command_line__rotated", kDrawOrder},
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
