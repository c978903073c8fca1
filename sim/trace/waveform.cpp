/*
 * Draws serial transfers as lists of pin edges. Each function appends to the caller's vector and
 * returns the end of its transfer, so transfers chain by passing one's result as the next one's
 * start; spi_frame() strings its bytes together this way.
 */
#include "sim/trace/waveform.h"

#include <stdexcept>

namespace sim::trace {

namespace {
constexpr Nanos kNsPerSecond = 1'000'000'000;
constexpr int kUartDataBits = 8;
}  // namespace

Nanos spi_byte(Nanos start, Nanos sck_period, std::uint8_t mosi, std::uint8_t miso,
               std::vector<Edge>& out) {
    if (sck_period < 2) {
        throw std::invalid_argument("SPI clock period must be at least 2 ns");
    }
    // Rounds down for odd periods: with a period of 5 the clock rises 2 ns into the bit and falls
    // at 5, so the bit length stays exact.
    const Nanos half = sck_period / 2;
    Nanos t = start;
    for (int bit = 7; bit >= 0; --bit) {
        out.push_back({t, Pin::Mosi, ((mosi >> bit) & 1) != 0});
        out.push_back({t, Pin::Miso, ((miso >> bit) & 1) != 0});
        out.push_back({t + half, Pin::Sck, true});
        t += sck_period;
        // This falling edge has the same time as the next bit's data edges.
        out.push_back({t, Pin::Sck, false});
    }
    return t;
}

Nanos spi_frame(Nanos start, Nanos sck_period, std::span<const std::uint8_t> mosi,
                std::span<const std::uint8_t> miso, std::vector<Edge>& out) {
    if (mosi.size() != miso.size()) {
        throw std::invalid_argument("SPI frame needs as many MISO bytes as MOSI bytes");
    }
    out.push_back({start, Pin::Nss, false});
    Nanos t = start + sck_period / 2;
    for (std::size_t i = 0; i < mosi.size(); ++i) {
        t = spi_byte(t, sck_period, mosi[i], miso[i], out);
    }
    t += sck_period / 2;
    out.push_back({t, Pin::Nss, true});
    return t;
}

Nanos uart_byte(Pin line, Nanos start, std::uint32_t baud, std::uint8_t byte,
                std::vector<Edge>& out) {
    if (baud == 0) {
        throw std::invalid_argument("UART baud rate must not be zero");
    }
    // Adding half the divisor rounds to the nearest nanosecond. At 115200 baud the first boundary
    // is 8681 ns after the start and the tenth 86806, where ten rounded bits would add up to
    // 86810.
    const auto boundary = [&](int bit) {
        return start + (static_cast<Nanos>(bit) * kNsPerSecond + baud / 2) / baud;
    };
    out.push_back({start, line, false});  // start bit
    for (int bit = 0; bit < kUartDataBits; ++bit) {
        out.push_back({boundary(1 + bit), line, ((byte >> bit) & 1) != 0});
    }
    out.push_back({boundary(1 + kUartDataBits), line, true});  // stop bit
    // The end of the stop bit needs no edge, since the line stays high.
    return boundary(2 + kUartDataBits);
}

}  // namespace sim::trace
