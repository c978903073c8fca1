// The board pins a waveform trace shows, and one level change of one of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sim::trace {

// Virtual time in nanoseconds since reset.
using Nanos = std::uint64_t;

enum class Pin : std::uint8_t {
    Nss,
    Sck,
    Mosi,
    Miso,
    Nreset,
    Dio0,
    Dio1,
    Dio2,
    Dio3,
    Dio4,
    Dio5,
    Usart1Tx,
    Usart1Rx,
};
inline constexpr std::size_t kPinCount = 13;

// The signal name a waveform viewer or decoder is pointed at ("nss", "dio0", "usart1_tx").
std::string_view pin_name(Pin pin);

using PinLevels = std::array<bool, kPinCount>;

// Levels of an idle board: chip deselected (NSS high), SPI mode 0 clock low, transceiver
// out of reset, DIO lines low, both UART lines at the mark (high) level.
PinLevels idle_levels();

struct Edge {
    Nanos at;
    Pin pin;
    bool level;
};

}  // namespace sim::trace
