// Virtual time for one simulated board and everything around it (MCU peripherals,
// transceiver model, the air). Nothing in the simulation reads the wall clock.
//
// To use it: models schedule callbacks at absolute or relative virtual times; whoever
// drives the simulation (the host seam or the emulator) advances time, which runs every
// due callback in time order (ties in scheduling order).
//
// Limitations: single-threaded; callbacks may schedule and cancel further events, but
// must not advance time themselves. Cancelling searches the queue, which stays small
// (one entry per busy peripheral or radio event).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
        heap_.push_back(Entry{when < now_ ? now_ : when, id, std::move(fn)});
        std::push_heap(heap_.begin(), heap_.end(), Later{});
        return id;
    }

    EventId after(Nanos delay, Callback fn) { return at(now_ + delay, std::move(fn)); }

    // Cancelling an event that already ran (or an unknown id, or 0) does nothing. The
    // entry stays in the queue without its callback until it reaches the front, so only
    // ids still queued are remembered.
    void cancel(EventId id) {
        if (id == 0) {
            return;
        }
        for (Entry& e : heap_) {
            if (e.id == id) {
                if (!e.cancelled) {
                    e.cancelled = true;
                    e.fn = nullptr;  // release what the callback holds now
                    ++cancelled_;
                }
                return;
            }
        }
    }

    std::optional<Nanos> next_event_time() {
        drop_cancelled();
        if (heap_.empty()) {
            return std::nullopt;
        }
        return heap_.front().when;
    }

    // Runs every event due at or before `until`, in time order, then sets now to `until`.
    void advance_to(Nanos until) {
        // Most calls cross no event (the code runners advance by a few cycles at a time).
        while (!heap_.empty() && heap_.front().when <= until) {
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            Entry e = std::move(heap_.back());
            heap_.pop_back();
            if (e.cancelled) {
                --cancelled_;
                continue;
            }
            now_ = e.when;
            e.fn();
        }
        if (until > now_) {
            now_ = until;
        }
    }

    void advance_by(Nanos delta) { advance_to(now_ + delta); }

    // Events queued and not cancelled.
    std::size_t pending_events() const { return heap_.size() - cancelled_; }

  private:
    struct Entry {
        Nanos when;
        EventId id;
        Callback fn;
        bool cancelled = false;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };

    void drop_cancelled() {
        while (!heap_.empty() && heap_.front().cancelled) {
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            heap_.pop_back();
            --cancelled_;
        }
    }

    Nanos now_ = 0;
    EventId last_id_ = 0;
    std::vector<Entry> heap_;    // binary heap, earliest first
    std::size_t cancelled_ = 0;  // entries in heap_ marked cancelled
};

}  // namespace sim
