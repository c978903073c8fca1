// The one seeded random generator of a simulation. Every randomised outcome (packet loss
// near the sensitivity limit, the demodulator's SNR estimate, crystal errors, the chip's
// random bits) draws from it, so a run is reproducible from its seed alone: the same seed
// and the same inputs give the same draws in the same order.
//
// Needs nothing. Not thread-safe (a simulation runs on one thread).
#pragma once

#include <cstdint>
#include <random>

namespace sim {

class Random {
  public:
    explicit Random(std::uint64_t seed = 1) : seed_(seed), engine_(seed) {}

    std::uint64_t seed() const { return seed_; }
    // 64 fresh random bits.
    std::uint64_t bits() { return engine_(); }
    // Uniform in [lo, hi).
    double uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(engine_);
    }
    // True with probability p (p <= 0: never, p >= 1: always; neither draws).
    bool chance(double p) {
        if (p <= 0.0) {
            return false;
        }
        if (p >= 1.0) {
            return true;
        }
        return uniform(0.0, 1.0) < p;
    }

  private:
    std::uint64_t seed_;
    std::mt19937_64 engine_;
};

}  // namespace sim
