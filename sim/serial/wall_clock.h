// The wall clock as the pacer and the progress line see it, replaceable in tests.
#pragma once

#include <cstdint>

namespace sim::serial {

using Nanos = std::uint64_t;

class WallClock {
  public:
    virtual ~WallClock() = default;
    virtual Nanos now() = 0;  // monotonic
    virtual void sleep_until(Nanos when) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_until.
WallClock& steady_wall_clock();

}  // namespace sim::serial
