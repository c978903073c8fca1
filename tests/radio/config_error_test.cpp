// The board's default reports: a fatal configuration error is one console line in the
// firmware's format, then the terminal stop; a chip fault is one line, and start-up goes
// on. printf and Error_Handler are replaced for
// this one test program: the first records the text, the second unwinds instead of
// halting.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sx1276-board.h"

namespace {
std::string gConsole;
struct Halted {};
}  // namespace

extern "C" int radio_test_printf(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gConsole += line;
    return n;
}

[[noreturn]] void Error_Handler() {
    throw Halted{};
}

TEST(ConfigError, DefaultReportPrintsOneLineThenStops) {
    gConsole.clear();
    EXPECT_THROW(SX1276OnConfigError("LoRa bandwidth index", 3), Halted);
    EXPECT_EQ(gConsole, "radio config error: LoRa bandwidth index 3\r\n");
}

TEST(ConfigError, LargeValuesArePrintedWhole) {
    gConsole.clear();
    EXPECT_THROW(SX1276OnConfigError("FSK bandwidth", 300000), Halted);
    EXPECT_EQ(gConsole, "radio config error: FSK bandwidth 300000\r\n");
}

TEST(ChipError, DefaultReportPrintsOneLineAndReturns) {
    gConsole.clear();
    EXPECT_NO_THROW(SX1276OnChipError("image calibration did not finish"));
    EXPECT_EQ(gConsole, "radio error: image calibration did not finish\r\n");
}
