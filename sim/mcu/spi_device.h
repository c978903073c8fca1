// What SPI1's model talks to: a slave device on the other end of SCK/MOSI/MISO.
// The chip-select line is a GPIO (PA4) and reaches the device through the board
// wiring, not through this interface.
#pragma once

#include <cstdint>

namespace sim {

class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    // One byte clocked in full duplex: `mosi` went out, the return value came back on
    // MISO. Called at the virtual time the last bit of the byte is sampled.
    virtual std::uint8_t exchange(std::uint8_t mosi) = 0;
};

}  // namespace sim
