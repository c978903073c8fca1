/*
 * Checks the pin edges that spi_byte, spi_frame and uart_byte append to a list, and the end times
 * they return. The decoding tests act as a receiver: level_at rebuilds a pin's level at a chosen
 * instant, and the sampled bits are put together again and compared with the bytes sent.
 */
#include "sim/trace/waveform.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <vector>

namespace sim::trace {
namespace {

// Level of `pin` just after `t`, from the edges in order (the last edge at or before t).
bool level_at(const std::vector<Edge>& edges, Pin pin, Nanos t, bool initial) {
    // Holds if the pin has no edge up to t, so callers pass the line's idle level where that
    // matters.
    bool level = initial;
    for (const Edge& e : edges) {
        if (e.pin == pin && e.at <= t) {
            level = e.level;
        }
    }
    return level;
}

TEST(SpiWaveform, Mode0SamplesEachBitMsbFirstOnTheRisingEdge) {
    std::vector<Edge> edges;
    const Nanos period = 100;
    const Nanos end = spi_byte(1'000, period, 0xA5, 0x3C, edges);
    EXPECT_EQ(end, 1'000 + 8 * period);
    std::uint8_t mosi = 0;
    std::uint8_t miso = 0;
    int rising = 0;
    for (const Edge& e : edges) {
        if (e.pin == Pin::Sck && e.level) {
            ++rising;
            // The first bit sampled ends up highest: for 0xA5 the value grows 1, 2, 5, 0x0A, 0x14,
            // 0x29, 0x52, 0xA5.
            mosi = static_cast<std::uint8_t>(mosi << 1 | level_at(edges, Pin::Mosi, e.at, false));
            miso = static_cast<std::uint8_t>(miso << 1 | level_at(edges, Pin::Miso, e.at, false));
            EXPECT_EQ((e.at - 1'000) % period, period / 2) << "rising edge mid-period";
        }
        if (e.pin == Pin::Mosi) {
            EXPECT_EQ((e.at - 1'000) % period, 0u) << "data changes with the falling edge";
        }
    }
    EXPECT_EQ(rising, 8);
    EXPECT_EQ(mosi, 0xA5);
    EXPECT_EQ(miso, 0x3C);
    // Starting from high means only a real falling edge can satisfy this check.
    EXPECT_FALSE(level_at(edges, Pin::Sck, end, true)) << "clock idles low after the byte";
}

TEST(SpiWaveform, FrameHoldsChipSelectAroundTheBytes) {
    std::vector<Edge> edges;
    const std::vector<std::uint8_t> mosi = {0x80, 0x01};
    const std::vector<std::uint8_t> miso = {0x00, 0x00};
    const Nanos end = spi_frame(0, 50, mosi, miso, edges);
    // Half a period of select before the first bit, 16 bits of 50 ns, and half a period after the
    // last: 850 ns.
    EXPECT_EQ(end, 25 + 2 * 8 * 50 + 25);
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges.front().pin, Pin::Nss);
    EXPECT_FALSE(edges.front().level);
    EXPECT_EQ(edges.back().pin, Pin::Nss);
    EXPECT_TRUE(edges.back().level);
    EXPECT_EQ(edges.back().at, end);
}

TEST(SpiWaveform, RejectsWhatHardwareCannotDo) {
    std::vector<Edge> edges;
    const std::vector<std::uint8_t> two = {1, 2};
    const std::vector<std::uint8_t> one = {1};
    EXPECT_THROW(spi_frame(0, 100, two, one, edges), std::invalid_argument);
    // A period of 1 ns cannot be split into two halves of whole nanoseconds.
    EXPECT_THROW(spi_byte(0, 1, 0, 0, edges), std::invalid_argument);
    EXPECT_THROW(uart_byte(Pin::Usart1Tx, 0, 0, 0x55, edges), std::invalid_argument);
}

struct UartCase {
    std::uint32_t baud;
    std::uint8_t byte;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UartCase.
void PrintTo(const UartCase& c, std::ostream* os) {
    *os << c.baud << " baud, byte 0x" << std::hex << int{c.byte};
}

class UartWaveform : public testing::TestWithParam<UartCase> {};

TEST_P(UartWaveform, StartBitDataLsbFirstStopBitWithoutDrift) {
    const auto [baud, byte] = GetParam();
    std::vector<Edge> edges;
    const Nanos start = 7'000;
    const Nanos end = uart_byte(Pin::Usart1Tx, start, baud, byte, edges);
    const double bit_ns = 1e9 / baud;
    // At 115,200 baud a bit lasts 8,680.56 ns. Rounding each bit down to 8,680 would lose over 5
    // ns across the ten bits, beyond the 1 ns allowed.
    EXPECT_NEAR(static_cast<double>(end - start), 10 * bit_ns, 1.0);
    // Sample in the middle of each bit, as a receiver does.
    const auto sample = [&](int bit) {
        // Bit 0 is the start bit, 1 to 8 the data and 9 the stop bit; the line idles high before
        // the first edge.
        return level_at(edges, Pin::Usart1Tx, start + static_cast<Nanos>((bit + 0.5) * bit_ns),
                        true);
    };
    EXPECT_FALSE(sample(0)) << "start bit";
    std::uint8_t got = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // The first data bit is the lowest: 0x81 is high in samples 1 and 8 only.
        got |= static_cast<std::uint8_t>(sample(1 + bit) << bit);
    }
    EXPECT_EQ(got, byte);
    EXPECT_TRUE(sample(9)) << "stop bit";
}

INSTANTIATE_TEST_SUITE_P(Rates, UartWaveform,
                         testing::Values(UartCase{115'200, 0x55}, UartCase{115'200, 0x00},
                                         UartCase{9'600, 0xFF}, UartCase{921'600, 0x81},
                                         UartCase{300, 0x4A}),
                         [](const auto& info) {
                             // Test names must be unique and alphanumeric; the byte tells the two
                             // 115,200 cases apart, as in 115200_85 and 115200_0.
                             return std::to_string(info.param.baud) + "_" +
                                    std::to_string(info.param.byte);
                         });

}  // namespace
}  // namespace sim::trace
