// Pin edges of serial transfers with the timing real hardware gives them.
//
// SPI: mode 0 (clock idles low, data set up before the rising edge and changed on the
// falling edge), most significant bit first, as the transceiver's interface requires.
// UART: 8 data bits, no parity, one stop bit, least significant bit first, line idle high.
// Edges are appended to `out` for every bit, whether or not the level changes; the VCD
// writer drops the ones that do not. Each function returns the time its transfer ends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/trace/pins.h"

namespace sim::trace {

// One byte each way on SCK/MOSI/MISO starting at `start`, eight clock periods long.
// Throws std::invalid_argument for a clock period under 2 ns (no room for two edges).
Nanos spi_byte(Nanos start, Nanos sck_period, std::uint8_t mosi, std::uint8_t miso,
               std::vector<Edge>& out);

// A chip-select frame: NSS falls at `start`, the bytes follow back to back half a clock
// period later, NSS rises half a period after the last falling clock edge. `mosi` and
// `miso` must have equal length (std::invalid_argument otherwise).
Nanos spi_frame(Nanos start, Nanos sck_period, std::span<const std::uint8_t> mosi,
                std::span<const std::uint8_t> miso, std::vector<Edge>& out);

// One character on `line` at `baud` bit/s. Bit boundaries are rounded to the nanosecond
// from the start of the character, so long strings do not drift. Throws
// std::invalid_argument for a zero baud rate.
Nanos uart_byte(Pin line, Nanos start, std::uint32_t baud, std::uint8_t byte,
                std::vector<Edge>& out);

}  // namespace sim::trace
