/*
 * Checks the event queue that drives simulated time: ordering, cancellation, and callbacks that
 * change the queue while it runs. Events record into locals captured by reference, then the clock
 * is advanced and the record compared. An event due exactly at the target time of an advance still
 * runs.
 */
#include "sim/mcu/scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::Nanos;
using sim::Scheduler;

TEST(Scheduler, RunsEventsInTimeOrderAndTiesInSchedulingOrder) {
    Scheduler s;
    std::vector<int> order;
    // Scheduled first but due last, so insertion order alone would give 3, 1, 2.
    s.at(30, [&] { order.push_back(3); });
    s.at(10, [&] { order.push_back(1); });
    s.at(10, [&] { order.push_back(2); });
    s.advance_to(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(s.now(), 100u);
}

TEST(Scheduler, CancelledEventNeverRunsAndLeavesNothingBehind) {
    Scheduler s;
    bool ran = false;
    const auto id = s.at(10, [&] { ran = true; });
    s.cancel(id);
    EXPECT_EQ(s.pending_events(), 0u);
    EXPECT_FALSE(s.next_event_time().has_value());
    s.advance_to(20);
    EXPECT_FALSE(ran);
}

TEST(Scheduler, CancellingAnEventThatAlreadyRanIsIgnored) {
    Scheduler s;
    int runs = 0;
    // A model that cancels its last event id every time (as SysTick does) must not make
    // the scheduler remember ids that are gone.
    Scheduler::EventId last = 0;
    for (int i = 0; i < 1000; ++i) {
        // The first pass cancels id 0, which is no event; later passes cancel an id that has run
        // and was already cancelled once at the end of the pass before.
        s.cancel(last);
        last = s.after(1, [&] { ++runs; });
        s.advance_by(1);
        s.cancel(last);  // already ran
    }
    EXPECT_EQ(runs, 1000);
    EXPECT_EQ(s.pending_events(), 0u);
    // A later event with a fresh id is unaffected by the earlier cancels.
    bool ran = false;
    s.after(5, [&] { ran = true; });
    s.advance_by(5);
    EXPECT_TRUE(ran);
}

TEST(Scheduler, CallbacksMayScheduleAndCancelWhileTimeAdvances) {
    Scheduler s;
    std::vector<Nanos> times;
    // The 999 would show up in the result if the cancel at time 10 came too late for this event at
    // 25.
    Scheduler::EventId victim = s.at(25, [&] { times.push_back(999); });
    s.at(10, [&] {
        times.push_back(s.now());
        s.cancel(victim);
        // Scheduled from inside a callback for 10 + 5 = 15, and still run by the same
        // advance_to(50).
        s.after(5, [&] { times.push_back(s.now()); });
    });
    s.advance_to(50);
    EXPECT_EQ(times, (std::vector<Nanos>{10, 15}));
    EXPECT_EQ(s.next_event_time(), std::nullopt);
}

TEST(Scheduler, UnknownAndZeroIdsAreIgnored) {
    Scheduler s;
    bool ran = false;
    s.at(10, [&] { ran = true; });
    s.cancel(0);
    s.cancel(12345);
    // The real event must survive both bogus cancels.
    EXPECT_EQ(s.pending_events(), 1u);
    EXPECT_EQ(s.next_event_time(), Nanos{10});
    s.advance_to(10);
    EXPECT_TRUE(ran);
}

}  // namespace
