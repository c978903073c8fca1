// Paces virtual time to the wall clock, for a person watching a run (--realtime).
//
// To use it: call pace(virtual_now) as the run goes; it sleeps until the wall clock has
// caught up with virtual time divided by the speed factor (2 = twice as fast as real
// time). It never makes a run faster: a run slower than asked simply does not sleep.
// Assumptions: a run that fell behind (a slow stretch, a debugger holding the core) does
// not race to catch up afterwards; lag beyond max_lag is forgiven, the pacing starts again
// from where the run is. Call restart() after a deliberate pause.
#pragma once

#include "sim/serial/wall_clock.h"

namespace sim::serial {

class Pacer {
  public:
    static constexpr Nanos kDefaultMaxLag = 100'000'000;  // 100 ms

    // Throws std::invalid_argument unless 0 < speed.
    explicit Pacer(double speed, WallClock& clock = steady_wall_clock(),
                   Nanos max_lag = kDefaultMaxLag);

    void pace(Nanos virtual_now);
    // The same in pieces, for a caller that minds other things meanwhile: sleeps at most
    // `max_sleep`; true once the wall clock has caught up (nothing left to sleep).
    bool pace(Nanos virtual_now, Nanos max_sleep);
    // Takes (wall now, virtual_now) as the new reference point.
    void restart(Nanos virtual_now);

    double speed() const { return speed_; }

  private:
    Nanos wall_due(Nanos virtual_now) const;

    double speed_;
    WallClock& clock_;
    Nanos max_lag_;
    bool started_ = false;
    Nanos wall_origin_ = 0;
    Nanos virtual_origin_ = 0;
};

}  // namespace sim::serial
