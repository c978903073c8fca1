// Virtual time for one simulated board and everything around it (MCU peripherals,
// transceiver model, the air). Nothing in the simulation reads the wall clock.
//
// To use it: models schedule callbacks at absolute or relative virtual times; whoever
// drives the simulation (the host seam or the emulator) advances time, which runs every
// due callback in time order (ties in scheduling order).
//
// Limitations: single-threaded; callbacks may schedule and cancel further events, but
// must not advance time themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_set>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;

constexpr Nanos kNsPerUs = 1'000;
constexpr Nanos kNsPerMs = 1'000'000;
constexpr Nanos kNsPerS = 1'000'000'000;

class Scheduler {
public:
    using EventId = std::uint64_t;
    using Callback = std::function<void()>;

    Nanos now() const { return now_; }

    EventId at(Nanos when, Callback fn) {
        const EventId id = ++last_id_;
        queue_.push(Entry{when < now_ ? now_ : when, id, std::move(fn)});
        return id;
    }

    EventId after(Nanos delay, Callback fn) { return at(now_ + delay, std::move(fn)); }

    // Cancelling an event that already ran (or an unknown id, or 0) does nothing.
    void cancel(EventId id) {
        if (id != 0 && id <= last_id_) {
            cancelled_.insert(id);
        }
    }

    std::optional<Nanos> next_event_time() {
        drop_cancelled();
        if (queue_.empty()) {
            return std::nullopt;
        }
        return queue_.top().when;
    }

    // Runs every event due at or before `until`, in time order, then sets now to `until`.
    void advance_to(Nanos until) {
        for (;;) {
            drop_cancelled();
            if (queue_.empty() || queue_.top().when > until) {
                break;
            }
            Entry e = queue_.top();
            queue_.pop();
            now_ = e.when;
            e.fn();
        }
        if (until > now_) {
            now_ = until;
        }
    }

    void advance_by(Nanos delta) { advance_to(now_ + delta); }

private:
    struct Entry {
        Nanos when;
        EventId id;
        Callback fn;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };

    void drop_cancelled() {
        while (!queue_.empty()) {
            auto it = cancelled_.find(queue_.top().id);
            if (it == cancelled_.end()) {
                return;
            }
            cancelled_.erase(it);
            queue_.pop();
        }
    }

    Nanos now_ = 0;
    EventId last_id_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
    std::unordered_set<EventId> cancelled_;
};

}  // namespace sim
