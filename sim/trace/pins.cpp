/*
 * Maps pins to signal names and resting levels, using each Pin's value as array index.
 */
#include "sim/trace/pins.h"

namespace sim::trace {

namespace {
// Must follow the declaration order of Pin.
constexpr std::array<std::string_view, kPinCount> kNames = {
    "nss",  "sck",  "mosi", "miso", "nreset",    "dio0",      "dio1",
    "dio2", "dio3", "dio4", "dio5", "usart1_tx", "usart1_rx",
};
}  // namespace

std::string_view pin_name(Pin pin) {
    return kNames[static_cast<std::size_t>(pin)];
}

PinLevels idle_levels() {
    // Value-initialised, so pins not listed below stay low.
    PinLevels levels{};
    for (const Pin high : {Pin::Nss, Pin::Nreset, Pin::Usart1Tx, Pin::Usart1Rx}) {
        levels[static_cast<std::size_t>(high)] = true;
    }
    return levels;
}

}  // namespace sim::trace
