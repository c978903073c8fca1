// The register map as the reference manual draws it: which addresses answer, which block
// needs which clock enable, the SCB fault status registers, and the table's own checks.
#include "sim/mcu/bus.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "mcu_test_util.h"
#include "sim/mcu/nvic.h"

namespace sim::test {
namespace {

using mcu::Nvic;

// The same `answers` flag is checked for a read and for a write, so a row can't describe an
// address that responds in one direction only.
struct MapCase {
    const char* name;
    std::uint32_t address;
    bool answers;
};

class BusMap : public testing::TestWithParam<MapCase> {};

// No clock enable is written first, yet rows such as SPI2_CR1 must still answer: a block with its
// clock off is silent but mapped, and only an address outside the map raises a bus error.
TEST_P(BusMap, AnUnmappedAddressIsABusErrorAndAMappedOneIsNot) {
    const MapCase& c = GetParam();
    Scheduler s;
    Mcu m(s);
    // The value read is dropped, since reset contents vary by register and only the error matters
    // here.
    m.read(c.address);
    EXPECT_EQ(m.take_bus_error().has_value(), !c.answers) << c.name << " read";
    m.write(c.address, 0, 1);
    EXPECT_EQ(m.take_bus_error().has_value(), !c.answers) << c.name << " byte write";
}

// NVIC_IPR59 sits at an odd address, 0xE000'E43B, so byte-wide registers must answer individually.
// The false rows probe gaps between blocks and addresses just past the end of one.
INSTANTIATE_TEST_SUITE_P(
    Stm32f103, BusMap,
    testing::Values(
        MapCase{"PWR_CR", 0x4000'7000, true}, MapCase{"SPI2_CR1", 0x4000'3800, true},
        MapCase{"SPI3_SR", 0x4000'3C08, true}, MapCase{"USART2_SR", 0x4000'4400, true},
        MapCase{"USART3_BRR", 0x4000'4808, true}, MapCase{"AFIO_MAPR", 0x4001'0004, true},
        MapCase{"EXTI_PR", 0x4001'0414, true}, MapCase{"GPIOA_CRL", 0x4001'0800, true},
        MapCase{"GPIOG_ODR", 0x4001'200C, true}, MapCase{"SPI1_DR", 0x4001'300C, true},
        MapCase{"USART1_DR", 0x4001'3804, true}, MapCase{"RCC_CSR", 0x4002'1024, true},
        MapCase{"FLASH_ACR", 0x4002'2000, true}, MapCase{"ICTR", Nvic::ICTR, true},
        MapCase{"SYST_CALIB", 0xE000'E01C, true}, MapCase{"NVIC_ISER1", 0xE000'E104, true},
        MapCase{"NVIC_IPR59", 0xE000'E43B, true}, MapCase{"CPUID", Nvic::CPUID, true},
        MapCase{"CFSR", Nvic::CFSR, true}, MapCase{"HFSR", Nvic::HFSR, true},
        MapCase{"MMFAR", Nvic::MMFAR, true}, MapCase{"BFAR", Nvic::BFAR, true},
        MapCase{"ID_ISAR4", 0xE000'ED70, true}, MapCase{"STIR", Nvic::STIR, true},
        MapCase{"reserved APB1 gap", 0x4000'8000, false},
        MapCase{"past the GPIO ports", 0x4001'2400, false},
        MapCase{"reserved AHB gap", 0x4003'0000, false},
        MapCase{"between SysTick and NVIC", 0xE000'E020, false},
        MapCase{"past the SCB", 0xE000'ED80, false}, MapCase{"past STIR", 0xE000'EF04, false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "past
        // the SCB" becomes "past_the_SCB". Names must stay distinct after this replacement.
        std::string n = info.param.name;
        for (char& ch : n) {
            // The cast matters because isalnum is undefined for a negative char value.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

struct GateCase {
    const char* name;
    std::uint32_t enable_register;  // RCC offset
    unsigned enable_bit;
    // Must read zero out of reset, because the test expects 0 right after the clock comes on.
    std::uint32_t probe;  // a plain read/write register of the block
    // Must be nonzero and made only of bits that read back as written, or a lost write would look
    // the same as a kept one.
    std::uint32_t value;
};

class BusClockGate : public testing::TestWithParam<GateCase> {};

TEST_P(BusClockGate, ABlockWithoutItsClockIgnoresWritesAndReadsZero) {
    const GateCase& c = GetParam();
    Scheduler s;
    Mcu m(s);
    m.write(c.probe, c.value);
    EXPECT_EQ(m.read(c.probe), 0u) << c.name << " without its clock";
    EXPECT_FALSE(m.take_bus_error().has_value()) << c.name;
    // Bit 14, for example, writes 0x4000, so this write requests no clock but the block's own.
    m.write(kRcc + c.enable_register, 1u << c.enable_bit);
    // Reading before the second write tells a dropped write from one merely hidden while the clock
    // was off.
    EXPECT_EQ(m.read(c.probe), 0u) << c.name << ": the earlier write was lost";
    m.write(c.probe, c.value);
    EXPECT_EQ(m.read(c.probe), c.value) << c.name << " with its clock";
}

INSTANTIATE_TEST_SUITE_P(
    Enables, BusClockGate,
    testing::Values(GateCase{"SPI2", 0x1C, 14, 0x4000'3800 + 0x04, 0x04},     // CR2
                    GateCase{"SPI3", 0x1C, 15, 0x4000'3C00 + 0x04, 0x04},     // CR2
                    GateCase{"USART2", 0x1C, 17, 0x4000'4400 + 0x08, 0x1A1},  // BRR
                    GateCase{"USART3", 0x1C, 18, 0x4000'4800 + 0x08, 0x1A1},  // BRR
                    GateCase{"GPIOC", 0x18, 4, 0x4001'1000 + 0x0C, 0x2000},   // ODR
                    GateCase{"PWR", 0x1C, 28, 0x4000'7000, 0x100}),           // CR.DBP
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScbFaultStatus, AHandlerReadsWhatTheCoreRecordedAndClearsItBitByBit) {
    Scheduler s;
    Mcu m(s);
    const std::uint32_t precise = Nvic::CFSR_PRECISERR.mask() | Nvic::CFSR_BFARVALID.mask();
    const std::uint32_t unaligned = Nvic::CFSR_UNALIGNED.mask();
    // One address is passed for both address registers; the valid bits in the first argument
    // choose where it lands. Only BFARVALID is set here, so BFAR takes it and MMFAR stays 0.
    m.record_fault(precise | unaligned, Nvic::HFSR_FORCED.mask(), 0x3000'0000);
    EXPECT_EQ(m.read(Nvic::CFSR), precise | unaligned);
    EXPECT_EQ(m.read(Nvic::HFSR), Nvic::HFSR_FORCED.mask());
    EXPECT_EQ(m.read(Nvic::BFAR), 0x3000'0000u);
    EXPECT_EQ(m.read(Nvic::MMFAR), 0u) << "no MemManage address was recorded";
    EXPECT_FALSE(m.take_bus_error().has_value());

    // (architecture: the status bits clear by writing 1; a byte write to BFSR leaves the
    // UsageFault half alone)
    m.write(Nvic::CFSR + 1, 0xFF, 1);
    // The byte at CFSR + 1 covers bits 8 to 15, which hold PRECISERR (9) and BFARVALID (15).
    // UNALIGNED is bit 24, so it survives.
    EXPECT_EQ(m.read(Nvic::CFSR), unaligned);
    m.write(Nvic::CFSR, 0);
    EXPECT_EQ(m.read(Nvic::CFSR), unaligned) << "writing 0 changes nothing";
    m.write(Nvic::CFSR, unaligned);
    EXPECT_EQ(m.read(Nvic::CFSR), 0u);
    m.write(Nvic::HFSR, Nvic::HFSR_FORCED.mask());
    EXPECT_EQ(m.read(Nvic::HFSR), 0u);
    // BFARVALID was cleared above, but that drops only the flag, not the stored address.
    EXPECT_EQ(m.read(Nvic::BFAR), 0x3000'0000u) << "the address stays until overwritten";
}

TEST(ScbFaultStatus, TheMemManageAddressNeedsItsValidBit) {
    Scheduler s;
    Mcu m(s);
    // The fault is recorded without MMARVALID, so its address must be discarded; the second call
    // differs only in that bit.
    m.record_fault(Nvic::CFSR_DACCVIOL.mask(), 0, 0x1234);
    EXPECT_EQ(m.read(Nvic::MMFAR), 0u);
    m.record_fault(Nvic::CFSR_DACCVIOL.mask() | Nvic::CFSR_MMARVALID.mask(), 0, 0x1234);
    EXPECT_EQ(m.read(Nvic::MMFAR), 0x1234u);
}

// Gives the rows a device to point at; the test checks address ranges, not data.
class NullDevice final : public mcu::BusDevice {
  public:
    std::uint32_t read(std::uint32_t) override { return 0; }
    void write(std::uint32_t, std::uint32_t) override {}
};

TEST(BusTable, OverlappingRowsAreAWiringMistake) {
    NullDevice d;
    mcu::Bus bus;
    // A row starts with its base and size, so "a" covers 0x1000 to 0x10FF and "b" may begin at
    // 0x1100: touching is not overlapping.
    bus.map({0x1000, 0x100, &d, {}, "a"});
    bus.map({0x1100, 0x100, &d, {}, "b"});
    // Two bytes from 0x10FF take the last address of "a" and the first of "b".
    EXPECT_THROW(bus.map({0x10FF, 2, &d, {}, "across a and b"}), std::logic_error);
    // 0x0F00 + 0x101 ends at 0x1000 inclusive, one byte into "a"; a size of 0x100 would have
    // fitted.
    EXPECT_THROW(bus.map({0x0F00, 0x101, &d, {}, "into a"}), std::logic_error);
    EXPECT_THROW(bus.map({0x2000, 0, &d, {}, "empty"}), std::logic_error);
    // The rejected "into a" row would have covered this address, so a null result also shows that
    // a failed map leaves no row behind.
    EXPECT_EQ(bus.find(0x0FFF), nullptr);
    // ASSERT ends the test here on null, before the next line dereferences the result.
    ASSERT_NE(bus.find(0x10FF), nullptr);
    EXPECT_STREQ(bus.find(0x10FF)->name, "a");
    EXPECT_STREQ(bus.find(0x1100)->name, "b");
    // The end is exclusive: 0x1100 + 0x100 is the first address after "b".
    EXPECT_EQ(bus.find(0x1200), nullptr);
}

}  // namespace
}  // namespace sim::test
