#include <gtest/gtest.h>

#include <ostream>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kImr = kExti + 0x00;
constexpr std::uint32_t kRtsr = kExti + 0x08;
constexpr std::uint32_t kFtsr = kExti + 0x0C;
constexpr std::uint32_t kSwier = kExti + 0x10;
constexpr std::uint32_t kPr = kExti + 0x14;
constexpr std::uint32_t kExticr1 = kAfio + 0x08;
constexpr std::uint32_t kExticr2 = kAfio + 0x0C;

// Board with PF0..PF5 as pulled-down inputs routed to EXTI0..5, as the firmware sets them up.
class Exti : public testing::Test {
  protected:
    void SetUp() override {
        // The clocks come first, since a write to a block with its clock off is lost.
        m.write(kRccApb2enr, (1u << 0) | (1u << 2) | (1u << 7));  // AFIO, GPIOA, GPIOF
        // Each 8 makes one of PF0..PF5 an input with pull; the two 4s keep PF6 and PF7 floating
        // inputs.
        m.write(kGpioF + 0x00, 0x4488'8888);                      // PF0..PF5 input with pull
        m.write(kGpioF + 0x0C, 0);                                // pull-down
        // Four bits per line select the port, and 5 stands for port F.
        m.write(kExticr1, 0x5555);                                // lines 0..3 from port F
        m.write(kExticr2, 0x0055);                                // lines 4, 5 from port F
    }
    bool nvic_pending(int irq) { return m.read(0xE000'E200 + 4 * (irq / 32)) & (1u << (irq % 32)); }

    Scheduler s;
    Mcu m{s};
};

struct EdgeCase {
    const char* name;
    bool rising_trigger;
    bool falling_trigger;
    bool unmasked;
    bool edge_up;  // the edge applied: 0 -> 1 when true, 1 -> 0 otherwise
    bool pending_expected;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtiEdges : public Exti, public testing::WithParamInterface<EdgeCase> {};

TEST_P(ExtiEdges, PendingBitFollowsTriggerAndMask) {
    const EdgeCase& c = GetParam();
    // A falling edge needs a high level to start from. It is raised while the triggers and the
    // mask are still clear, so this first rise latches nothing.
    if (!c.edge_up) {
        m.set_input(Port::F, 2, true);
    }
    m.write(kRtsr, c.rising_trigger ? 1u << 2 : 0);
    m.write(kFtsr, c.falling_trigger ? 1u << 2 : 0);
    m.write(kImr, c.unmasked ? 1u << 2 : 0);
    m.set_input(Port::F, 2, c.edge_up);
    EXPECT_EQ((m.read(kPr) >> 2) & 1u, c.pending_expected ? 1u : 0u) << c.name;
    EXPECT_EQ(nvic_pending(8), c.pending_expected) << c.name << ": EXTI2 is IRQ 8";
}

// Tests are named by index because the case names contain spaces and commas, which gtest does not
// accept in a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtiEdges,
    testing::Values(EdgeCase{"rising edge, rising trigger", true, false, true, true, true},
                    EdgeCase{"rising edge, falling trigger only", false, true, true, true, false},
                    EdgeCase{"falling edge, falling trigger", false, true, true, false, true},
                    EdgeCase{"falling edge, rising trigger only", true, false, true, false, false},
                    EdgeCase{"both triggers, falling edge", true, true, true, false, true},
                    EdgeCase{"masked line latches nothing", true, false, false, true, false}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(Exti, PendingIsWriteOneToClear) {
    m.write(kRtsr, 0x3F);
    m.write(kImr, 0x3F);
    m.set_input(Port::F, 0, true);
    m.set_input(Port::F, 1, true);
    EXPECT_EQ(m.read(kPr), 0x3u);
    m.write(kPr, 0x0);
    EXPECT_EQ(m.read(kPr), 0x3u) << "writing 0 changes nothing";
    m.write(kPr, 0x1);
    EXPECT_EQ(m.read(kPr), 0x2u);
}

TEST_F(Exti, LineFollowsOnlyTheSelectedPort) {
    m.write(kRtsr, 1u << 4);
    m.write(kImr, 1u << 4);
    m.set_input(Port::A, 4, true);  // line 4 is connected to PF4, not PA4
    EXPECT_EQ(m.read(kPr), 0u);
    m.set_input(Port::F, 4, true);
    EXPECT_EQ(m.read(kPr), 1u << 4);
}

TEST_F(Exti, LineFiveTo9ShareIrq23) {
    m.write(kRtsr, 1u << 5);
    m.write(kImr, 1u << 5);
    m.set_input(Port::F, 5, true);
    EXPECT_TRUE(nvic_pending(23));
    EXPECT_FALSE(m.exception_to_take().has_value()) << "IRQ 23 is not enabled";
}

TEST_F(Exti, SoftwareInterruptOnUnmaskedLine) {
    m.write(kImr, 1u << 3);
    m.write(kSwier, 1u << 3);
    EXPECT_EQ(m.read(kPr), 1u << 3);
    m.write(kPr, 1u << 3);
    EXPECT_EQ(m.read(kSwier), 0u) << "clearing PR clears SWIER";
    m.write(kImr, 0);
    m.write(kSwier, 1u << 3);
    EXPECT_EQ(m.read(kPr), 0u) << "masked line: no pending bit";
}

TEST_F(Exti, PendingLineRepends_UntilCleared) {
    m.write(kRtsr, 1u);
    m.write(kImr, 1u);
    m.write(kNvicIser, 1u << 6);
    m.set_input(Port::F, 0, true);
    ASSERT_EQ(m.exception_to_take(), 16 + 6);
    m.exception_enter(16 + 6);
    m.exception_return(16 + 6);  // handler forgot to clear the EXTI pending bit
    EXPECT_EQ(m.exception_to_take(), 16 + 6) << "the request line is still asserted";
    m.exception_enter(16 + 6);
    // Clearing PR inside the handler drops the request line before the return, so the return finds
    // nothing to pend again.
    m.write(kPr, 1u);
    m.exception_return(16 + 6);
    EXPECT_FALSE(m.exception_to_take().has_value());
}

}  // namespace
}  // namespace sim::test
