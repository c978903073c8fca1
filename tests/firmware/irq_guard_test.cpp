// The DIO guard against a model of the NVIC enable registers: which lines it disables,
// what it gives back, nesting, and that an edge held off meanwhile is served on release.
#include "irq_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t kIser0 = 0xE000E100u;
constexpr std::uint32_t kIcer0 = 0xE000E180u;
constexpr std::uint32_t kDioLines = 0x7C0u;  // IRQ 6..10: EXTI0..EXTI4
constexpr std::uint32_t kExti0 = 1u << 6;
constexpr std::uint32_t kExti3 = 1u << 9;
constexpr std::uint32_t kOther = 1u << 23 | 1u << 28;  // lines the guard must not touch

// NVIC word 0 as the hardware keeps it, with pending lines served as soon as they are
// enabled (the handler being one of the DIO interrupts).
struct Nvic {
    std::uint32_t enabled = 0;
    std::uint32_t pending = 0;
    std::vector<std::uint32_t> iserWrites;
    std::vector<std::uint32_t> icerWrites;
    void (*handler)() = nullptr;
    std::uint32_t served = 0;
};
Nvic g_nvic;

void serve_pending() {
    while ((g_nvic.enabled & g_nvic.pending) != 0) {
        const std::uint32_t line =
            g_nvic.enabled & g_nvic.pending & (~(g_nvic.enabled & g_nvic.pending) + 1);
        g_nvic.pending &= ~line;
        ++g_nvic.served;
        if (g_nvic.handler != nullptr) {
            g_nvic.handler();
        }
    }
}

// An edge on a DIO line: pending, taken at once if its line is enabled.
void edge(std::uint32_t line) {
    g_nvic.pending |= line;
    serve_pending();
}

}  // namespace

// The mmio seam of the host build, reduced to the two NVIC registers the guard uses.
extern "C" std::uint32_t lp_host_mmio_read32(std::uint32_t address) {
    if (address == kIser0 || address == kIcer0) {
        return g_nvic.enabled;  // (PM0056: both read back the enable bits)
    }
    ADD_FAILURE() << "unexpected read of 0x" << std::hex << address;
    return 0;
}

extern "C" void lp_host_mmio_write32(std::uint32_t address, std::uint32_t value) {
    if (address == kIser0) {
        g_nvic.iserWrites.push_back(value);
        g_nvic.enabled |= value;
        serve_pending();
    } else if (address == kIcer0) {
        g_nvic.icerWrites.push_back(value);
        g_nvic.enabled &= ~value;
    } else {
        ADD_FAILURE() << "unexpected write of 0x" << std::hex << address;
    }
}

namespace {

class DioGuard : public ::testing::Test {
  protected:
    void SetUp() override { g_nvic = Nvic{}; }
    void TearDown() override { EXPECT_EQ(irq::dio_hold_depth(), 0u); }
};

TEST_F(DioGuard, DisablesTheEnabledDioLinesOnlyAndGivesThemBack) {
    g_nvic.enabled = kDioLines | kOther;
    {
        const irq::DioIrqGuard guard;
        EXPECT_EQ(g_nvic.enabled, kOther) << "DIO lines off, nothing else";
        EXPECT_EQ(irq::dio_hold_depth(), 1u);
    }
    EXPECT_EQ(g_nvic.enabled, kDioLines | kOther);
    ASSERT_EQ(g_nvic.icerWrites.size(), 1u);
    EXPECT_EQ(g_nvic.icerWrites[0], kDioLines);
}

// A line that was off before stays off after: the guard restores what it changed, not
// what it assumes.
TEST_F(DioGuard, ALineDisabledBeforeStaysDisabled) {
    g_nvic.enabled = kExti0 | kOther;
    {
        const irq::DioIrqGuard guard;
        EXPECT_EQ(g_nvic.enabled, kOther);
    }
    EXPECT_EQ(g_nvic.enabled, kExti0 | kOther);
    ASSERT_EQ(g_nvic.iserWrites.size(), 1u);
    EXPECT_EQ(g_nvic.iserWrites[0], kExti0);
}

TEST_F(DioGuard, NestedGuardsTouchTheNvicOnlyAtTheOutermostLevel) {
    g_nvic.enabled = kDioLines;
    {
        const irq::DioIrqGuard outer;
        {
            const irq::DioIrqGuard inner;
            EXPECT_EQ(irq::dio_hold_depth(), 2u);
        }
        EXPECT_EQ(g_nvic.enabled, 0u) << "still held after the inner release";
        EXPECT_TRUE(g_nvic.iserWrites.empty());
    }
    EXPECT_EQ(g_nvic.enabled, kDioLines);
    EXPECT_EQ(g_nvic.icerWrites.size(), 1u);
    EXPECT_EQ(g_nvic.iserWrites.size(), 1u);
}

// An edge while the guard is held is not lost: it waits as pending and is served right
// after the outermost release.
TEST_F(DioGuard, AnEdgeWhileHeldIsServedOnRelease) {
    g_nvic.enabled = kDioLines;
    {
        const irq::DioIrqGuard outer;
        edge(kExti3);
        { const irq::DioIrqGuard inner; }
        EXPECT_EQ(g_nvic.served, 0u) << "taken while held";
    }
    EXPECT_EQ(g_nvic.served, 1u);
    EXPECT_EQ(g_nvic.pending, 0u);
}

// Inside a DIO handler the guard is taken and given back like anywhere else, and leaves
// the lines as the handler found them.
TEST_F(DioGuard, AGuardInsideTheHandlerLeavesTheLinesAsItFoundThem) {
    g_nvic.enabled = kDioLines;
    g_nvic.handler = [] {
        const irq::DioIrqGuard guard;  // a bus frame inside the handler
        EXPECT_EQ(irq::dio_hold_depth(), 1u);
    };
    edge(kExti0);
    EXPECT_EQ(g_nvic.served, 1u);
    EXPECT_EQ(g_nvic.enabled, kDioLines);
}

TEST_F(DioGuard, AReleaseWithoutAHoldChangesNothing) {
    g_nvic.enabled = kExti0;
    irq::dio_release();
    EXPECT_EQ(irq::dio_hold_depth(), 0u);
    EXPECT_TRUE(g_nvic.iserWrites.empty());
    EXPECT_EQ(g_nvic.enabled, kExti0);
}

}  // namespace
