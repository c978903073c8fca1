// The driver's default report of a fatal configuration error: one console line in the
// firmware's format, then the terminal stop. printf and Error_Handler are replaced for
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
std::uint32_t gGuardDepth = 0;
std::uint32_t gDepthAtPrint = 0;
struct Halted {};
}  // namespace

extern "C" int radio_test_printf(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gConsole += line;
    gDepthAtPrint = gGuardDepth;
    return n;
}

[[noreturn]] void Error_Handler() {
    throw Halted{};
}

// The DIO guard as the reports hold it around their line.
namespace irq {
void dio_hold() {
    ++gGuardDepth;
}
void dio_release() {
    --gGuardDepth;
}
std::uint32_t dio_hold_depth() {
    return gGuardDepth;
}
}  // namespace irq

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

TEST(ChipError, DefaultReportPrintsOneLineUnderTheGuardThenStops) {
    gConsole.clear();
    gDepthAtPrint = 0;
    EXPECT_THROW(SX1276OnChipError("image calibration did not finish"), Halted);
    EXPECT_EQ(gConsole, "radio error: image calibration did not finish\r\n");
    EXPECT_EQ(gDepthAtPrint, 1u) << "the line is printed with the DIO interrupts held off";
}
