// Virtual time of the core: cycles counted at the current HCLK, converted to and from the
// scheduler's nanoseconds; the peripherals are brought up to the core's time before each
// access; a sleeping core advances time without cycles. The deadline is the cycle count
// at which the run loop must stop to deliver the next scheduled event.

#include <algorithm>

#include "runners/emu/core_impl.h"

namespace emu {

sim::Nanos Core::Impl::now() const {
    const unsigned __int128 d =
        static_cast<unsigned __int128>(cycles - base_cycles) * 1'000'000'000u;
    return base_ns + static_cast<Nanos>(d / hclk);
}

std::uint64_t Core::Impl::cycles_at(Nanos t) const {
    if (t <= base_ns) {
        return base_cycles;
    }
    const unsigned __int128 n = static_cast<unsigned __int128>(t - base_ns) * hclk;
    return base_cycles + static_cast<std::uint64_t>((n + 999'999'999u) / 1'000'000'000u);
}

void Core::Impl::rebase_if_clock_changed() {
    const std::uint32_t h = m.hclk_hz();
    if (h != hclk && h != 0) {
        base_ns = now();
        base_cycles = cycles;
        hclk = h;
    }
}

// Brings the peripherals' time up to the core's.
void Core::Impl::sync_time() {
    const Nanos t = now();
    if (t > m.scheduler().now()) {
        m.scheduler().advance_to(t);
    }
}

// Sleeping core: time passes without cycles being executed.
void Core::Impl::sleep_to(Nanos t) {
    m.scheduler().advance_to(t);
    base_ns = std::max(t, m.scheduler().now());
    base_cycles = cycles;
}

void Core::Impl::compute_deadline() {
    Nanos t = until;
    if (auto next = m.scheduler().next_event_time()) {
        t = std::min(t, *next);
    }
    deadline_cycles = cycles_at(t);
    if (deadline_cycles <= cycles) {
        deadline_cycles = cycles + 1;
    }
    pause_cycles = std::max(cycles_at(pause_at), cycles + 1);
}

}  // namespace emu
