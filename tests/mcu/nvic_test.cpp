/*
 * Checks which exception the Mcu would take next, given priorities, active handlers and masks, and
 * how the registers behind that choice read and write. The main table sets priorities, enters the
 * active exceptions, pends others, applies the masks and then asks exception_to_take(), which is
 * empty when nothing pending may run. The tests call exception entry and return themselves, with
 * no program running, so they can build the nesting they need. Further tests cover mask writes,
 * fault escalation, wake-up from WFI and the NVIC and SCB registers.
 */
#include "sim/mcu/nvic.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

constexpr int kSysTickExc = 15;
// Turns a device interrupt number into an exception number; the first 16 belong to the core, so
// irq(6) is exception 22.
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
    // Rows that leave out the last two fields run with BASEPRI and FAULTMASK off.
    std::uint8_t basepri = 0;  // as written (bits 3:0 are not implemented)
    bool faultmask = false;
};

void PrintTo(const PreemptCase& c, std::ostream* os) {
    *os << c.name;
}

// Writes a single byte (size 1), so neighbouring priorities stay as they are. SysTick, exception
// 15, lands at 0xE000'ED18 + 11 = 0xE000'ED23. Exceptions below 4 have no byte here and must not
// be passed: the subtraction would go negative.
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
    // Without the key 0x05FA in the upper half the write is ignored, and the row would run with
    // the PRIGROUP from reset.
    m.write(kScbAircr, (0x05FAu << 16) | (c.prigroup << 8));
    // The two words enable IRQ 0..59, 32 in the first and 28 in the second. The row for a disabled
    // interrupt pends irq(59) + 1, the first one left out.
    m.write(kNvicIser, 0xFFFF'FFFF);
    m.write(kNvicIser + 4, 0x0FFF'FFFF);
    for (const Prio& p : c.priorities) {
        set_priority(m, p.exception, p.priority);
    }
    // Entered directly, without asking whether each may preempt the one before, so the nesting is
    // what the row says.
    for (const int e : c.active) {
        m.exception_enter(e);
    }
    for (const int e : c.pending) {
        m.set_pending(e);
    }
    // The braces follow the order PRIMASK, BASEPRI, FAULTMASK, which is not the field order of
    // PreemptCase.
    m.nvic().set_masks({c.primask, c.basepri, c.faultmask});
    EXPECT_EQ(m.exception_to_take(), c.expected) << c.name;
}

// A lower value is a higher priority, and PRIGROUP sets which bits count for preemption. With 3
// all four implemented bits do. With 4 the group is bits 7:5, so 0x10 and 0x00 share a group while
// 0x40 and 0x20 do not. With 5 it is bits 7:6, so BASEPRI 0x70 and priority 0x50 both come down to
// 0x40 and the interrupt is held off.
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
    {"BASEPRI 0x40 holds off 0x80", 3, {{irq(6), 0x80}}, {}, {irq(6)}, false, std::nullopt, 0x40},
    {"BASEPRI 0x40 holds off its own priority",
     3,
     {{irq(6), 0x40}},
     {},
     {irq(6)},
     false,
     std::nullopt,
     0x40},
    {"BASEPRI 0x40 lets 0x30 in", 3, {{irq(6), 0x30}}, {}, {irq(6)}, false, irq(6), 0x40},
    {"BASEPRI 0x4F is 0x40", 3, {{irq(6), 0x40}}, {}, {irq(6)}, false, std::nullopt, 0x4F},
    {"BASEPRI 0x0F is no mask", 3, {{irq(6), 0xF0}}, {}, {irq(6)}, false, irq(6), 0x0F},
    {"BASEPRI under PRIGROUP 5 is its group: 0x70 holds off 0x50",
     5,
     {{irq(6), 0x50}},
     {},
     {irq(6)},
     false,
     std::nullopt,
     0x70},
    {"BASEPRI does not lower an active handler's priority",
     3,
     {{irq(6), 0x20}, {irq(7), 0x30}},
     {irq(6)},
     {irq(7)},
     false,
     std::nullopt,
     0x80},
    {"FAULTMASK holds off priority 0",
     3,
     {{irq(6), 0x00}},
     {},
     {irq(6)},
     false,
     std::nullopt,
     0,
     true},
    {"FAULTMASK holds off HardFault", 3, {}, {}, {3}, false, std::nullopt, 0, true},
    {"FAULTMASK lets NMI in", 3, {}, {}, {2}, false, 2, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Table, NvicPreemption, testing::ValuesIn(kPreemptTable),
                         [](const auto& info) { return std::to_string(info.index); });

// MSR and CPS on the masks (architecture manual B5.2.1, B5.2.3).
TEST(Nvic, MaskWritesFollowTheArchitecture) {
    using mcu::Nvic;
    Scheduler s;
    Mcu m(s);
    Nvic& n = m.nvic();
    struct Step {
        const char* what;
        // A plain function pointer, so the lambdas below must not capture anything.
        void (*apply)(Nvic&);
        Nvic::Masks after;
    };
    // The steps run on one Nvic and each starts from the masks the step before left, so they
    // cannot be reordered or dropped singly. Through BASEPRI_MAX a value counts only if it masks
    // more: after 0x80, 0xC0 is refused and 0x5F is stored as 0x50.
    const Step steps[] = {
        {"BASEPRI_MAX from 0 sets",
         [](Nvic& v) { v.write_special(Nvic::kSysmBasepriMax, 0x80); },
         {false, 0x80, false}},
        {"BASEPRI_MAX lower priority is ignored",
         [](Nvic& v) { v.write_special(Nvic::kSysmBasepriMax, 0xC0); },
         {false, 0x80, false}},
        {"BASEPRI_MAX 0 is ignored",
         [](Nvic& v) { v.write_special(Nvic::kSysmBasepriMax, 0); },
         {false, 0x80, false}},
        {"BASEPRI_MAX higher priority sets, bits 3:0 read as zero",
         [](Nvic& v) { v.write_special(Nvic::kSysmBasepriMax, 0x5F); },
         {false, 0x50, false}},
        {"BASEPRI writes any value",
         [](Nvic& v) { v.write_special(Nvic::kSysmBasepri, 0xA0); },
         {false, 0xA0, false}},
        {"MSR PRIMASK",
         [](Nvic& v) { v.write_special(Nvic::kSysmPrimask, 1); },
         {true, 0xA0, false}},
        {"CPSIE i",
         [](Nvic& v) { v.change_processor_state(false, true, false); },
         {false, 0xA0, false}},
        {"CPSID f in thread mode",
         [](Nvic& v) { v.change_processor_state(true, false, true); },
         {false, 0xA0, true}},
        {"MSR FAULTMASK 0 clears",
         [](Nvic& v) { v.write_special(Nvic::kSysmFaultmask, 0); },
         {false, 0xA0, false}},
        {"MSR FAULTMASK 1 in HardFault is ignored",
         [](Nvic& v) {
             // HardFault runs at priority -1, where neither MSR nor CPSID may set FAULTMASK. It
             // stays active until the next step ends it.
             v.enter(3);
             v.write_special(Nvic::kSysmFaultmask, 1);
             v.change_processor_state(true, false, true);
         },
         {false, 0xA0, false}},
        {"MSR FAULTMASK 1 at priority 0 sets",
         [](Nvic& v) {
             v.exit(3);
             v.write_special(Nvic::kSysmFaultmask, 1);
         },
         {false, 0xA0, true}},
        {"a return from NMI keeps FAULTMASK",
         [](Nvic& v) {
             // FAULTMASK is still set from the step before, which is what lets this step show that
             // it survives the return.
             v.enter(2);
             v.exit(2);
         },
         {false, 0xA0, true}},
        {"a return from any other exception clears it",
         [](Nvic& v) {
             v.enter(kSysTickExc);
             v.exit(kSysTickExc);
         },
         {false, 0xA0, false}},
    };
    for (const Step& step : steps) {
        step.apply(n);
        EXPECT_EQ(n.masks(), step.after) << step.what;
    }
}

// Where a synchronous fault goes (architecture manual B1.5.13, B1.5.15).
TEST(Nvic, FaultsEscalateAndLockUpByPriority) {
    using mcu::Nvic;
    struct Case {
        const char* name;
        bool usage_enabled;
        std::vector<int> active;
        Nvic::Masks masks;
        // Empty means lockup, when not even HardFault may run. Otherwise `escalated` tells that
        // HardFault is taken in place of the fault's own handler.
        std::optional<Nvic::FaultTarget> expected;
    };
    const Case cases[] = {
        {"enabled UsageFault in thread mode", true, {}, {}, Nvic::FaultTarget{6, false}},
        {"disabled UsageFault escalates", false, {}, {}, Nvic::FaultTarget{3, true}},
        {"PRIMASK: UsageFault cannot preempt, HardFault can",
         true,
         {},
         {true, 0, false},
         Nvic::FaultTarget{3, true}},
        {"BASEPRI at the fault's priority escalates",
         true,
         {},
         {false, 0x10, false},
         Nvic::FaultTarget{3, true}},
        {"FAULTMASK: lockup", true, {}, {false, 0, true}, std::nullopt},
        {"in HardFault: lockup", true, {3}, {}, std::nullopt},
        {"in NMI: lockup", true, {2}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        Scheduler s;
        Mcu m(s);
        Nvic& n = m.nvic();
        // Byte 2 of SHPR1 belongs to exception 6. The priority is not 0 because no BASEPRI value
        // could then hold the fault off: BASEPRI 0 masks nothing.
        m.write(0xE000'ED18, 0x10u << 16);  // SHPR1: UsageFault at 0x10
        m.write(0xE000'ED24, c.usage_enabled ? 1u << 18 : 0u);
        for (const int e : c.active) {
            n.enter(e);
        }
        n.set_masks(c.masks);
        const auto t = n.fault_target(6);
        // ASSERT leaves the whole test, so the remaining cases are skipped on a mismatch; it also
        // keeps the code below from reading an empty `expected`.
        ASSERT_EQ(t.has_value(), c.expected.has_value()) << c.name;
        if (t) {
            EXPECT_EQ(t->exception, c.expected->exception) << c.name;
            EXPECT_EQ(t->escalated, c.expected->escalated) << c.name;
        }
    }
}

// WFI wakes for an exception that would preempt with PRIMASK clear; BASEPRI still counts
// (architecture manual B1.5.19).
TEST(Nvic, WfiWakesAsIfPrimaskWereClear) {
    Scheduler s;
    Mcu m(s);
    m.write(kNvicIser, 1u << 6);
    set_priority(m, irq(6), 0x80);
    m.set_pending(irq(6));
    m.nvic().set_masks({true, 0, false});
    EXPECT_FALSE(m.exception_to_take().has_value());
    EXPECT_TRUE(m.nvic().wakes_from_wfi());
    // Priority 0x80 is lower than BASEPRI 0x40, so the interrupt stays held off even when PRIMASK
    // is left out of account.
    m.nvic().set_masks({true, 0x40, false});
    EXPECT_FALSE(m.nvic().wakes_from_wfi());
}

TEST(Nvic, DisabledInterruptIsNotTaken) {
    Scheduler s;
    Mcu m(s);
    m.set_pending(irq(23));
    EXPECT_FALSE(m.exception_to_take().has_value());
    // The request made while the interrupt was disabled has been kept, so enabling it is enough to
    // make it due.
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
    // This request merges into the first: after one entry and return nothing is left to take.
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
    // The upper half reads as 0xFA05, not as the key 0x05FA, so a value read back needs the key
    // put in before it is written again.
    EXPECT_EQ(m.read(kScbAircr), 0xFA05'0000u);
    m.write(kScbAircr, (0x05FAu << 16) | (3u << 8));
    EXPECT_EQ(m.read(kScbAircr), 0xFA05'0300u);
}

TEST(Nvic, PriorityRegistersKeepFourBits) {
    Scheduler s;
    Mcu m(s);
    // The lowest byte is IRQ 4, so its 0x0F is stored as 0x00, and the 0x5F of IRQ 6 as 0x50.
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
    // The field holds an exception number, so IRQ 6 shows as 16 + 6 = 22.
    EXPECT_EQ((icsr >> 12) & 0x1FF, 22u) << "VECTPENDING";
    EXPECT_NE(icsr & (1u << 22), 0u) << "ISRPENDING";
    // SysTick is active at this point and can still be pended for another run.
    m.write(0xE000'ED04, 1u << 26);  // PENDSTSET
    EXPECT_NE(m.read(0xE000'ED04) & (1u << 26), 0u);
}

}  // namespace
}  // namespace sim::test
