// Virtual time for one simulated board and everything around it (MCU peripherals,
// transceiver model, the air). Nothing in the simulation reads the wall clock.
//
// To use it: a model schedules a callback with `at` or `after` and keeps the returned
// Event; destroying or reassigning the Event cancels the callback if it has not run, so a
// model that owns its Events can never be called back after it is gone. `post` schedules a
// callback nobody cancels, for callers whose callback touches only what outlives the
// scheduler (a test driving a board). Whoever drives the simulation (the host seam or the
// emulator) advances time, which runs every due callback in time order (ties in
// scheduling order).
//
// Limitations: single-threaded; callbacks may schedule and cancel further events, but
// must not advance time themselves. Events must not outlive their scheduler. Cancelling
// is a set lookup; a cancelled callback is destroyed when its time comes, not at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;

constexpr Nanos kNsPerUs = 1'000;
constexpr Nanos kNsPerMs = 1'000'000;
constexpr Nanos kNsPerS = 1'000'000'000;

class Scheduler;

// The one owner of a scheduled callback: cancels it when destroyed, reassigned or
// cancelled explicitly. Cancelling an event that already ran does nothing.
class [[nodiscard]] Event {
  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Event(Event&& other) noexcept
        : scheduler_(std::exchange(other.scheduler_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    Event& operator=(Event&& other) noexcept {
        if (this != &other) {
            cancel();
            scheduler_ = std::exchange(other.scheduler_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~Event() { cancel(); }

    inline void cancel();
    // Scheduled and not yet run (false inside its own callback).
    inline bool pending() const;

  private:
    friend class Scheduler;
    Event(Scheduler* scheduler, std::uint64_t id) : scheduler_(scheduler), id_(id) {}

    Scheduler* scheduler_ = nullptr;
    std::uint64_t id_ = 0;
};

class Scheduler {
  public:
    using Callback = std::function<void()>;

    Scheduler() = default;
    // A time line that begins at `start` (a board powered up later than its neighbours).
    explicit Scheduler(Nanos start) : now_(start) {}
    Scheduler(const Scheduler&) = delete;  // Events point at their scheduler
    Scheduler& operator=(const Scheduler&) = delete;

    Nanos now() const { return now_; }

    [[nodiscard]] Event at(Nanos when, Callback fn) {
        return Event(this, queue(when, std::move(fn)));
    }
    [[nodiscard]] Event after(Nanos delay, Callback fn) { return at(now_ + delay, std::move(fn)); }

    // An event without an owner: it runs whatever happens to whoever scheduled it.
    void post(Nanos when, Callback fn) { queue(when, std::move(fn)); }

    std::optional<Nanos> next_event_time() {
        drop_cancelled();
        if (heap_.empty()) {
            return std::nullopt;
        }
        return heap_.front().when;
    }

    // The earliest event other than `except` (which may be pending or not). Looks at every
    // queued event (a board keeps a handful): once per world step, never per instruction.
    std::optional<Nanos> next_event_time_except(const Event& except) const {
        std::optional<Nanos> first;
        for (const Entry& e : heap_) {
            if ((except.scheduler_ == this && e.id == except.id_) || !live_.contains(e.id)) {
                continue;
            }
            if (!first || e.when < *first) {
                first = e.when;
            }
        }
        return first;
    }
    // Runs every event due at or before `until`, in time order, then sets now to `until`.
    void advance_to(Nanos until) {
        // Most calls cross no event (the code runners advance by a few cycles at a time).
        while (!heap_.empty() && heap_.front().when <= until) {
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            Entry e = std::move(heap_.back());
            heap_.pop_back();
            if (live_.erase(e.id) == 0) {
                continue;  // cancelled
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
    std::size_t pending_events() const { return live_.size(); }

  private:
    friend class Event;
    using EventId = std::uint64_t;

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

    EventId queue(Nanos when, Callback fn) {
        const EventId id = ++last_id_;
        heap_.push_back(Entry{when < now_ ? now_ : when, id, std::move(fn)});
        std::push_heap(heap_.begin(), heap_.end(), Later{});
        live_.insert(id);
        return id;
    }

    // An id that already ran (or was cancelled) is no longer queued and is ignored. A
    // cancelled entry stays in the queue, callback and all, until it reaches the front:
    // cancelling and asking cost the same however many events wait (a model re-arms at
    // every period, with thousands of peers' events queued).
    void cancel(EventId id) { live_.erase(id); }

    bool queued(EventId id) const { return live_.count(id) != 0; }

    void drop_cancelled() {
        while (!heap_.empty() && live_.count(heap_.front().id) == 0) {
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            heap_.pop_back();
        }
    }

    Nanos now_ = 0;
    EventId last_id_ = 0;
    std::vector<Entry> heap_;           // binary heap, earliest first
    std::unordered_set<EventId> live_;  // ids in heap_ not cancelled
};

// Any number of events owned together (a model's outstanding callbacks): each leaves the
// set when it runs; destroying the set cancels the rest. Not movable: the callbacks
// refer to it.
class EventSet {
  public:
    explicit EventSet(Scheduler& scheduler) : scheduler_(scheduler) {}
    EventSet(const EventSet&) = delete;
    EventSet& operator=(const EventSet&) = delete;

    void at(Nanos when, Scheduler::Callback fn) {
        const std::uint64_t key = ++last_key_;
        events_.emplace(key, scheduler_.at(when, [this, key, fn = std::move(fn)] {
            events_.erase(key);
            fn();
        }));
    }

    std::size_t size() const { return events_.size(); }

  private:
    Scheduler& scheduler_;
    std::map<std::uint64_t, Event> events_;  // by scheduling order
    std::uint64_t last_key_ = 0;
};

inline void Event::cancel() {
    if (scheduler_ != nullptr) {
        scheduler_->cancel(id_);
        scheduler_ = nullptr;
        id_ = 0;
    }
}

inline bool Event::pending() const {
    return scheduler_ != nullptr && scheduler_->queued(id_);
}

}  // namespace sim
