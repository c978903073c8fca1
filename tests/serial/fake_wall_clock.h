// A wall clock that moves only when told to (or when slept on), and records the sleeps.
#pragma once

#include <vector>

#include "sim/serial/wall_clock.h"

namespace sim::serial::testing_support {

class FakeWallClock : public WallClock {
  public:
    Nanos now() override { return now_; }
    void sleep_until(Nanos when) override {
        sleeps.push_back(when - now_);
        if (when > now_) {
            now_ = when;
        }
    }
    void advance(Nanos by) { now_ += by; }

    std::vector<Nanos> sleeps;

  private:
    Nanos now_ = 1'000'000'000;
};

}  // namespace sim::serial::testing_support
