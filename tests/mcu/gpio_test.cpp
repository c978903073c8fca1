/*
 * Checks how a GPIO port turns its registers into pin modes and levels. Most tests use a GpioPort
 * on its own: they write the mode and ODR, sometimes drive a pin from outside, and read back
 * level(), IDR or ODR. The last test goes through a whole Mcu, where the port's clock must be on
 * first, and collects the output changes reported to a callback.
 */
#include "sim/mcu/gpio.h"

#include <gtest/gtest.h>

#include <ostream>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

using mcu::GpioPort;
using Mode = GpioPort::Mode;

struct ModeCase {
    std::uint32_t nibble;  // CNF[1:0] MODE[1:0]
    Mode mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << "nibble 0x" << std::hex << c.nibble;
}

class GpioModes : public testing::TestWithParam<ModeCase> {};

TEST_P(GpioModes, NibbleDecodesAsTheReferenceManualTable) {
    const ModeCase& c = GetParam();
    // The first and last pin of each register: CRL holds pins 0..7 and CRH pins 8..15, so pin 15
    // is shifted by 4 * 7 = 28 within CRH.
    for (int pin : {0, 7, 8, 15}) {
        GpioPort port;
        port.write(pin < 8 ? GpioPort::CRL : GpioPort::CRH, c.nibble << (4 * (pin % 8)));
        EXPECT_EQ(port.mode(pin), c.mode)
            << "nibble 0x" << std::hex << c.nibble << " pin " << std::dec << pin;
    }
}

// to_string() prints decimal, so the row for nibble 0xC runs as nibble_12.
INSTANTIATE_TEST_SUITE_P(
    Table, GpioModes,
    testing::Values(ModeCase{0x0, Mode::Analog}, ModeCase{0x4, Mode::InputFloating},
                    ModeCase{0x8, Mode::InputPull}, ModeCase{0xC, Mode::Reserved},
                    ModeCase{0x1, Mode::OutputPushPull}, ModeCase{0x2, Mode::OutputPushPull},
                    ModeCase{0x3, Mode::OutputPushPull}, ModeCase{0x6, Mode::OutputOpenDrain},
                    ModeCase{0xA, Mode::AltPushPull}, ModeCase{0xB, Mode::AltPushPull},
                    ModeCase{0xF, Mode::AltOpenDrain}),
    [](const auto& info) { return "nibble_" + std::to_string(info.param.nibble); });

TEST(Gpio, ResetStateIsFloatingInputs) {
    GpioPort port;
    EXPECT_EQ(port.read(GpioPort::CRL), 0x4444'4444u);
    EXPECT_EQ(port.read(GpioPort::CRH), 0x4444'4444u);
    EXPECT_EQ(port.read(GpioPort::IDR), 0u);
}

struct BsrrCase {
    const char* name;
    std::uint32_t odr_before;
    std::uint32_t offset;
    std::uint32_t value;
    std::uint32_t odr_after;
};

void PrintTo(const BsrrCase& c, std::ostream* os) {
    *os << c.name;
}

class GpioSetReset : public testing::TestWithParam<BsrrCase> {};

TEST_P(GpioSetReset, OdrAfterWrite) {
    const BsrrCase& c = GetParam();
    GpioPort port;
    port.write(GpioPort::ODR, c.odr_before);
    port.write(c.offset, c.value);
    EXPECT_EQ(port.read(GpioPort::ODR), c.odr_after) << c.name;
}

// In the row for both halves, 0x00F0'0001 clears bits 4..7 and sets bit 0, which takes ODR from
// 0x00F0 to 0x0001.
INSTANTIATE_TEST_SUITE_P(
    Table, GpioSetReset,
    testing::Values(
        BsrrCase{"BSRR sets", 0x0001, GpioPort::BSRR, 0x0010, 0x0011},
        BsrrCase{"BSRR resets", 0x0011, GpioPort::BSRR, 0x0001'0000, 0x0010},
        BsrrCase{"BSRR set wins over reset", 0x0000, GpioPort::BSRR, 0x0040'0040, 0x0040},
        BsrrCase{"BSRR both halves", 0x00F0, GpioPort::BSRR, 0x00F0'0001, 0x0001},
        BsrrCase{"BRR resets", 0xFFFF, GpioPort::BRR, 0x8001, 0x7FFE},
        BsrrCase{"BRR ignores upper half", 0xFFFF, GpioPort::BRR, 0xFFFF'0000, 0xFFFF},
        BsrrCase{"BSRR reads as 0 and zero write is neutral", 0x1234, GpioPort::BSRR, 0, 0x1234}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Gpio, PullUpAndDownFollowOdr) {
    GpioPort port;
    port.write(GpioPort::CRL, 0x8u << 8);  // PA2 input with pull
    // With the pin an input, ODR does not drive it: the bit picks the direction of the pull, 1 for
    // up and 0 for down.
    port.write(GpioPort::ODR, 1u << 2);
    EXPECT_TRUE(port.level(2)) << "pull-up";
    port.write(GpioPort::ODR, 0);
    EXPECT_FALSE(port.level(2)) << "pull-down";
    port.drive(2, true);
    EXPECT_TRUE(port.level(2)) << "an external driver beats the pull";
    port.release(2);
    EXPECT_FALSE(port.level(2));
}

TEST(Gpio, OutputPinReflectsOdrAndIgnoresBoardDrive) {
    GpioPort port;
    port.write(GpioPort::CRL, 0x3u << 16);  // PA4 push-pull 50 MHz
    port.drive(4, true);
    // ODR now holds 0 while the board drives 1, so the level read next shows which of the two
    // wins.
    port.write(GpioPort::BRR, 1u << 4);
    EXPECT_FALSE(port.level(4));
    EXPECT_EQ(port.read(GpioPort::IDR) & (1u << 4), 0u);
    port.write(GpioPort::BSRR, 1u << 4);
    EXPECT_NE(port.read(GpioPort::IDR) & (1u << 4), 0u);
}

TEST(Gpio, McuReportsOutputChanges) {
    Scheduler s;
    Mcu m(s);
    std::vector<std::pair<int, bool>> seen;
    m.on_output_change([&](Port p, int pin, bool level) {
        if (p == Port::F) {
            seen.emplace_back(pin, level);
        }
    });
    m.write(kRccApb2enr, 1u << 7);    // IOPFEN
    // ODR takes the bit although the pin is still a floating input; the value waits there until
    // the mode changes.
    m.write(kGpioF + 0x10, 1u << 6);  // PF6 high before it is an output
    EXPECT_TRUE(seen.empty()) << "an input pin reports no output change";
    // Pin 6 owns bits 24..27, and the mask leaves the other pins at 4. ODR bit 6 is already 1, so
    // the mode change alone gives the first entry, (6, true).
    m.write(kGpioF + 0x00, (0x4444'4444 & ~(0xFu << 24)) | (0x2u << 24));  // PF6 push-pull
    // Bit 22 is 16 + 6, the reset half of BSRR, and gives the second entry, (6, false).
    m.write(kGpioF + 0x10, 1u << 22);                                      // PF6 low
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(6, true));
    EXPECT_EQ(seen[1], std::make_pair(6, false));
}

}  // namespace
}  // namespace sim::test
