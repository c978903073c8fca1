// The MCU models against the reference manual where the firmware meets their edges: a
// serial block's interrupt (SPI1..3, USART1..3) enabled while its flag is set is requested
// at once (the request is a level: enable AND flag), and a feature a model does not
// implement, a reserved bit or a reserved address is reported as a warning naming the
// block, the register and the bit, never stored in silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

// Puts single register writes through a clocked Mcu and checks what each one causes: an NVIC
// pending bit in the first table, a warning text in the second. Both tables run on McuBlock, whose
// power() brings up the clock tree and opens the block's clock gate; that must come first, because
// a write to an unclocked block is lost. An IrqCase raises a flag, then writes the enable and
// looks at the NVIC with no time passing in between. A WriteCase makes one write and compares the
// warnings collected. Two closing tests cover repeated writes and an unclocked block.
constexpr std::uint32_t kRccApb1enr = kRcc + 0x1C;
constexpr std::uint32_t kSpi2 = 0x4000'3800;
constexpr std::uint32_t kSpi3 = 0x4000'3C00;
constexpr std::uint32_t kUsart2 = 0x4000'4400;
constexpr std::uint32_t kUsart3 = 0x4000'4800;

// Register offsets (reference manual RM0008, 25.5 and 27.6).
constexpr std::uint32_t kSpiCr1 = 0x00, kSpiCr2 = 0x04, kSpiSr = 0x08, kSpiDr = 0x0C;
constexpr std::uint32_t kSpiCrcpr = 0x10, kSpiI2scfgr = 0x1C;
constexpr std::uint32_t kUsartBrr = 0x08, kUsartCr1 = 0x0C, kUsartCr2 = 0x10, kUsartCr3 = 0x14;

// SPI_CR1: MSTR, BR = /8, SPE, SSI, SSM (the firmware's master); SPI_CR2 enables.
constexpr std::uint32_t kSpiMaster = (1u << 2) | (2u << 3) | (1u << 6) | (1u << 8) | (1u << 9);
// With SSM set, the block takes its NSS level from SSI, so a master with SSI = 0 sees NSS low as
// if another master held the bus. The value goes from 0x354 to 0x254.
constexpr std::uint32_t kSpiModfMaster = kSpiMaster & ~(1u << 8);  // SSI = 0: mode fault
constexpr std::uint32_t kErrie = 1u << 5, kSpiRxneie = 1u << 6, kSpiTxeie = 1u << 7;
// A bit of SPI_SR. kErrie has the same value but belongs to SPI_CR2, so the two must not be
// swapped.
constexpr std::uint32_t kModf = 1u << 5;
// USART_CR1: UE, TE, RE and the enables.
constexpr std::uint32_t kUe = 1u << 13, kTe = 1u << 3, kRe = 1u << 2;
constexpr std::uint32_t kUsartRxneie = 1u << 5, kTcie = 1u << 6, kUsartTxeie = 1u << 7;

// Ties a peripheral to its base address, clock gate and interrupt, so that one test body can drive
// different blocks from table data.
struct Block {
    const char* name;
    std::uint32_t base;
    std::uint32_t enr;  // RCC enable register of its bus clock
    unsigned enr_bit;
    // -1 marks a block that appears in write cases alone. It must not reach pending(): -1 % 32 is
    // -1, and a shift by a negative count is undefined.
    int irq;  // position among the device interrupts (reference manual: vector table)
};

// 0 works as the marker because enr otherwise holds the address of an RCC enable register, which
// is not 0. power() then skips the enable and enr_bit is ignored.
constexpr std::uint32_t kAlways = 0;  // a block whose bus clock is not gated

constexpr Block kSpi1Block{"SPI1", kSpi1, kRccApb2enr, 12, 35};
constexpr Block kSpi2Block{"SPI2", kSpi2, kRccApb1enr, 14, 36};
// Interrupt 51 does not follow on from 35 and 36 of SPI1 and SPI2, so the number cannot be worked
// out from the block's index.
constexpr Block kSpi3Block{"SPI3", kSpi3, kRccApb1enr, 15, 51};
constexpr Block kUsart1Block{"USART1", kUsart1, kRccApb2enr, 14, 37};
constexpr Block kUsart2Block{"USART2", kUsart2, kRccApb1enr, 17, 38};
constexpr Block kUsart3Block{"USART3", kUsart3, kRccApb1enr, 18, 39};
constexpr Block kRccBlock{"RCC", kRcc, kAlways, 0, -1};
constexpr Block kFlashBlock{"FLASH", kFlashAcr, kAlways, 0, -1};
constexpr Block kGpioABlock{"GPIOA", kGpioA, kRccApb2enr, 2, -1};
constexpr Block kExtiBlock{"EXTI", kExti, kAlways, 0, -1};
constexpr Block kAfioBlock{"AFIO", kAfio, kRccApb2enr, 0, -1};

// Does not derive from testing::Test: the fixtures below add the gtest base themselves, as
// TestWithParam already contains a Test and a second one would make it ambiguous.
class McuBlock {
  protected:
    // Call this before touching the block's registers. The enable bit is ORed into the value read
    // back, so clocks that are already on stay on; for USART2 this sets 1u << 17 in APB1ENR.
    void power(const Block& b) {
        clock_to_48mhz(s, m);
        if (b.enr != kAlways) {
            m.write(b.enr, m.read(b.enr) | (1u << b.enr_bit));
        }
    }
    // Reads the NVIC set-pending registers, 32 interrupts to a word. For SPI3, 51 / 32 = 1 gives
    // address 0xE000'E204 and 51 % 32 = 19 gives the bit. The interrupt need not be enabled in the
    // NVIC to show up here, and these tests do not enable it.
    bool pending(int irq) { return (m.read(0xE000'E200 + 4 * (irq / 32)) >> (irq % 32)) & 1u; }

    // Must be declared before m, which is built from it: members are initialised in declaration
    // order and destroyed in reverse, so the scheduler outlives the Mcu.
    Scheduler s;
    Mcu m{s};
};

// What brings the flag up before the enable is written.
enum class Flag { AtReset, SpiRxne, SpiModf, None };

struct IrqCase {
    const char* name;
    Block block;
    // With AtReset and None the test prepares nothing. AtReset is for flags already up out of
    // reset (TXE, TC), None for flags that are down, where the enable must not request.
    Flag flag;
    std::uint32_t cr_offset;  // the register holding the enable
    std::uint32_t cr_value;
    bool requested;  // the interrupt is pending right after the write
};

class SerialIrq : public McuBlock, public testing::TestWithParam<IrqCase> {};

// The flag goes up first and the enable follows. A model that looked at the enable only at the
// moment a flag rises would miss this request, because that moment has already passed.
TEST_P(SerialIrq, EnableWithItsFlagSetRequestsAtOnce) {
    const IrqCase& c = GetParam();
    power(c.block);
    if (c.flag == Flag::SpiRxne) {
        // The block must be an enabled master before DR is written, since the write to DR is what
        // starts the frame.
        m.write(c.block.base + kSpiCr1, kSpiMaster);
        m.write(c.block.base + kSpiDr, 0x42);
        // Eight bits at 48 MHz / 8 = 6 MHz take about 1.3 us, so RXNE has risen well before the 10
        // us are over.
        s.advance_by(10 * kNsPerUs);  // nothing attached: the frame is shifted all the same
        // Stops the case if the transfer failed, so that the last check judges the interrupt logic
        // alone. DR must not be read here, as that would clear RXNE.
        ASSERT_EQ(m.read(c.block.base + kSpiSr) & 1u, 1u) << "RXNE";
    } else if (c.flag == Flag::SpiModf) {
        // No transfer is needed: the CR1 write itself brings on the mode fault.
        m.write(c.block.base + kSpiCr1, kSpiModfMaster);
        ASSERT_EQ(m.read(c.block.base + kSpiSr) & kModf, kModf);
    }
    // The NVIC pending bit latches, so a request made earlier would let a row pass without the
    // enable having done anything. This also shows that a flag alone does not request.
    ASSERT_FALSE(pending(c.block.irq)) << "nothing requested before the enable";
    // Replaces the whole register, so the USART rows carry UE and TE along with the enable: the
    // TXEIE rows write 0x2000 | 0x08 | 0x80 = 0x2088.
    m.write(c.block.base + c.cr_offset, c.cr_value);
    EXPECT_EQ(pending(c.block.irq), c.requested) << c.block.name << " IRQ " << c.block.irq;
}

// The rows set an enable against a flag that is up and one that is down, such as RXNEIE with and
// without a received frame. The row's name becomes the test name, so it must be unique and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    ReferenceManual, SerialIrq,
    testing::Values(
        IrqCase{"Spi1TxeieWithTxe", kSpi1Block, Flag::AtReset, kSpiCr2, kSpiTxeie, true},
        IrqCase{"Spi1RxneieWithoutRxne", kSpi1Block, Flag::None, kSpiCr2, kSpiRxneie, false},
        IrqCase{"Spi1RxneieWithRxne", kSpi1Block, Flag::SpiRxne, kSpiCr2, kSpiRxneie, true},
        IrqCase{"Spi1ErrieWithoutError", kSpi1Block, Flag::None, kSpiCr2, kErrie, false},
        IrqCase{"Spi1ErrieWithModf", kSpi1Block, Flag::SpiModf, kSpiCr2, kErrie, true},
        IrqCase{"Spi2TxeieWithTxe", kSpi2Block, Flag::AtReset, kSpiCr2, kSpiTxeie, true},
        IrqCase{"Spi3TxeieWithTxe", kSpi3Block, Flag::AtReset, kSpiCr2, kSpiTxeie, true},
        IrqCase{"Usart1TxeieWithTxe", kUsart1Block, Flag::AtReset, kUsartCr1,
                kUe | kTe | kUsartTxeie, true},
        IrqCase{"Usart1TcieWithTc", kUsart1Block, Flag::AtReset, kUsartCr1, kUe | kTcie, true},
        IrqCase{"Usart1RxneieWithoutRxne", kUsart1Block, Flag::None, kUsartCr1,
                kUe | kRe | kUsartRxneie, false},
        IrqCase{"Usart2TxeieWithTxe", kUsart2Block, Flag::AtReset, kUsartCr1,
                kUe | kTe | kUsartTxeie, true},
        IrqCase{"Usart3TcieWithTc", kUsart3Block, Flag::AtReset, kUsartCr1, kUe | kTcie, true}),
    [](const testing::TestParamInfo<IrqCase>& info) { return std::string(info.param.name); });

// One write and the full outcome expected of it. The offset counts from the block's base, so a
// reserved address is simply an offset where no register lies, such as 0x24 in SPI1.
struct WriteCase {
    const char* name;
    Block block;
    std::uint32_t offset;
    std::uint32_t value;
    // Compared as a whole string, so rewording a message in the model means changing its rows
    // here.
    const char* warning;  // the one warning the write gives; empty: none
};

class ModelWrite : public McuBlock, public testing::TestWithParam<WriteCase> {
  protected:
    std::vector<std::string> warnings;
};

TEST_P(ModelWrite, WhatIsNotModelledIsReportedByRegisterAndBit) {
    const WriteCase& c = GetParam();
    power(c.block);
    // Installed after power(), so the list holds what the tested write reports and nothing from
    // the clock bring-up.
    m.on_warning([this](Nanos, const std::string& w) { warnings.push_back(w); });
    m.write(c.block.base + c.offset, c.value);
    // Looks at the first character because comparing a const char* with a literal would compare
    // addresses.
    if (c.warning[0] == '\0') {
        // gtest evaluates the streamed part only when the check fails, and then the list has an
        // entry, so front() is valid.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        // A second message for the same write is a failure too. ASSERT also keeps the index below
        // from reading an empty list.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], c.warning);
    }
}

// The rows without a warning are what the firmware writes.
INSTANTIATE_TEST_SUITE_P(
    ReferenceManual, ModelWrite,
    testing::Values(
        WriteCase{"Spi1FirmwareMaster", kSpi1Block, kSpiCr1, kSpiMaster, ""},
        WriteCase{"Spi1FirmwareCr2", kSpi1Block, kSpiCr2, 0, ""},
        WriteCase{"Spi1FirmwareCrcPolynomial", kSpi1Block, kSpiCrcpr, 7, ""},
        WriteCase{"Spi1FirmwareI2sOff", kSpi1Block, kSpiI2scfgr, 0, ""},
        WriteCase{"Spi1InterruptEnables", kSpi1Block, kSpiCr2, kErrie | kSpiRxneie | kSpiTxeie, ""},
        WriteCase{"Spi1Crc", kSpi1Block, kSpiCr1, kSpiMaster | 1u << 13,
                  "feature not modelled: SPI1 CR1.CRCEN (hardware CRC)"},
        WriteCase{"Spi1LsbFirst", kSpi1Block, kSpiCr1, kSpiMaster | 1u << 7,
                  "feature not modelled: SPI1 CR1.LSBFIRST (frames sent LSB first)"},
        WriteCase{"Spi1ReceiveOnly", kSpi1Block, kSpiCr1, kSpiMaster | 1u << 10,
                  "feature not modelled: SPI1 CR1.RXONLY (receive-only mode)"},
        WriteCase{"Spi1Bidirectional", kSpi1Block, kSpiCr1, kSpiMaster | 1u << 15,
                  "feature not modelled: SPI1 CR1.BIDIMODE (bidirectional data mode)"},
        WriteCase{"Spi1Slave", kSpi1Block, kSpiCr1, kSpiMaster & ~(1u << 2),
                  "feature not modelled: SPI1 CR1.SPE with CR1.MSTR = 0 (slave mode)"},
        WriteCase{"Spi1RxDma", kSpi1Block, kSpiCr2, 1u << 0,
                  "feature not modelled: SPI1 CR2.RXDMAEN (DMA request on RXNE)"},
        WriteCase{"Spi1TxDma", kSpi1Block, kSpiCr2, 1u << 1,
                  "feature not modelled: SPI1 CR2.TXDMAEN (DMA request on TXE)"},
        WriteCase{"Spi1NssOutput", kSpi1Block, kSpiCr2, 1u << 2,
                  "feature not modelled: SPI1 CR2.SSOE (NSS driven by the block)"},
        WriteCase{"Spi1I2s", kSpi1Block, kSpiI2scfgr, 1u << 11,
                  "feature not modelled: SPI1 I2SCFGR.I2SMOD (I2S mode)"},
        WriteCase{"Spi2TxDma", kSpi2Block, kSpiCr2, 1u << 1,
                  "feature not modelled: SPI2 CR2.TXDMAEN (DMA request on TXE)"},
        WriteCase{"Spi1ReservedCr2Bit", kSpi1Block, kSpiCr2, 1u << 3,
                  "reserved bits written: SPI1 CR2 0x00000008"},
        WriteCase{"Spi1ReservedAddress", kSpi1Block, 0x24, 1,
                  "write to a reserved address: SPI1 offset 0x024 = 0x00000001"},
        WriteCase{"Usart1FirmwareFormat", kUsart1Block, kUsartCr1, kUe | kTe | kRe, ""},
        WriteCase{"Usart1FirmwareConsoleIrq", kUsart1Block, kUsartCr1,
                  kUe | kTe | kRe | kUsartTxeie | kTcie, ""},
        WriteCase{"Usart1FirmwareStopBits", kUsart1Block, kUsartCr2, 0, ""},
        WriteCase{"Usart1FirmwareNoFlowControl", kUsart1Block, kUsartCr3, 0, ""},
        WriteCase{"Usart1FirmwareBaud", kUsart1Block, kUsartBrr, 0x1A1, ""},
        WriteCase{"Usart1Break", kUsart1Block, kUsartCr1, kUe | 1u << 0,
                  "feature not modelled: USART1 CR1.SBK (break character)"},
        WriteCase{"Usart1Mute", kUsart1Block, kUsartCr1, kUe | 1u << 1,
                  "feature not modelled: USART1 CR1.RWU (mute mode)"},
        WriteCase{"Usart1IdleInterrupt", kUsart1Block, kUsartCr1, kUe | 1u << 4,
                  "feature not modelled: USART1 CR1.IDLEIE (interrupt on an idle line)"},
        WriteCase{"Usart1ParityInterrupt", kUsart1Block, kUsartCr1, kUe | 1u << 8,
                  "feature not modelled: USART1 CR1.PEIE (interrupt on a parity error)"},
        WriteCase{"Usart1Parity", kUsart1Block, kUsartCr1, kUe | 1u << 10,
                  "feature not modelled: USART1 CR1.PCE (parity bit)"},
        WriteCase{"Usart1LinBreakInterrupt", kUsart1Block, kUsartCr2, 1u << 6,
                  "feature not modelled: USART1 CR2.LBDIE (interrupt on a LIN break)"},
        WriteCase{"Usart1Synchronous", kUsart1Block, kUsartCr2, 1u << 11,
                  "feature not modelled: USART1 CR2.CLKEN (synchronous mode (CK pin))"},
        WriteCase{"Usart1Lin", kUsart1Block, kUsartCr2, 1u << 14,
                  "feature not modelled: USART1 CR2.LINEN (LIN mode)"},
        WriteCase{"Usart1ErrorInterrupt", kUsart1Block, kUsartCr3, 1u << 0,
                  "feature not modelled: USART1 CR3.EIE (interrupt on framing, noise or "
                  "overrun errors with DMA)"},
        WriteCase{"Usart1Irda", kUsart1Block, kUsartCr3, 1u << 1,
                  "feature not modelled: USART1 CR3.IREN (IrDA mode)"},
        WriteCase{"Usart1HalfDuplex", kUsart1Block, kUsartCr3, 1u << 3,
                  "feature not modelled: USART1 CR3.HDSEL (half-duplex mode)"},
        WriteCase{"Usart1SmartcardNack", kUsart1Block, kUsartCr3, 1u << 4,
                  "feature not modelled: USART1 CR3.NACK (smartcard NACK)"},
        WriteCase{"Usart1Smartcard", kUsart1Block, kUsartCr3, 1u << 5,
                  "feature not modelled: USART1 CR3.SCEN (smartcard mode)"},
        WriteCase{"Usart1RxDma", kUsart1Block, kUsartCr3, 1u << 6,
                  "feature not modelled: USART1 CR3.DMAR (DMA request on reception)"},
        WriteCase{"Usart1TxDma", kUsart1Block, kUsartCr3, 1u << 7,
                  "feature not modelled: USART1 CR3.DMAT (DMA request on transmission)"},
        WriteCase{"Usart1Rts", kUsart1Block, kUsartCr3, 1u << 8,
                  "feature not modelled: USART1 CR3.RTSE (RTS flow control)"},
        WriteCase{"Usart1Cts", kUsart1Block, kUsartCr3, 1u << 9,
                  "feature not modelled: USART1 CR3.CTSE (CTS flow control)"},
        WriteCase{"Usart1CtsInterrupt", kUsart1Block, kUsartCr3, 1u << 10,
                  "feature not modelled: USART1 CR3.CTSIE (interrupt on a CTS change)"},
        WriteCase{"Usart3Irda", kUsart3Block, kUsartCr3, 1u << 1,
                  "feature not modelled: USART3 CR3.IREN (IrDA mode)"},
        WriteCase{"Usart1ReservedCr1Bit", kUsart1Block, kUsartCr1, kUe | 1u << 14,
                  "reserved bits written: USART1 CR1 0x00004000"},
        WriteCase{"Usart1ReservedCr2Bit", kUsart1Block, kUsartCr2, 1u << 4,
                  "reserved bits written: USART1 CR2 0x00000010"},
        WriteCase{"Usart1ReservedAddress", kUsart1Block, 0x1C, 0x55,
                  "write to a reserved address: USART1 offset 0x01C = 0x00000055"},
        // The firmware's clock tree at 48 MHz (PLL from HSE x6, APB1 /2, SW = PLL).
        WriteCase{"RccFirmwareClockTree", kRccBlock, 0x04, (1u << 16) | (4u << 18) | (4u << 8) | 2u,
                  ""},
        WriteCase{"RccClockSecurity", kRccBlock, 0x00, 0x83u | 1u << 19,
                  "feature not modelled: RCC CR.CSSON (clock security system)"},
        WriteCase{"RccClockOutput", kRccBlock, 0x04,
                  (1u << 16) | (4u << 18) | (4u << 8) | 2u | (4u << 24),
                  "feature not modelled: RCC CFGR.MCO (clock output on PA8)"},
        WriteCase{"RccReadyInterrupt", kRccBlock, 0x08, 1u << 11,
                  "feature not modelled: RCC CIR.xxxRDYIE (interrupt on an oscillator or the "
                  "PLL ready)"},
        WriteCase{"RccPeripheralReset", kRccBlock, 0x0C, 1u << 12,
                  "feature not modelled: RCC APB2RSTR (peripheral reset)"},
        WriteCase{"RccRtc", kRccBlock, 0x20, 1u << 15,
                  "feature not modelled: RCC BDCR.RTCEN (RTC)"},
        WriteCase{"RccReservedAddress", kRccBlock, 0x28, 1,
                  "write to a reserved address: RCC offset 0x028 = 0x00000001"},
        WriteCase{"FlashFirmwareWaitState", kFlashBlock, 0x00, 0x12, ""},
        WriteCase{"FlashUnlock", kFlashBlock, 0x04, 0x45670123,
                  "feature not modelled: FLASH KEYR (flash programming)"},
        WriteCase{"FlashReservedAddress", kFlashBlock, 0x24, 1,
                  "write to a reserved address: FLASH offset 0x024 = 0x00000001"},
        WriteCase{"GpioFirmwareSetReset", kGpioABlock, 0x10, 1u << 4, ""},
        WriteCase{"GpioLock", kGpioABlock, 0x18, 1u << 16,
                  "feature not modelled: GPIO LCKR.LCKK (the lock sequence: the port stays "
                  "writable)"},
        WriteCase{"GpioReservedAddress", kGpioABlock, 0x1C, 1,
                  "write to a reserved address: GPIO offset 0x01C = 0x00000001"},
        WriteCase{"ExtiFirmwareRisingEdges", kExtiBlock, 0x08, 0x3F, ""},
        WriteCase{"ExtiReservedAddress", kExtiBlock, 0x18, 1,
                  "write to a reserved address: EXTI offset 0x018 = 0x00000001"},
        WriteCase{"AfioFirmwarePortF", kAfioBlock, 0x08, 0x5555, ""},
        WriteCase{"AfioReservedAddress", kAfioBlock, 0x20, 1,
                  "write to a reserved address: AFIO offset 0x020 = 0x00000001"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

class ModelWarnings : public McuBlock, public testing::Test {};

// The report hangs on the change of the bit: 0 to 1 warns, 1 to 1 and 1 to 0 are silent, and
// turning it off arms the warning again. After the four writes the count is 1, 1, 1 and 2.
TEST_F(ModelWarnings, AFeatureIsReportedEachTimeItIsTurnedOnNotOnEveryWrite) {
    power(kUsart1Block);
    std::vector<std::string> warnings;
    m.on_warning([&](Nanos, const std::string& w) { warnings.push_back(w); });
    const std::uint32_t irda = 1u << 1;
    m.write(kUsart1 + kUsartCr3, irda);
    m.write(kUsart1 + kUsartCr3, irda);  // still on
    EXPECT_EQ(warnings.size(), 1u);
    m.write(kUsart1 + kUsartCr3, 0);
    m.write(kUsart1 + kUsartCr3, irda);  // on again
    EXPECT_EQ(warnings.size(), 2u);
    // The warning does not filter the value: code that reads the register back finds the 0x2 it
    // wrote.
    EXPECT_EQ(m.read(kUsart1 + kUsartCr3), irda) << "stored as written all the same";
}

TEST_F(ModelWarnings, AnUnclockedBlockReportsNothing) {
    clock_to_48mhz(s, m);  // SPI1's clock left off: the write never reaches the block
    std::vector<std::string> warnings;
    m.on_warning([&](Nanos, const std::string& w) { warnings.push_back(w); });
    // The row Spi1TxDma makes this same write with the clock on and does get a warning, so the
    // silence here comes from the clock gate.
    m.write(kSpi1 + kSpiCr2, 1u << 1);
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace sim::test
