/*
 * Tests the USART1 model: character timing, the one-character transmit queue, status flags and
 * reception. The fixture sets 48 MHz, enables the peripheral clock, sets the baud rate and turns
 * on transmitter and receiver, then waits out the idle frame. Sent characters arrive in a callback
 * with the time their last bit ends, and tests compare that with the time of the DR write.
 * Received ones are injected with usart1_receive. The last test skips the fixture because it
 * measures the idle frame itself.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mcu_test_util.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kSr = kUsart1 + 0x00;
constexpr std::uint32_t kDr = kUsart1 + 0x04;
constexpr std::uint32_t kBrr = kUsart1 + 0x08;
constexpr std::uint32_t kCr1 = kUsart1 + 0x0C;
constexpr std::uint32_t kTc = 1u << 6, kTxe = 1u << 7;
constexpr std::uint32_t kUe = 1u << 13, kTe = 1u << 3, kRe = 1u << 2;

class Usart : public testing::Test {
  protected:
    void SetUp() override {
        clock_to_48mhz(s, m);
        m.write(kRccApb2enr, m.read(kRccApb2enr) | (1u << 14));
        m.on_usart1_tx([this](std::uint8_t b, Nanos t) { out.emplace_back(b, t); });
        // The register holds the divider in sixteenths: 0x1A1 = 26 x 16 + 1 = 417 clocks per bit.
        m.write(kBrr, 0x1A1);  // 48 MHz / 115200 = 416.67 -> 26 + 1/16
        m.write(kCr1, kUe | kTe | kRe);
        // One frame lasts under 87 us, so 1 ms is ample; without the wait, the first character of
        // a test would end one frame late.
        s.advance_by(kNsPerMs);  // the idle frame TE sends first
    }
    // Must be declared before m, which is constructed from it.
    Scheduler s;
    Mcu m{s};
    std::vector<std::pair<std::uint8_t, Nanos>> out;
};

TEST_F(Usart, CharacterTimeAt115200Is10Bits) {
    // First half of the sequence that clears TC; the DR write below is the second.
    m.read(kSr);
    const Nanos start = s.now();
    m.write(kDr, 'A');
    EXPECT_EQ(m.read(kSr) & (kTxe | kTc), kTxe) << "TXE at once, TC cleared by SR read + DR write";
    s.advance_to(start + 86'874);
    EXPECT_TRUE(out.empty());
    s.advance_to(start + 86'875);  // 10 bits x 417 / 48 MHz = 86.875 us
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, 'A');
    EXPECT_EQ(out[0].second - start, 86'875u);
    EXPECT_NE(m.read(kSr) & kTc, 0u);
}

TEST_F(Usart, BackToBackCharactersQueueOneDeep) {
    const Nanos start = s.now();
    m.write(kDr, 'x');
    // The first character is already in the shifter, so this one fills DR and TXE drops. It
    // follows without a gap and ends at 173,750 ns, inside the 200 us allowed.
    m.write(kDr, 'y');
    EXPECT_EQ(m.read(kSr) & kTxe, 0u);
    s.advance_by(200 * kNsPerUs);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].first, 'y');
    EXPECT_EQ(out[1].second - start, 2 * 86'875u);
}

TEST_F(Usart, TcClearsByWritingZero) {
    // Writes 0 to TC and 1 to the other flags; a 1 leaves a flag as it is.
    m.write(kSr, ~kTc);
    EXPECT_EQ(m.read(kSr) & kTc, 0u);
    EXPECT_NE(m.read(kSr) & kTxe, 0u) << "TXE is not writable";
}

TEST_F(Usart, DisabledTransmitterSendsNothing) {
    m.write(kCr1, kUe);  // TE = 0
    m.write(kDr, 'z');
    s.advance_by(kNsPerMs);
    EXPECT_TRUE(out.empty());
}

// Reception as the reference manual describes it: DR holds one character; the next one
// while RXNE is still set is lost and flags ORE, which SR-then-DR read clears.
TEST_F(Usart, ReceiverHoldsOneCharacterAndFlagsOverrun) {
    constexpr std::uint32_t kRxne = 1u << 5, kOre = 1u << 3;
    // The return value tells whether the character reached DR.
    EXPECT_TRUE(m.usart1_receive('a'));
    EXPECT_EQ(m.read(kSr) & (kRxne | kOre), kRxne);
    EXPECT_FALSE(m.usart1_receive('b')) << "overrun: DR still holds 'a'";
    // This SR read and the DR read after it form the clearing sequence, so nothing may come
    // between them.
    EXPECT_EQ(m.read(kSr) & (kRxne | kOre), kRxne | kOre);
    EXPECT_EQ(m.read(kDr), static_cast<std::uint32_t>('a')) << "the older character stays";
    EXPECT_EQ(m.read(kSr) & (kRxne | kOre), 0u) << "SR then DR read clears RXNE and ORE";
    EXPECT_TRUE(m.usart1_receive('c'));
    EXPECT_EQ(m.read(kDr), static_cast<std::uint32_t>('c'));

    m.write(kCr1, kUe | kTe);  // RE = 0: the receiver ignores the line
    EXPECT_FALSE(m.usart1_receive('d'));
    EXPECT_EQ(m.read(kSr) & kRxne, 0u);
}

TEST(UsartIdle, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    Scheduler s;
    Mcu m(s);  // 8 MHz HSI, PCLK2 8 MHz
    std::vector<Nanos> times;
    m.on_usart1_tx([&](std::uint8_t, Nanos t) { times.push_back(t); });
    m.write(kRccApb2enr, 1u << 14);
    m.write(kBrr, 8'000'000 / 115'200);  // 69
    m.write(kCr1, kUe | kTe);
    // Written while the idle frame is still being sent, so the character waits for it. The idle
    // frame doesn't reach the callback, hence one entry in times.
    m.write(kDr, 'a');
    s.advance_by(kNsPerMs);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0], 2 * 86'250u) << "idle frame, then the character (10 x 69 / 8 MHz each)";
}

}  // namespace
}  // namespace sim::test
