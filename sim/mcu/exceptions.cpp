/*
 * Exception numbers 0 to 15 index a fixed name table; the rest print as interrupts, so 39 gives
 * IRQ 23.
 */
#include "sim/mcu/exceptions.h"

#include <array>

namespace sim::exc {

std::string name(int exception) {
    static constexpr std::array<const char*, kIrq0> kSystem = {
        "thread",     "Reset",      "NMI",       "HardFault", "MemManage",  "BusFault",
        "UsageFault", "reserved7",  "reserved8", "reserved9", "reserved10", "SVCall",
        "DebugMon",   "reserved13", "PendSV",    "SysTick"};
    if (exception >= 0 && exception < kIrq0) {
        return kSystem[static_cast<std::size_t>(exception)];
    }
    // Negative numbers end here too: -1 gives IRQ -17.
    return "IRQ " + std::to_string(exception - kIrq0);
}

}  // namespace sim::exc
