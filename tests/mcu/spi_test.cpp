/*
 * Tests the SPI1 master model: byte timing, the one-byte transmit buffer, and the overrun and
 * mode-fault flags with their clearing sequences. The fixture brings the chip to 48 MHz, enables
 * the SPI1 clock and attaches a device that answers with the complement of what it receives. Tests
 * write DR, advance the scheduler, and compare the status bits with what the device saw. Reads of
 * SR and DR have side effects here, so their order is part of each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kCr1 = kSpi1 + 0x00;
constexpr std::uint32_t kSr = kSpi1 + 0x08;
constexpr std::uint32_t kDr = kSpi1 + 0x0C;
constexpr std::uint32_t kRxne = 1u, kTxe = 2u, kModf = 1u << 5, kOvr = 1u << 6, kBsy = 1u << 7;
// MSTR, BR = 010 (/8), SPE, SSI, SSM: the firmware's mode-0 master at PCLK2 / 8.
constexpr std::uint32_t kMasterDiv8 = (1u << 2) | (2u << 3) | (1u << 6) | (1u << 8) | (1u << 9);

// Logs the byte and the time of each exchange and returns its complement, so an answer can't be
// mistaken for the byte sent. The pointer s must be set before the first exchange, which
// dereferences it.
struct Echo : SpiDevice {
    std::vector<std::pair<std::uint8_t, Nanos>> seen;
    Scheduler* s = nullptr;
    std::uint8_t exchange(std::uint8_t mosi) override {
        seen.emplace_back(mosi, s->now());
        return static_cast<std::uint8_t>(mosi ^ 0xFF);
    }
};

class Spi : public testing::Test {
  protected:
    void SetUp() override {
        clock_to_48mhz(s, m);
        m.write(kRccApb2enr, m.read(kRccApb2enr) | (1u << 12));
        dev.s = &s;
        m.attach_spi1(&dev);
    }
    // Must be declared before m, which is constructed from it.
    Scheduler s;
    Mcu m{s};
    Echo dev;
};

TEST_F(Spi, ByteTakesEightSckPeriodsAtPrescaler8) {
    m.write(kCr1, kMasterDiv8);
    const Nanos start = s.now();
    m.write(kDr, 0x42);
    EXPECT_EQ(m.read(kSr) & (kBsy | kTxe | kRxne), kBsy | kTxe) << "shifting, buffer free";
    // 1,332 and 1,334 bracket the end of the byte at 1,333.3 ns; the exchange itself is logged at
    // 1,333.
    s.advance_to(start + 1'332);
    EXPECT_EQ(m.read(kSr) & kRxne, 0u);
    s.advance_to(start + 1'334);  // 8 / 6 MHz = 1.333 us
    EXPECT_EQ(m.read(kSr) & (kBsy | kRxne), kRxne);
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].first, 0x42);
    EXPECT_EQ(dev.seen[0].second - start, 1'333u);
    EXPECT_EQ(m.read(kDr), 0xBDu);
    EXPECT_EQ(m.read(kSr) & kRxne, 0u) << "reading DR clears RXNE";
}

TEST_F(Spi, SecondByteWaitsInTheBuffer) {
    m.write(kCr1, kMasterDiv8);
    m.write(kDr, 0x01);
    // The first byte went straight to the shifter, so this one stays in the buffer and holds TXE
    // low.
    m.write(kDr, 0x02);
    EXPECT_EQ(m.read(kSr) & kTxe, 0u);
    s.advance_by(1'334);
    EXPECT_NE(m.read(kSr) & kTxe, 0u) << "the waiting byte moved into the shifter";
    EXPECT_NE(m.read(kSr) & kBsy, 0u);
    // Reading the first answer (0x01 ^ 0xFF) before the second byte ends is what avoids an
    // overrun.
    EXPECT_EQ(m.read(kDr), 0xFEu);
    s.advance_by(1'334);
    EXPECT_EQ(m.read(kDr), 0xFDu);
    EXPECT_EQ(m.read(kSr) & kBsy, 0u);
}

TEST_F(Spi, OverrunKeepsTheFirstByteUntilDrThenSrRead) {
    m.write(kCr1, kMasterDiv8);
    m.write(kDr, 0x01);
    m.write(kDr, 0x02);
    // Two bytes take about 2,667 ns, so both have finished with neither answer read.
    s.advance_by(3'000);
    EXPECT_NE(m.read(kSr) & kOvr, 0u);
    EXPECT_EQ(m.read(kDr), 0xFEu) << "the second received byte is lost";
    EXPECT_EQ(m.read(kSr) & kOvr, kOvr) << "the SR read of the clearing sequence still shows it";
    EXPECT_EQ(m.read(kSr) & kOvr, 0u);
}

TEST_F(Spi, NothingMovesWhileDisabledOrUnclocked) {
    m.write(kCr1, kMasterDiv8 & ~(1u << 6));  // SPE = 0
    m.write(kDr, 0x55);
    s.advance_by(10 * kNsPerUs);
    EXPECT_TRUE(dev.seen.empty());
    m.write(kCr1, kMasterDiv8);  // enabling starts the waiting byte
    s.advance_by(2 * kNsPerUs);
    EXPECT_EQ(dev.seen.size(), 1u);
    m.write(kRccApb2enr, m.read(kRccApb2enr) & ~(1u << 12));
    m.write(kDr, 0x66);
    s.advance_by(10 * kNsPerUs);
    EXPECT_EQ(dev.seen.size(), 1u) << "SPI1 clock off: the write is ignored";
}

TEST_F(Spi, MasterWithInternalNssLowFaults) {
    // With SSM set, SSI stands in for the NSS pin; low means another master has selected this one.
    m.write(kCr1, kMasterDiv8 & ~(1u << 8));  // SSM = 1, SSI = 0
    EXPECT_NE(m.read(kSr) & kModf, 0u);
    EXPECT_EQ(m.read(kCr1) & ((1u << 2) | (1u << 6)), 0u) << "MSTR and SPE cleared";
}

TEST_F(Spi, ModeFaultClearsBySrAccessThenCr1Write) {
    m.write(kCr1, kMasterDiv8 & ~(1u << 8));
    // No SR read has happened since the fault, so this write can't complete the clearing sequence.
    // The read in the next check supplies the missing half.
    m.write(kCr1, kMasterDiv8);
    EXPECT_NE(m.read(kSr) & kModf, 0u) << "a CR1 write alone does not clear it";
    m.write(kCr1, kMasterDiv8);  // after the SR read above
    EXPECT_EQ(m.read(kSr) & kModf, 0u);
    EXPECT_EQ(m.read(kCr1) & ((1u << 2) | (1u << 6)), (1u << 2) | (1u << 6)) << "master again";
}

}  // namespace
}  // namespace sim::test
