/*
 * Holds a run back to a chosen speed by comparing the wall clock with a due time. The due time is
 * worked out from a pair of origins, wall and virtual, that restart() takes together. Because it
 * is measured from those origins and not from the previous call, small oversleeps do not add up.
 */
#include "sim/serial/pacer.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

namespace sim::serial {

namespace {
class SteadyWallClock final : public WallClock {
  public:
    Nanos now() override {
        return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    }
    void sleep_until(Nanos when) override {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(when))));
    }
};
}  // namespace

// The static object outlives the pacers that keep a reference to it during the run.
WallClock& steady_wall_clock() {
    static SteadyWallClock clock;
    return clock;
}

Pacer::Pacer(double speed, WallClock& clock, Nanos max_lag)
    : speed_(speed), clock_(clock), max_lag_(max_lag) {
    // Written as a negation so that NaN is refused too.
    if (!(speed > 0)) {
        throw std::invalid_argument("pacing speed must be greater than zero");
    }
}

void Pacer::restart(Nanos virtual_now) {
    started_ = true;
    wall_origin_ = clock_.now();
    virtual_origin_ = virtual_now;
}

// At speed 2, 10 s of virtual time past the origin is due 5 s after the wall origin.
Nanos Pacer::wall_due(Nanos virtual_now) const {
    const Nanos elapsed = virtual_now > virtual_origin_ ? virtual_now - virtual_origin_ : 0;
    return wall_origin_ + static_cast<Nanos>(static_cast<double>(elapsed) / speed_);
}

void Pacer::pace(Nanos virtual_now) {
    pace(virtual_now, std::numeric_limits<Nanos>::max());
}

bool Pacer::pace(Nanos virtual_now, Nanos max_sleep) {
    if (!started_ || virtual_now < virtual_origin_) {
        restart(virtual_now);
        return true;
    }
    const Nanos due = wall_due(virtual_now);
    const Nanos now = clock_.now();
    if (due > now) {
        // If due is 30 ms away and max_sleep is 10 ms, this sleeps 10 ms and returns false; the
        // caller repeats the call with the same virtual_now.
        const bool whole = due - now <= max_sleep;
        clock_.sleep_until(whole ? due : now + max_sleep);
        return whole;
    }
    if (now - due > max_lag_) {
        restart(virtual_now);
    }
    return true;
}

}  // namespace sim::serial
