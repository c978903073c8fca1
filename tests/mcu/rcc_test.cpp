/*
 * Exercises the clock tree of the simulated microcontroller through register reads and writes, and
 * through the bus frequencies the model derives from them. Each test builds its own Scheduler and
 * Mcu, so it starts from the reset state. Ready flags depend on simulated time, which moves only
 * when the scheduler is advanced: a test sets an enable bit, advances, then reads the flag. Tests
 * that need the fast clock call clock_to_48mhz first and change one thing from there. The last
 * ones cover side effects: gated peripherals, the flash warning and bus errors.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

TEST(Rcc, ResetStateRunsOnHsiAt8MHz) {
    Scheduler s;
    Mcu m(s);
    EXPECT_EQ(m.read(kRccCr) & 0x3, 0x3u) << "HSION and HSIRDY after reset";
    EXPECT_EQ(m.read(kRccCfgr), 0u);
    EXPECT_EQ(m.hclk_hz(), 8'000'000u);
    EXPECT_EQ(m.read(kRcc + 0x14), 0x14u) << "AHBENR: SRAM and FLITF clocks";
}

TEST(Rcc, HseReadyAfterStartUpTime) {
    Scheduler s;
    Mcu m(s);
    // HSEON is bit 16 and HSERDY bit 17. The read-modify-write keeps HSION, because the core still
    // runs from the HSI.
    m.write(kRccCr, m.read(kRccCr) | (1u << 16));
    EXPECT_EQ(m.read(kRccCr) & (1u << 17), 0u) << "HSERDY must not be immediate";
    // Stops one nanosecond short of 2 ms, so this check and the next pin the start-up time
    // exactly.
    s.advance_by(2 * kNsPerMs - 1);
    EXPECT_EQ(m.read(kRccCr) & (1u << 17), 0u);
    s.advance_by(1);
    EXPECT_NE(m.read(kRccCr) & (1u << 17), 0u) << "HSERDY after 2 ms";
}

TEST(Rcc, BrokenCrystalNeverGetsReady) {
    Scheduler s;
    Mcu m(s, McuFaults{.hse_fails = true});
    m.write(kRccCr, m.read(kRccCr) | (1u << 16));
    s.advance_by(10 * kNsPerS);
    EXPECT_EQ(m.read(kRccCr) & (1u << 17), 0u);
    EXPECT_NE(m.read(kRccCr) & (1u << 16), 0u) << "HSEON stays as written";
}

TEST(Rcc, SwitchToPllGives48MHzAndSwsFollows) {
    Scheduler s;
    Mcu m(s);
    clock_to_48mhz(s, m);
    EXPECT_EQ((m.read(kRccCfgr) >> 2) & 3, 2u) << "SWS = PLL";
    EXPECT_EQ(m.hclk_hz(), 48'000'000u);
    EXPECT_EQ(m.pclk2_hz(), 48'000'000u);
}

TEST(Rcc, SwitchWaitsForTheSourceToBeReady) {
    Scheduler s;
    Mcu m(s);
    // The request is stored in SW at once, while SWS (bits 3:2) reports the source really in use.
    // The switch stays outstanding and completes without another CFGR write.
    m.write(kRccCfgr, 1u);  // SW = HSE while the HSE is off
    EXPECT_EQ((m.read(kRccCfgr) >> 2) & 3, 0u) << "SWS stays HSI";
    EXPECT_EQ(m.hclk_hz(), 8'000'000u);
    m.write(kRccCr, m.read(kRccCr) | (1u << 16));
    s.advance_by(3 * kNsPerMs);
    EXPECT_EQ((m.read(kRccCfgr) >> 2) & 3, 1u) << "SWS = HSE once HSERDY";
}

TEST(Rcc, PllConfigurationLockedWhilePllOn) {
    Scheduler s;
    Mcu m(s);
    clock_to_48mhz(s, m);
    // PLLMUL is bits 21:18 and means field + 2: the 4 expected below is x6, giving 8 MHz x 6 = 48
    // MHz, and the 7 tried here would be x9.
    m.write(kRccCfgr, (m.read(kRccCfgr) & ~(0xFu << 18)) | (7u << 18));  // try x9
    EXPECT_EQ((m.read(kRccCfgr) >> 18) & 0xF, 4u);
    m.write(kRccCr, m.read(kRccCr) & ~(1u << 24));  // PLLON cannot clear while PLL is SYSCLK
    EXPECT_NE(m.read(kRccCr) & (1u << 24), 0u);
}

struct PrescalerCase {
    const char* name;
    // ORed into CFGR, so a case can only set bits; it relies on the prescaler fields being zero at
    // 48 MHz, which the /1 case confirms.
    std::uint32_t cfgr;  // added to the 48 MHz configuration
    std::uint32_t hclk;
    std::uint32_t pclk2;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrescalerCase; without it a failure prints raw bytes.
void PrintTo(const PrescalerCase& c, std::ostream* os) {
    *os << c.name;
}

class RccPrescalers : public testing::TestWithParam<PrescalerCase> {};

TEST_P(RccPrescalers, BusClocks) {
    const PrescalerCase& c = GetParam();
    Scheduler s;
    Mcu m(s);
    clock_to_48mhz(s, m);
    m.write(kRccCfgr, m.read(kRccCfgr) | c.cfgr);
    EXPECT_EQ(m.hclk_hz(), c.hclk) << c.name;
    EXPECT_EQ(m.pclk2_hz(), c.pclk2) << c.name;
}

// HPRE divides HCLK and with it PCLK2, while PPRE2 divides PCLK2 alone: 0xB gives 48 / 16 = 3 MHz
// on both, 0x4 << 11 leaves HCLK at 48 and halves PCLK2. Tests are named by index because the case
// names contain spaces and slashes, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Table, RccPrescalers,
    testing::Values(PrescalerCase{"HPRE /1", 0, 48'000'000, 48'000'000},
                    PrescalerCase{"HPRE /2 (1000)", 0x8u << 4, 24'000'000, 24'000'000},
                    PrescalerCase{"HPRE /16 (1011)", 0xBu << 4, 3'000'000, 3'000'000},
                    PrescalerCase{"PPRE2 /2 (100)", 0x4u << 11, 48'000'000, 24'000'000},
                    PrescalerCase{"PPRE2 /16 (111)", 0x7u << 11, 48'000'000, 3'000'000}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Rcc, PeripheralWithoutClockIgnoresWrites) {
    Scheduler s;
    Mcu m(s);
    m.write(kGpioA + 0x0C, 0x10);  // GPIOA ODR, clock off
    EXPECT_EQ(m.read(kGpioA + 0x0C), 0u);
    m.write(kRccApb2enr, 1u << 2);  // IOPAEN
    m.write(kGpioA + 0x0C, 0x10);
    EXPECT_EQ(m.read(kGpioA + 0x0C), 0x10u);
}

TEST(Rcc, TooFewFlashWaitStatesIsReported) {
    Scheduler s;
    Mcu m(s);
    std::vector<std::string> warnings;
    m.on_warning([&](Nanos, const std::string& w) { warnings.push_back(w); });
    m.write(kRccCr, m.read(kRccCr) | (1u << 16));
    s.advance_by(3 * kNsPerMs);
    // PLLSRC = HSE and PLLMUL = x6 with SW still 0. The PLL has to be set up before PLLON, since
    // its configuration locks then. The flash wait states are left at their reset value on
    // purpose.
    m.write(kRccCfgr, (1u << 16) | (4u << 18));
    m.write(kRccCr, m.read(kRccCr) | (1u << 24));
    s.advance_by(1 * kNsPerMs);
    m.write(kRccCfgr, m.read(kRccCfgr) | 2u);  // 48 MHz with 0 wait states
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("wait state"), std::string::npos) << warnings[0];
}

TEST(Rcc, UnmappedAddressIsABusError) {
    Scheduler s;
    Mcu m(s);
    EXPECT_EQ(m.read(0x4000'0000), 0u);  // TIM2 is not modelled
    // Taking the error also clears it, which the second call below proves.
    const auto error = m.take_bus_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, 0x4000'0000u);
    EXPECT_FALSE(m.take_bus_error().has_value());
}

}  // namespace
}  // namespace sim::test
