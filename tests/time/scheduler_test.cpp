/*
 * Checks a scheduler that runs callbacks at simulated times, and the handles that own them. Time
 * moves only when a test calls advance_to or advance_by, which run whatever has come due. post()
 * queues a callback with no handle, at() and after() return an Event that cancels its callback
 * when it lets go, and EventSet does this for a group. Several tests also look at the pending
 * count, since a cancelled event must leave the queue and not merely stay silent.
 */
#include "sim/time/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using sim::Event;
using sim::EventSet;
using sim::Nanos;
using sim::Scheduler;

TEST(Scheduler, RunsEventsInTimeOrderAndTiesInSchedulingOrder) {
    Scheduler s;
    std::vector<int> order;
    s.post(30, [&] { order.push_back(3); });
    // The handle has to be kept in a variable: a discarded one would cancel the event at once.
    const Event first = s.at(10, [&] { order.push_back(1); });
    s.post(10, [&] { order.push_back(2); });
    s.advance_to(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(s.now(), 100u);
}

TEST(Scheduler, AnEventInThePastRunsAtTheNextAdvance) {
    Scheduler s;
    s.advance_to(50);
    Nanos ran_at = 0;
    s.post(10, [&] { ran_at = s.now(); });
    // Advancing by zero must still run events that are due. The callback sees 50, not the 10 it
    // asked for, because time does not go back.
    s.advance_by(0);
    EXPECT_EQ(ran_at, 50u);
}

// Every way a handle lets go of its event: the callback never runs and the queue forgets it.
TEST(Event, CancelledByEveryWayTheHandleLetsGo) {
    struct Case {
        const char* name;
        void (*let_go)(std::optional<Event>& e, Scheduler& s);
    };
    const Case cases[] = {
        {"cancel", [](std::optional<Event>& e, Scheduler&) { e->cancel(); }},
        {"destroyed", [](std::optional<Event>& e, Scheduler&) { e.reset(); }},
        {"reassigned empty", [](std::optional<Event>& e, Scheduler&) { *e = Event{}; }},
        {"moved out and dropped",
         [](std::optional<Event>& e, Scheduler&) { Event taken = std::move(*e); }},
    };
    for (const Case& c : cases) {
        Scheduler s;
        bool ran = false;
        // The optional lets a case destroy the handle while the scheduler lives on.
        std::optional<Event> e = s.at(10, [&] { ran = true; });
        EXPECT_TRUE(e->pending()) << c.name;
        c.let_go(e, s);
        EXPECT_EQ(s.pending_events(), 0u) << c.name;
        EXPECT_FALSE(s.next_event_time().has_value()) << c.name;
        s.advance_to(20);
        EXPECT_FALSE(ran) << c.name;
    }
}

TEST(Event, MovedHandleKeepsTheEventAndReassignmentCancelsTheOldOne) {
    Scheduler s;
    std::vector<int> ran;
    Event a = s.at(10, [&] { ran.push_back(1); });
    Event b = std::move(a);
    EXPECT_FALSE(a.pending());
    EXPECT_TRUE(b.pending());
    // The new event is queued before the assignment drops the old one, so only 2 is recorded.
    b = s.at(20, [&] { ran.push_back(2); });  // the event at 10 is cancelled
    s.advance_to(30);
    EXPECT_EQ(ran, (std::vector<int>{2}));
}

TEST(Event, HandleOfAnEventThatRanIsHarmless) {
    Scheduler s;
    int runs = 0;
    // A model reassigns its handle every time (as SysTick does): handles of events that
    // ran must neither cancel a later event nor leave anything queued.
    Event last;
    for (int i = 0; i < 1000; ++i) {
        last = s.after(1, [&] { ++runs; });
        s.advance_by(1);
        EXPECT_FALSE(last.pending());
        last.cancel();
    }
    EXPECT_EQ(runs, 1000);
    EXPECT_EQ(s.pending_events(), 0u);
}

TEST(Event, NotPendingInsideItsOwnCallback) {
    Scheduler s;
    Event e;
    // Starts empty, so a callback that never ran fails the comparison instead of passing as false.
    std::optional<bool> pending_inside;
    e = s.at(10, [&] { pending_inside = e.pending(); });
    s.advance_to(10);
    EXPECT_EQ(pending_inside, false);
}

TEST(Scheduler, CallbacksMayScheduleAndCancelWhileTimeAdvances) {
    Scheduler s;
    std::vector<Nanos> times;
    Event victim = s.at(25, [&] { times.push_back(999); });
    Event follow;
    s.post(10, [&] {
        times.push_back(s.now());
        // Cancels an event already queued for this same advance; 999 in the list would mean it
        // still ran.
        victim.cancel();
        follow = s.after(5, [&] { times.push_back(s.now()); });
    });
    s.advance_to(50);
    EXPECT_EQ(times, (std::vector<Nanos>{10, 15}));
    EXPECT_EQ(s.next_event_time(), std::nullopt);
}

TEST(EventSet, EachEventLeavesWhenItRunsAndTheRestGoWithTheSet) {
    Scheduler s;
    std::vector<int> ran;
    // Held by pointer so that it can be destroyed while the scheduler still has its events queued.
    auto set = std::make_unique<EventSet>(s);
    set->at(10, [&] { ran.push_back(1); });
    set->at(20, [&] { ran.push_back(2); });
    set->at(30, [&] { ran.push_back(3); });
    s.advance_to(15);
    EXPECT_EQ(set->size(), 2u);
    set.reset();
    EXPECT_EQ(s.pending_events(), 0u);
    s.advance_to(40);
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

}  // namespace
