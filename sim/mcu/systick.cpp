#include "sim/mcu/systick.h"

#include <limits>

namespace sim::mcu {

SysTick::SysTick(Scheduler& scheduler, std::function<std::uint32_t()> hclk_hz,
                 std::function<void()> pend)
    : scheduler_(scheduler), hclk_hz_(std::move(hclk_hz)), pend_(std::move(pend)) {}

SysTick::~SysTick() = default;

std::uint32_t SysTick::counter_hz() const {
    return CTRL_CLKSOURCE.get(ctrl_) ? hclk_hz_() : hclk_hz_() / 8;
}

// Counts elapsed since the anchor: the counter goes anchor_value_ .. 0, then (LOAD, .. 0)
// forever with a period of LOAD + 1 counts. From 0 the first clock reloads.
std::uint32_t SysTick::current_value() const {
    if (!CTRL_ENABLE.get(ctrl_)) {
        return stopped_value_;
    }
    const std::uint64_t e = ns_to_cycles(scheduler_.now() - anchor_time_, anchor_hz_);
    if (e <= anchor_value_) {
        return anchor_value_ - static_cast<std::uint32_t>(e);
    }
    if (load_ == 0) {
        return 0;  // (architecture: LOAD = 0 stops the counter at the next wrap)
    }
    const std::uint64_t period = std::uint64_t{load_} + 1;
    const std::uint64_t k = (e - anchor_value_) % period;
    return static_cast<std::uint32_t>((period - k) % period);
}

void SysTick::anchor(std::uint32_t value) {
    anchor_time_ = scheduler_.now();
    anchor_value_ = value;
    anchor_hz_ = counter_hz();
    zeros_ = 0;
    schedule();
}

Nanos SysTick::zero_time(std::uint64_t n) const {
    // The first crossing comes after anchor_value_ counts when starting above 0, the
    // following ones every LOAD + 1 counts.
    const std::uint64_t period = std::uint64_t{load_} + 1;
    const std::uint64_t counts = anchor_value_ > 0 ? anchor_value_ + (n - 1) * period : n * period;
    return anchor_time_ + cycles_to_ns(counts, anchor_hz_);
}

void SysTick::schedule() {
    event_.cancel();
    if (!CTRL_ENABLE.get(ctrl_)) {
        return;
    }
    if (load_ == 0 && (anchor_value_ == 0 || zeros_ > 0)) {
        return;
    }
    event_ = scheduler_.at(zero_time(zeros_ + 1), [this] { on_zero(); });
}

std::uint64_t SysTick::pass_zeros(std::uint64_t max, Nanos limit) {
    return pass(max, limit, true);
}

std::uint64_t SysTick::passable_zeros(Nanos limit) {
    return pass(std::numeric_limits<std::uint64_t>::max(), limit, false);
}

std::optional<Nanos> SysTick::zero_time_ahead(std::uint64_t ahead) const {
    if (!event_.pending() || load_ == 0 || ahead == 0 || !CTRL_TICKINT.get(ctrl_)) {
        return std::nullopt;
    }
    return zero_time(zeros_ + ahead);
}

std::optional<Nanos> SysTick::next_other_event() const {
    return scheduler_.next_event_time_except(event_);
}

std::uint64_t SysTick::pass(std::uint64_t max, Nanos limit, bool commit) {
    if (!event_.pending() || load_ == 0 || max == 0 || !CTRL_TICKINT.get(ctrl_)) {
        return 0;
    }
    event_.cancel();  // so that the next event seen is another model's
    if (const auto other = scheduler_.next_event_time(); other && *other < limit) {
        limit = *other;
    }
    // The last crossing before the limit, from the whole counts elapsed by then (the
    // rounding of zero_time() is settled by the exact comparisons after).
    const Nanos span = limit > anchor_time_ ? limit - anchor_time_ : 0;
    const std::uint64_t counts = ns_to_cycles(span, anchor_hz_);
    const std::uint64_t period = std::uint64_t{load_} + 1;
    std::uint64_t last;
    if (anchor_value_ > 0) {
        last = counts < anchor_value_ ? 0 : 1 + (counts - anchor_value_) / period;
    } else {
        last = counts / period;
    }
    while (last > zeros_ && zero_time(last) >= limit) {
        --last;
    }
    while (zero_time(last + 1) < limit) {
        ++last;
    }
    // Crossings zeros_ + 1 .. last come before the limit; the last of them stays an event.
    std::uint64_t passed = last > zeros_ + 1 ? last - zeros_ - 1 : 0;
    passed = passed < max ? passed : max;
    if (passed > 0 && commit) {
        zeros_ += passed;
        ctrl_ = CTRL_COUNTFLAG.put(ctrl_, 1);
    }
    schedule();
    return passed;
}

void SysTick::on_zero() {
    ++zeros_;
    ctrl_ = CTRL_COUNTFLAG.put(ctrl_, 1);
    if (CTRL_TICKINT.get(ctrl_)) {
        pend_();
    }
    schedule();
}

std::uint32_t SysTick::read(std::uint32_t offset) {
    switch (offset) {
        case CTRL: {
            const std::uint32_t v = ctrl_;
            ctrl_ = CTRL_COUNTFLAG.put(ctrl_, 0);
            return v;
        }
        case LOAD:
            return load_;
        case VAL:
            return current_value();
        case CALIB:
            return kCalib;
        default:
            return 0;
    }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case CTRL: {
            const std::uint32_t value_now = current_value();
            const bool was_enabled = CTRL_ENABLE.get(ctrl_);
            const std::uint32_t keep = ctrl_ & CTRL_COUNTFLAG.mask();
            ctrl_ =
                keep | (value & (CTRL_ENABLE.mask() | CTRL_TICKINT.mask() | CTRL_CLKSOURCE.mask()));
            if (!CTRL_ENABLE.get(ctrl_)) {
                stopped_value_ = value_now;
                event_.cancel();
            } else {
                anchor(was_enabled ? value_now : stopped_value_);
            }
            return;
        }
        case LOAD: {
            // A new reload value takes effect at the next wrap.
            const std::uint32_t value_now = current_value();
            load_ = value & kCounterMask;
            if (CTRL_ENABLE.get(ctrl_)) {
                anchor(value_now);
            }
            return;
        }
        case VAL:
            // (architecture: any write clears the counter to 0 and clears COUNTFLAG)
            ctrl_ = CTRL_COUNTFLAG.put(ctrl_, 0);
            stopped_value_ = 0;
            if (CTRL_ENABLE.get(ctrl_)) {
                anchor(0);
            }
            return;
        default:
            return;
    }
}

void SysTick::clock_changed() {
    if (CTRL_ENABLE.get(ctrl_)) {
        const std::uint32_t value = current_value();
        anchor(value);
    }
}

}  // namespace sim::mcu
