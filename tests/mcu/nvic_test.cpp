#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

constexpr int kSysTickExc = 15;
constexpr int irq(int n) {
    return 16 + n;
}

struct Prio {
    int exception;
    std::uint8_t priority;  // as written to IPR/SHPR (upper 4 bits implemented)
};

struct PreemptCase {
    const char* name;
    unsigned prigroup;
    std::vector<Prio> priorities;
    std::vector<int> active;  // entered in this order
    std::vector<int> pending;
    bool primask;
    std::optional<int> expected;
};

void PrintTo(const PreemptCase& c, std::ostream* os) {
    *os << c.name;
}

void set_priority(Mcu& m, int exception, std::uint8_t p) {
    if (exception >= 16) {
        m.write(kNvicIpr + static_cast<std::uint32_t>(exception - 16), p, 1);
    } else {
        m.write(0xE000'ED18 + static_cast<std::uint32_t>(exception - 4), p, 1);
    }
}

class NvicPreemption : public testing::TestWithParam<PreemptCase> {};

TEST_P(NvicPreemption, ExceptionTaken) {
    const PreemptCase& c = GetParam();
    Scheduler s;
    Mcu m(s);
    m.write(kScbAircr, (0x05FAu << 16) | (c.prigroup << 8));
    m.write(kNvicIser, 0xFFFF'FFFF);
    m.write(kNvicIser + 4, 0x0FFF'FFFF);
    for (const Prio& p : c.priorities) {
        set_priority(m, p.exception, p.priority);
    }
    for (const int e : c.active) {
        m.exception_enter(e);
    }
    for (const int e : c.pending) {
        m.set_pending(e);
    }
    m.set_primask(c.primask);
    EXPECT_EQ(m.exception_to_take(), c.expected) << c.name;
}

const std::vector<PreemptCase> kPreemptTable = {
    {"thread mode takes any enabled pending", 3, {{irq(6), 0x00}}, {}, {irq(6)}, false, irq(6)},
    {"PRIMASK holds off configurable priorities",
     3,
     {{irq(6), 0x00}},
     {},
     {irq(6)},
     true,
     std::nullopt},
    {"EXTI (0) preempts SysTick (15)",
     3,
     {{irq(6), 0x00}, {kSysTickExc, 0xF0}},
     {kSysTickExc},
     {irq(6)},
     false,
     irq(6)},
    {"SysTick (15) waits behind EXTI (0)",
     3,
     {{irq(6), 0x00}, {kSysTickExc, 0xF0}},
     {irq(6)},
     {kSysTickExc},
     false,
     std::nullopt},
    {"equal priority never preempts",
     3,
     {{irq(6), 0x00}, {irq(7), 0x00}},
     {irq(6)},
     {irq(7)},
     false,
     std::nullopt},
    {"lowest number first among equals",
     3,
     {{irq(8), 0x00}, {irq(6), 0x00}, {irq(10), 0x00}},
     {},
     {irq(10), irq(8), irq(6)},
     false,
     irq(6)},
    {"higher priority wins over lower number",
     3,
     {{irq(6), 0x40}, {irq(10), 0x10}},
     {},
     {irq(6), irq(10)},
     false,
     irq(10)},
    {"only 4 bits implemented: 0x0F equals 0x00",
     3,
     {{irq(6), 0x00}, {irq(7), 0x0F}},
     {irq(6)},
     {irq(7)},
     false,
     std::nullopt},
    {"PRIGROUP 4: sub-priority does not preempt",
     4,
     {{irq(6), 0x10}, {irq(7), 0x00}},
     {irq(6)},
     {irq(7)},
     false,
     std::nullopt},
    {"PRIGROUP 4: sub-priority orders pending",
     4,
     {{irq(6), 0x10}, {irq(7), 0x00}},
     {},
     {irq(6), irq(7)},
     false,
     irq(7)},
    {"PRIGROUP 4: group still preempts",
     4,
     {{irq(6), 0x40}, {irq(7), 0x20}},
     {irq(6)},
     {irq(7)},
     false,
     irq(7)},
    {"nested: innermost is not the limit, the highest active is",
     3,
     {{irq(6), 0x80}, {irq(7), 0x20}, {irq(8), 0x40}},
     {irq(6), irq(7)},
     {irq(8)},
     false,
     std::nullopt},
    {"disabled interrupt stays pending only",
     3,
     {{irq(40), 0x00}},
     {},
     {irq(59) + 1},
     false,
     std::nullopt},
    {"HardFault ignores PRIMASK", 3, {{irq(6), 0x00}}, {irq(6)}, {3}, true, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, NvicPreemption, testing::ValuesIn(kPreemptTable),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(Nvic, DisabledInterruptIsNotTaken) {
    Scheduler s;
    Mcu m(s);
    m.set_pending(irq(23));
    EXPECT_FALSE(m.exception_to_take().has_value());
    m.write(kNvicIser, 1u << 23);
    EXPECT_EQ(m.exception_to_take(), irq(23));
    m.write(0xE000'E180, 1u << 23);  // ICER
    EXPECT_FALSE(m.exception_to_take().has_value());
    EXPECT_EQ(m.read(0xE000'E200) & (1u << 23), 1u << 23) << "ISPR still shows it pending";
}

TEST(Nvic, PendingBitHoldsOneEvent) {
    Scheduler s;
    Mcu m(s);
    m.write(kNvicIser, 1u << 6);
    m.set_pending(irq(6));
    m.set_pending(irq(6));
    ASSERT_EQ(m.exception_to_take(), irq(6));
    m.exception_enter(irq(6));
    EXPECT_EQ(m.current_exception(), irq(6));
    m.exception_return(irq(6));
    EXPECT_FALSE(m.exception_to_take().has_value());
    EXPECT_EQ(m.current_exception(), 0);
}

TEST(Nvic, AircrNeedsTheKeyAndReadsBackVectKeyStat) {
    Scheduler s;
    Mcu m(s);
    m.write(kScbAircr, 3u << 8);  // no key: ignored
    EXPECT_EQ(m.read(kScbAircr), 0xFA05'0000u);
    m.write(kScbAircr, (0x05FAu << 16) | (3u << 8));
    EXPECT_EQ(m.read(kScbAircr), 0xFA05'0300u);
}

TEST(Nvic, PriorityRegistersKeepFourBits) {
    Scheduler s;
    Mcu m(s);
    m.write(kNvicIpr + 4, 0xFF'5F'10'0Fu);  // IRQ 4..7
    EXPECT_EQ(m.read(kNvicIpr + 4), 0xF0'50'10'00u);
    m.write(0xE000'ED20, 0xF0u << 24, 4);  // SHPR3: SysTick priority 15
    EXPECT_EQ(m.group_priority(kSysTickExc), 0xF0);
    m.write(0xE000'ED23, 0x00, 1);  // byte write to SysTick's priority keeps the others
    EXPECT_EQ(m.group_priority(kSysTickExc), 0x00);
}

TEST(Nvic, IcsrShowsActiveAndPending) {
    Scheduler s;
    Mcu m(s);
    m.write(kNvicIser, 1u << 6);
    m.exception_enter(kSysTickExc);
    m.set_pending(irq(6));
    const std::uint32_t icsr = m.read(0xE000'ED04);
    EXPECT_EQ(icsr & 0x1FF, 15u) << "VECTACTIVE";
    EXPECT_EQ((icsr >> 12) & 0x1FF, 22u) << "VECTPENDING";
    EXPECT_NE(icsr & (1u << 22), 0u) << "ISRPENDING";
    m.write(0xE000'ED04, 1u << 26);  // PENDSTSET
    EXPECT_NE(m.read(0xE000'ED04) & (1u << 26), 0u);
}

}  // namespace
}  // namespace sim::test
