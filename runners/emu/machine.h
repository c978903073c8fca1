// What the emulated Cortex-M3 core needs from the microcontroller around it: bus access
// to the peripheral ranges, the NVIC's exception model (the core keeps no exception state
// of its own: it mirrors its masks there and asks it what to take), the core clock and the
// virtual time line. sim::Mcu provides all of it (see McuMachine in emulator.cpp); the
// core tests use a small stand-in so the CPU side can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/mcu/exceptions.h"
#include "sim/mcu/nvic.h"
#include "sim/time/scheduler.h"

namespace emu {

class Machine {
  public:
    virtual ~Machine() = default;

    virtual sim::Scheduler& scheduler() = 0;
    virtual std::uint32_t read(std::uint32_t address, unsigned size) = 0;
    virtual void write(std::uint32_t address, std::uint32_t value, unsigned size) = 0;
    // An address no model answered since the last call, if any.
    virtual std::optional<std::uint32_t> take_bus_error() = 0;

    // Pending, enabled and active exceptions, priorities and grouping, the core's masks,
    // fault escalation and status (the same model the bus reaches at 0xE000_E000).
    virtual sim::mcu::Nvic& nvic() = 0;
    // True once software wrote AIRCR.SYSRESETREQ with its key; cleared by the call.
    virtual bool take_reset_request() = 0;

    virtual std::uint32_t hclk_hz() const = 0;

    // Lets up to `max` SysTick periods pass without their events or exceptions, while each
    // of them and the next one end before `limit` and before any other scheduled event;
    // returns how many passed. The core applies the handler's effect itself (tick
    // skipping, see core_tick_skip.cpp). A machine without that ability passes none.
    virtual std::uint64_t pass_tick_periods(std::uint64_t max, sim::Nanos limit) {
        (void)max;
        (void)limit;
        return 0;
    }
    // How many pass_tick_periods(any number, limit) would pass now; nothing changes.
    virtual std::uint64_t tick_periods_passable(sim::Nanos limit) {
        (void)limit;
        return 0;
    }
};

}  // namespace emu
