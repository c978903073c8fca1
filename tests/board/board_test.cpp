/*
 * Exercises the virtual board from the processor's side: tests poke peripheral registers directly,
 * with no firmware running, and look at pins, the chip model or a snapshot of the run. The
 * BoardBus fixture sets up clocks, pins and SPI in make(), after which frame() exchanges one
 * chip-select frame. Time is virtual and moves only when a test advances the scheduler, so waiting
 * loops must step it themselves. The last tests build their own Board for the UART console and for
 * radio peers.
 */
#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "sim/sx1276/sx1276.h"
#include "support/link.h"

namespace sim {
namespace {

constexpr std::uint32_t kRccApb2enr = 0x4002'1018;
constexpr std::uint32_t kGpioA = 0x4001'0800;
constexpr std::uint32_t kGpioF = 0x4001'1C00;
constexpr std::uint32_t kSpi1 = 0x4001'3000;
constexpr std::uint32_t kSpiSr = kSpi1 + 0x08;
constexpr std::uint32_t kSpiDr = kSpi1 + 0x0C;

// Drives the bus the way the firmware's SPI layer does: NSS low, bytes, NSS high.
class BoardBus : public testing::Test {
  protected:
    // Call this before frame() or any use of board. The peripheral clocks come first because STM32
    // peripherals ignore register writes while unclocked.
    void make(BoardConfig config = {}) {
        board = std::make_unique<Board>(config);
        Mcu& m = board->mcu();
        m.write(kRccApb2enr, (1u << 2) | (1u << 7) | (1u << 12));              // GPIOA, GPIOF, SPI1
        // The output latch is set before PA4 becomes an output, so NSS never dips low and no stray
        // frame starts.
        m.write(kGpioA + 0x10, 1u << 4);                                       // NSS high first
        // Each pin has four configuration bits, so PA4 is bits 16 to 19: the value becomes
        // 0x4443'4444 and the other pins stay floating inputs.
        m.write(kGpioA + 0x00, (0x4444'4444 & ~(0xFu << 16)) | (0x3u << 16));  // PA4 output
        m.write(kGpioF + 0x00, 0x4488'8888);  // PF0..5 pulled inputs
        // Master mode, clock divided by 8, SPI enabled, and software slave select held high so
        // that the peripheral stays master while PA4 serves as NSS.
        m.write(kSpi1 + 0x00, (1u << 2) | (2u << 3) | (1u << 6) | (1u << 8) | (1u << 9));
    }

    // Returns one received byte for each byte sent, at the same index. The reply to a register
    // read is therefore at index 1, since index 0 was clocked in during the address byte.
    std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& mosi) {
        Mcu& m = board->mcu();
        Scheduler& s = board->scheduler();
        m.write(kGpioA + 0x14, 1u << 4);  // BRR: NSS low
        std::vector<std::uint8_t> miso;
        for (const std::uint8_t b : mosi) {
            m.write(kSpiDr, b);
            while ((m.read(kSpiSr) & 1u) == 0) {
                // Reading the status register does not finish the transfer; jumping to the next
                // scheduled event does. An event must be pending here, or the dereference has no
                // value.
                s.advance_to(*s.next_event_time());
            }
            // Reading the data register also clears the receive flag, so the next pass really
            // waits for its own byte.
            miso.push_back(static_cast<std::uint8_t>(m.read(kSpiDr)));
        }
        m.write(kGpioA + 0x10, 1u << 4);  // BSRR: NSS high
        return miso;
    }

    std::unique_ptr<Board> board;
};

TEST_F(BoardBus, EveryNssFrameIsRecorded) {
    make();
    frame({0x42, 0x00});
    board->scheduler().advance_by(kNsPerUs);
    frame({0x81, 0xAA});
    const RunResult r = board->snapshot();
    ASSERT_EQ(r.spi_frames.size(), 2u);
    EXPECT_EQ(r.spi_frames[0].mosi, (std::vector<std::uint8_t>{0x42, 0x00}));
    EXPECT_EQ(r.spi_frames[0].miso.size(), 2u);
    EXPECT_EQ(r.spi_frames[1].mosi, (std::vector<std::uint8_t>{0x81, 0xAA}));
    EXPECT_LT(r.spi_frames[0].start, r.spi_frames[0].end);
    EXPECT_LE(r.spi_frames[0].end, r.spi_frames[1].start);
    // Eight bits at 6 MHz take 1333 ns, so two bytes need at least 2666 ns; a slower clock also
    // satisfies this lower bound.
    EXPECT_GE(r.spi_frames[0].end - r.spi_frames[0].start, 2 * 1'333u) << "two bytes at 6 MHz";
}

TEST_F(BoardBus, ChipAnswersVersionRegister) {
    make();
    board->scheduler().advance_by(20 * kNsPerMs);  // past the chip's power-on time
    const auto miso = frame({0x42, 0x00});
    EXPECT_EQ(miso[1], 0x12) << "RegVersion of the SX1276";
}

TEST_F(BoardBus, WriteThenReadBack) {
    make();
    board->scheduler().advance_by(20 * kNsPerMs);
    // Bit 7 of the address byte selects a write: 0x86 writes register 0x06, and the plain 0x06
    // below reads it.
    frame({0x80 | 0x06, 0x6C});  // RegFrfMsb, a plain read/write register
    const auto miso = frame({0x06, 0x00});
    EXPECT_EQ(miso[1], 0x6C);
}

struct FaultCase {
    const char* name;
    ChipFault fault;
    std::uint8_t miso;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardFaults : public BoardBus, public testing::WithParamInterface<FaultCase> {};

TEST_P(BoardFaults, MisoShowsTheFault) {
    const FaultCase& c = GetParam();
    BoardConfig config;
    config.chip_fault = c.fault;
    make(config);
    board->scheduler().advance_by(20 * kNsPerMs);
    const auto miso = frame({0x42, 0x00});
    EXPECT_EQ(miso[1], c.miso) << c.name;
    const RunResult r = board->snapshot();
    ASSERT_EQ(r.spi_frames.size(), 1u) << c.name << ": frames are recorded whatever answers";
    EXPECT_EQ(r.spi_frames[0].miso[1], c.miso) << c.name;
}

// Test names are the case index because gtest allows no spaces in them, as in "MISO stuck high".
INSTANTIATE_TEST_SUITE_P(Table, BoardFaults,
                         testing::Values(FaultCase{"absent", ChipFault::Absent, 0x00},
                                         FaultCase{"MISO stuck high", ChipFault::MisoStuckHigh,
                                                   0xFF}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(BoardBus, AbsentChipHasNoModel) {
    BoardConfig config;
    config.chip_fault = ChipFault::Absent;
    make(config);
    EXPECT_EQ(board->chip(), nullptr);
}

TEST_F(BoardBus, ScheduledDioEdgeReachesThePin) {
    make();
    Board& b = *board;
    b.scheduler().post(5 * kNsPerMs, [&b] { b.mcu().set_input(Port::F, 0, true); });
    // One nanosecond before the event the pin must still be low; advancing to exactly its time
    // must run it.
    b.scheduler().advance_to(5 * kNsPerMs - 1);
    EXPECT_EQ(b.mcu().read(kGpioF + 0x08) & 1u, 0u) << "pulled down before the edge";
    b.scheduler().advance_to(5 * kNsPerMs);
    EXPECT_EQ(b.mcu().read(kGpioF + 0x08) & 1u, 1u);
}

TEST_F(BoardBus, ResetLineReachesTheChip) {
    make();
    const auto in_reset = [this] { return board->chip()->in_reset(); };
    Mcu& m = board->mcu();
    EXPECT_FALSE(in_reset()) << "the module's pull-up holds NRESET high";
    // The latch is cleared while PF6 is still an input, so the line falls only when the next write
    // makes it an output.
    m.write(kGpioF + 0x14, 1u << 6);                                       // ODR6 = 0
    m.write(kGpioF + 0x00, (0x4488'8888 & ~(0xFu << 24)) | (0x2u << 24));  // PF6 output
    EXPECT_TRUE(in_reset());
    m.write(kGpioF + 0x10, 1u << 6);
    EXPECT_FALSE(in_reset());
}

TEST(Board, ConsoleBytesAreRecordedWithTimes) {
    Board b(BoardConfig{});
    Mcu& m = b.mcu();
    std::string streamed;
    b.on_console([&](std::uint8_t c, Nanos) { streamed.push_back(static_cast<char>(c)); });
    m.write(kRccApb2enr, 1u << 14);
    // The integer division gives 69, so a ten-bit character takes about 86 us and each 1 ms step
    // below leaves ample room for it.
    m.write(0x4001'3808, 8'000'000 / 115'200);
    m.write(0x4001'380C, (1u << 13) | (1u << 3));
    b.scheduler().advance_by(kNsPerMs);
    m.write(0x4001'3804, 'o');
    b.scheduler().advance_by(kNsPerMs);
    m.write(0x4001'3804, 'k');
    b.scheduler().advance_by(kNsPerMs);
    const RunResult r = b.snapshot();
    EXPECT_EQ(r.console, "ok");
    ASSERT_EQ(r.console_times.size(), 2u);
    EXPECT_LT(r.console_times[0], r.console_times[1]);
    EXPECT_EQ(streamed, "ok");
}

TEST(Board, PeersSendOnTheAir) {
    BoardConfig config;
    PeerConfig peer = test_support::link_peer();
    peer.name = "remote";
    peer.sends.push_back({10 * kNsPerMs, {1, 2, 3}, false});
    config.peers.push_back(peer);
    Board b(config);
    b.scheduler().advance_to(2 * kNsPerS);
    const RunResult r = b.snapshot();
    ASSERT_EQ(r.peer_logs.size(), 1u);
    EXPECT_EQ(r.peer_logs[0].name, "remote");
    // No firmware commands the board's own radio, so the peer's packet is the only one on the air.
    ASSERT_EQ(r.air_log.size(), 1u);
    EXPECT_EQ(r.air_log[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace sim
