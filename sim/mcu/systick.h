// SysTick timer of the Cortex-M3 (ARMv7-M B3.3): a 24-bit down-counter clocked by HCLK
// (CLKSOURCE = 1) or HCLK/8. Reaching 0 sets COUNTFLAG and, with TICKINT, pends exception
// 15; the next clock reloads LOAD. Reading CTRL clears COUNTFLAG; writing VAL clears the
// counter and COUNTFLAG.
//
// The counter is not stepped: its value follows from the time elapsed since an anchor,
// and the moment it reaches 0 is a scheduled event. A clock change re-anchors it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"
#include "sim/time/scheduler.h"

namespace sim::mcu {

class SysTick final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase = 0xE000'E010;
    static constexpr std::uint32_t kSize = 0x10;
    static constexpr std::uint32_t CTRL = 0x0;
    static constexpr std::uint32_t LOAD = 0x4;
    static constexpr std::uint32_t VAL = 0x8;
    static constexpr std::uint32_t CALIB = 0xC;

    static constexpr Field CTRL_ENABLE = bit(0);
    static constexpr Field CTRL_TICKINT = bit(1);
    static constexpr Field CTRL_CLKSOURCE = bit(2);
    static constexpr Field CTRL_COUNTFLAG = bit(16);
    static constexpr std::uint32_t kCounterMask = 0x00FF'FFFF;
    // STM32F103: reference clock HCLK/8, TENMS = 9000 (1 ms at 72 MHz / 8), SKEW set.
    static constexpr std::uint32_t kCalib = 0x4000'2328;

    SysTick(Scheduler& scheduler, std::function<std::uint32_t()> hclk_hz,
            std::function<void()> pend);
    ~SysTick();

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool lane_sensitive(std::uint32_t offset) const override {
        return offset == CTRL || offset == VAL;
    }
    void clock_changed();

    // Lets up to `max` zero crossings pass without their events, as long as each of
    // them, and the crossing after the last, comes before `limit` and before every other
    // event on the scheduler. Returns how many passed; COUNTFLAG is set as they would
    // have set it, the exception is not pended (the caller accounts for the handler
    // runs). Time itself does not move. Used to skip idle time: whoever drives the code
    // then jumps to the next event, which is the crossing after the last one passed.
    std::uint64_t pass_zeros(std::uint64_t max, Nanos limit);
    // How many pass_zeros(any number, limit) would let pass now; nothing changes.
    std::uint64_t passable_zeros(Nanos limit);
    // When the `ahead`-th zero crossing from now comes (1: the next), for code that waits
    // for it; nullopt when the counter does not interrupt.
    std::optional<Nanos> zero_time_ahead(std::uint64_t ahead) const;
    // The earliest event of any other model on the scheduler.
    std::optional<Nanos> next_other_event() const;

  private:
    std::uint64_t pass(std::uint64_t max, Nanos limit, bool commit);
    std::uint32_t counter_hz() const;
    std::uint32_t current_value() const;
    void anchor(std::uint32_t value);
    void schedule();
    void on_zero();
    // Time of zero crossing number n (from 1) since the anchor.
    Nanos zero_time(std::uint64_t n) const;

    Scheduler& scheduler_;
    std::function<std::uint32_t()> hclk_hz_;
    std::function<void()> pend_;
    std::uint32_t ctrl_ = 0;
    std::uint32_t load_ = 0;
    std::uint32_t stopped_value_ = 0;  // VAL while disabled
    Nanos anchor_time_ = 0;            // while enabled: VAL was anchor_value_ at this time
    std::uint32_t anchor_value_ = 0;
    std::uint32_t anchor_hz_ = 1;
    std::uint64_t zeros_ = 0;  // zero crossings since the anchor (for exact event times)
    Event event_;
};

}  // namespace sim::mcu
