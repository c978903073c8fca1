// Software timers: expiry arithmetic, scan rules and list handling, against a tick the
// test sets by hand.
#include "timer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Test seam: the tick the timer module reads. With `g_auto_advance` every read moves
// time on by one, so busy waits come to an end.
std::uint32_t g_tick = 0;
bool g_auto_advance = false;

// Test seam of the DIO guard, with one simulated DIO interrupt: `g_interrupt` is raised
// at the tick read `g_interrupt_reads_ahead` reads from now and runs at once, or, while a
// guard is held, when the outermost guard is released (as the NVIC keeps a held-off line
// pending).
std::uint32_t g_guard_depth = 0;
std::uint32_t g_guard_holds = 0;
void (*g_interrupt)() = nullptr;
bool g_interrupt_pending = false;
std::uint32_t g_interrupt_reads_ahead = 0;
std::uint32_t g_depth_in_interrupt = 0;

void run_interrupt() {
    void (*isr)() = g_interrupt;
    g_interrupt = nullptr;
    g_interrupt_pending = false;
    g_depth_in_interrupt = g_guard_depth;
    isr();
}

}  // namespace

namespace irq {
void dio_hold() {
    if (g_guard_depth++ == 0) {
        ++g_guard_holds;
    }
}
void dio_release() {
    ASSERT_GT(g_guard_depth, 0u) << "guard released more often than held";
    if (--g_guard_depth == 0 && g_interrupt_pending) {
        run_interrupt();
    }
}
std::uint32_t dio_hold_depth() {
    return g_guard_depth;
}
}  // namespace irq

// Test seam of the host seam's idle hint: the last number of ticks thread mode said it
// waits for.
std::uint32_t g_idle_hint = 0;
extern "C" void lp_host_tick_idle(std::uint32_t ticks) {
    g_idle_hint = ticks;
}

std::uint32_t HAL_GetTick() {
    const std::uint32_t now = g_tick;
    if (g_auto_advance) {
        ++g_tick;
    }
    if (g_interrupt != nullptr && !g_interrupt_pending && g_interrupt_reads_ahead-- == 0) {
        g_interrupt_pending = true;
        if (g_guard_depth == 0) {
            run_interrupt();
        }
    }
    return now;
}

namespace {

// The service list only grows and holds pointers to its records, so every test takes
// fresh records from a static pool and leaves them stopped for the tests after it.
constexpr std::size_t kPoolSize = 512;
TimerEvent_t g_pool[kPoolSize];
std::size_t g_pool_used = 0;

// A test uses up to kSlots timers; slot k has a callback of its own.
constexpr std::size_t kSlots = 4;
std::array<TimerEvent_t*, kSlots> g_slot{};

struct Fired {
    std::size_t slot;
    std::uint32_t tick;
    bool started_in_callback;  // IsStarted as the callback saw it
    void* context;
    std::uint32_t guard_depth;  // DIO guard depth as the callback saw it
};
std::vector<Fired> g_fired;

// Optional actions of the next callback: restart its own timer; link, arm and start a
// new record.
bool g_restart_in_callback = false;
TimerEvent_t* g_link_in_callback = nullptr;

void on_fire(std::size_t slot, void* context);

template <std::size_t Slot>
void slot_callback(void* context) {
    on_fire(Slot, context);
}

template <std::size_t... Slots>
constexpr std::array<void (*)(void*), kSlots> make_callbacks(std::index_sequence<Slots...>) {
    return {slot_callback<Slots>...};
}
constexpr auto kCallbacks = make_callbacks(std::make_index_sequence<kSlots>{});

void on_fire(std::size_t slot, void* context) {
    TimerEvent_t* t = g_slot[slot];
    g_fired.push_back({slot, g_tick, t->IsStarted, context, g_guard_depth});
    if (g_restart_in_callback) {
        g_restart_in_callback = false;
        TimerStart(t);
    }
    if (g_link_in_callback != nullptr) {
        TimerEvent_t* added = g_link_in_callback;
        g_link_in_callback = nullptr;
        TimerInit(added, kCallbacks[kSlots - 1]);
        g_slot[kSlots - 1] = added;
        TimerSetValue(added, 0);
        TimerStart(added);
    }
}

// A tick no test scans at: the fixture scans there first, so every test's first scan
// counts as a new tick.
constexpr std::uint32_t kSentinelTick = 0xA5A5A5A5u;

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One record that is never started keeps the list non-empty, so the sentinel
        // scan always records its tick.
        static TimerEvent_t keeper;
        static bool keeper_linked = false;
        if (!keeper_linked) {
            TimerInit(&keeper, kCallbacks[0]);
            keeper_linked = true;
        }
        g_auto_advance = false;
        g_fired.clear();
        g_restart_in_callback = false;
        g_link_in_callback = nullptr;
        g_slot.fill(nullptr);
        g_interrupt = nullptr;
        g_interrupt_pending = false;
        g_interrupt_reads_ahead = 0;
        ScanAt(kSentinelTick);
        g_guard_holds = 0;
    }

    void TearDown() override {
        for (TimerEvent_t* t : g_slot) {
            TimerStop(t);
        }
        EXPECT_EQ(g_guard_depth, 0u) << "a guard was left held";
        g_guard_depth = 0;
    }

    static TimerEvent_t* Fresh() {
        if (g_pool_used >= kPoolSize) {
            ADD_FAILURE() << "record pool exhausted";
            return nullptr;
        }
        return &g_pool[g_pool_used++];
    }

    // A fresh record linked with the callback of `slot`.
    static TimerEvent_t* Linked(std::size_t slot) {
        TimerEvent_t* t = Fresh();
        TimerInit(t, kCallbacks[slot]);
        g_slot[slot] = t;
        return t;
    }

    static void ScanAt(std::uint32_t tick) {
        g_tick = tick;
        TimerService();
    }

    static std::vector<std::size_t> FiredSlots() {
        std::vector<std::size_t> slots;
        for (const Fired& f : g_fired) {
            slots.push_back(f.slot);
        }
        return slots;
    }
};

// --- Expiry arithmetic, as a table ---

struct ExpiryCase {
    const char* name;
    std::uint32_t start;
    std::uint32_t value;
    std::vector<std::uint32_t> scans;  // ticks at which TimerService runs, in order
    bool fires;
    std::uint32_t fire_tick;  // the scan at which it fires, when it does
};

class TimerExpiry : public TimerTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(TimerExpiry, FiresOnceAtFirstScanAtOrAfterStartPlusValue) {
    const ExpiryCase& c = GetParam();
    TimerEvent_t* t = Linked(0);
    TimerSetValue(t, c.value);
    g_tick = c.start;
    TimerStart(t);
    for (std::uint32_t scan : c.scans) {
        ScanAt(scan);
    }
    if (!c.fires) {
        EXPECT_TRUE(g_fired.empty()) << c.name;
        EXPECT_TRUE(t->IsStarted) << c.name;
        return;
    }
    ASSERT_EQ(g_fired.size(), 1u) << c.name;
    EXPECT_EQ(g_fired[0].tick, c.fire_tick) << c.name;
    EXPECT_FALSE(t->IsStarted) << c.name;
}

const ExpiryCase kExpiryCases[] = {
    {"exactly_at_start_plus_value", 100, 10, {105, 109, 110, 111, 500}, true, 110},
    {"one_tick_early_does_not_fire", 100, 10, {101, 109}, false, 0},
    {"late_scan_fires_late_never_lost", 100, 10, {105, 4000}, true, 4000},
    {"value_zero_fires_at_first_scan", 50, 0, {50, 51}, true, 50},
    {"value_one", 50, 1, {50, 51}, true, 51},
    {"across_the_2_32_wrap", 0xFFFFFFF0u, 0x20, {0xFFFFFFFFu, 0x0Fu, 0x10u, 0x11u}, true, 0x10u},
    {"wrap_not_yet_due", 0xFFFFFFF0u, 0x20, {0xFFFFFFFFu, 0x00u, 0x0Fu}, false, 0},
    {"start_exactly_at_wrap", 0xFFFFFFFFu, 1, {0xFFFFFFFFu, 0x0u}, true, 0x0u},
    {"longest_duration", 5, 0xFFFFFFFFu, {6, 0x80000000u, 3, 4}, true, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, TimerExpiry, ::testing::ValuesIn(kExpiryCases),
                         [](const ::testing::TestParamInfo<ExpiryCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Timelines: operations at ticks and what fires where, as a table ---

// One operation of a timeline. A slot's record is linked (TimerInit) at its first use, so
// the order of first uses is the list order.
struct Step {
    enum class Op { SetValue, StartAt, Stop, Scan, RestartInCallback, LinkInCallback };
    Op op;
    std::size_t slot = 0;
    std::uint32_t arg = 0;  // the value (SetValue) or the tick (StartAt, Scan)
};

Step set_value(std::size_t slot, std::uint32_t value) {
    return {Step::Op::SetValue, slot, value};
}
Step start_at(std::size_t slot, std::uint32_t tick) {
    return {Step::Op::StartAt, slot, tick};
}
Step stop(std::size_t slot) {
    return {Step::Op::Stop, slot};
}
Step scan(std::uint32_t tick) {
    return {Step::Op::Scan, 0, tick};
}
// The next callback restarts its own timer; links, arms (value 0) and starts the last slot.
Step restart_in_callback() {
    return {Step::Op::RestartInCallback};
}
Step link_in_callback() {
    return {Step::Op::LinkInCallback};
}

using FiredAt = std::pair<std::size_t, std::uint32_t>;  // slot, tick

struct TimelineCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<FiredAt> fired;  // in order
};

class TimerTimeline : public TimerTest, public ::testing::WithParamInterface<TimelineCase> {};

// Every callback also sees its timer stopped, a null context and the DIO guard released.
TEST_P(TimerTimeline, FiresWhereTheRowSays) {
    const TimelineCase& c = GetParam();
    const auto timer = [](std::size_t slot) {
        return g_slot[slot] != nullptr ? g_slot[slot] : Linked(slot);
    };
    for (const Step& step : c.steps) {
        switch (step.op) {
            case Step::Op::SetValue:
                TimerSetValue(timer(step.slot), step.arg);
                break;
            case Step::Op::StartAt:
                g_tick = step.arg;
                TimerStart(timer(step.slot));
                break;
            case Step::Op::Stop:
                TimerStop(timer(step.slot));
                break;
            case Step::Op::Scan:
                ScanAt(step.arg);
                break;
            case Step::Op::RestartInCallback:
                g_restart_in_callback = true;
                break;
            case Step::Op::LinkInCallback:
                g_link_in_callback = Fresh();
                break;
        }
    }
    std::vector<FiredAt> fired;
    for (const Fired& f : g_fired) {
        fired.emplace_back(f.slot, f.tick);
        EXPECT_FALSE(f.started_in_callback) << c.name << ": slot " << f.slot;
        EXPECT_EQ(f.context, nullptr) << c.name;
        EXPECT_EQ(f.guard_depth, 0u) << c.name << ": the callback ran under the guard";
    }
    EXPECT_EQ(fired, c.fired) << c.name;
}

const TimelineCase kTimelines[] = {
    // A second start does not move the expiry of a running timer (still due at 110).
    {"start_on_running_timer_keeps_its_expiry",
     {set_value(0, 10), start_at(0, 100), start_at(0, 105), scan(109), scan(110)},
     {{0, 110}}},
    // Setting the value of a running timer cancels the start: nothing fires, not even at
    // the old or the new expiry.
    {"set_value_on_running_timer_cancels_the_start",
     {set_value(0, 10), start_at(0, 100), set_value(0, 20), scan(110), scan(120), scan(199)},
     {}},
    // A stopped timer keeps its value: started again, it runs for it.
    {"stop_keeps_the_value",
     {set_value(0, 5), start_at(0, 10), stop(0), scan(15), start_at(0, 20), scan(24), scan(25)},
     {{0, 25}}},
    // A stopped timer is visited but never fires; the one behind it does.
    {"stopped_timer_is_visited_but_never_fires",
     {set_value(0, 5), set_value(1, 5), start_at(0, 10), start_at(1, 10), stop(0), scan(15),
      scan(100)},
     {{1, 15}}},
    // Timers due in one scan fire in init order, whatever their start order and expiries.
    {"timers_due_in_one_scan_fire_in_init_order",
     {set_value(0, 30), set_value(1, 10), set_value(2, 20), start_at(2, 1000), start_at(1, 1000),
      start_at(0, 1000), scan(1100)},
     {{0, 1100}, {1, 1100}, {2, 1100}}},
    // A second service in the same tick scans nothing; the next tick does.
    {"service_twice_in_one_tick_scans_once",
     {set_value(0, 0), start_at(0, 300), scan(300), start_at(0, 300), scan(300), scan(301)},
     {{0, 300}, {0, 301}}},
    // A restart from the callback counts from the late scan (1013), not from 1010.
    {"restart_from_callback_rearms_from_the_current_tick",
     {set_value(0, 10), start_at(0, 1000), restart_in_callback(), scan(1013), scan(1020),
      scan(1023)},
     {{0, 1013}, {0, 1023}}},
    // Value 0 restarted from its callback is due at once, but this tick's scan is over.
    {"value_zero_restarted_from_callback_fires_at_a_later_tick",
     {set_value(0, 0), start_at(0, 70), restart_in_callback(), scan(70), scan(70), scan(71)},
     {{0, 70}, {0, 71}}},
    // A record linked and started by a callback is visited in the same scan.
    {"timer_linked_by_a_callback_is_visited_in_the_same_scan",
     {set_value(0, 1), start_at(0, 500), link_in_callback(), scan(501)},
     {{0, 501}, {kSlots - 1, 501}}},
};

INSTANTIATE_TEST_SUITE_P(Table, TimerTimeline, ::testing::ValuesIn(kTimelines),
                         [](const ::testing::TestParamInfo<TimelineCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TimerTest, StartOnRunningTimerKeepsItsTimestampAndSetValueStops) {
    TimerEvent_t* t = Linked(0);
    TimerSetValue(t, 10);
    g_tick = 100;
    TimerStart(t);
    g_tick = 105;
    TimerStart(t);
    EXPECT_EQ(t->Timestamp, 100u);
    TimerSetValue(t, 20);
    EXPECT_FALSE(t->IsStarted);
    EXPECT_EQ(t->ReloadValue, 20u);
    TimerStop(t);
    EXPECT_EQ(t->ReloadValue, 20u) << "stopping keeps the value";
}

// --- List handling and bad input ---

TEST_F(TimerTest, NullCallbackLeavesTheRecordUnlinked) {
    TimerEvent_t* unlinked = Fresh();
    unlinked->Next = nullptr;
    TimerInit(unlinked, nullptr);
    g_slot[2] = unlinked;
    TimerEvent_t* after = Linked(1);  // linked later: must follow the previous tail
    EXPECT_EQ(after->Next, nullptr);
    TimerSetValue(unlinked, 0);
    TimerSetValue(after, 0);
    g_tick = 600;
    TimerStart(unlinked);
    TimerStart(after);
    EXPECT_TRUE(unlinked->IsStarted);  // the operations still act on its fields
    ScanAt(600);
    EXPECT_EQ(FiredSlots(), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(unlinked->IsStarted) << "an unlinked record is never scanned";
    EXPECT_EQ(unlinked->Next, nullptr);
}

TEST_F(TimerTest, InitOnAnAlreadyLinkedRecordKeepsTheList) {
    TimerEvent_t* a = Linked(0);
    TimerEvent_t* b = Linked(1);
    ASSERT_EQ(a->Next, b);
    TimerSetValue(a, 0);
    TimerSetValue(b, 0);
    g_tick = 700;
    TimerStart(a);
    TimerInit(a, kCallbacks[0]);  // again: no effect at all
    EXPECT_EQ(a->Next, b);
    EXPECT_TRUE(a->IsStarted);
    TimerInit(b, kCallbacks[1]);  // the tail again: must not link to itself
    EXPECT_EQ(b->Next, nullptr);
    TimerStart(b);
    ScanAt(700);  // terminates: no cycle
    EXPECT_EQ(FiredSlots(), (std::vector<std::size_t>{0, 1}));
}

TEST_F(TimerTest, NullRecordIsIgnoredByEveryOperation) {
    TimerInit(nullptr, kCallbacks[0]);
    TimerSetValue(nullptr, 5);
    TimerStart(nullptr);
    TimerStop(nullptr);
    TimerEvent_t* t = Linked(0);  // the list is still intact and usable
    TimerSetValue(t, 0);
    g_tick = 800;
    TimerStart(t);
    ScanAt(800);
    EXPECT_EQ(g_fired.size(), 1u);
}

TEST_F(TimerTest, InitResetsTheRecordButNotItsTimestamp) {
    TimerEvent_t* t = Fresh();
    t->Timestamp = 1234;
    t->ReloadValue = 99;
    t->IsStarted = true;
    t->IsNext2Expire = true;
    t->Context = t;
    TimerInit(t, kCallbacks[0]);
    g_slot[0] = t;
    EXPECT_EQ(t->Timestamp, 1234u);
    EXPECT_EQ(t->ReloadValue, 0u);
    EXPECT_FALSE(t->IsStarted);
    EXPECT_FALSE(t->IsNext2Expire);
    EXPECT_EQ(t->Context, nullptr);
    EXPECT_EQ(t->Next, nullptr);
}

// --- Time helpers ---

TEST_F(TimerTest, ElapsedTimeIsModular) {
    g_tick = 5;
    EXPECT_EQ(TimerGetCurrentTime(), 5u);
    EXPECT_EQ(TimerGetElapsedTime(0xFFFFFFFBu), 10u);
    EXPECT_EQ(TimerGetElapsedTime(6), 0xFFFFFFFFu) << "a past later than now";
}

struct DelayCase {
    const char* name;
    std::uint32_t start;
    std::uint32_t ms;
};

class TimerDelay : public TimerTest, public ::testing::WithParamInterface<DelayCase> {};

// The call may start just before a tick edge, so only a delay that sees ms + 1 edges is
// sure to last ms milliseconds.
TEST_P(TimerDelay, ReturnsOnceMoreThanMsTicksHavePassed) {
    const DelayCase& c = GetParam();
    g_tick = c.start;
    g_auto_advance = true;  // one tick per read
    DelayMs(c.ms);
    g_auto_advance = false;
    // The first read was the start; the last read saw start + ms + 1.
    const std::uint32_t reads = g_tick - c.start;
    if (c.ms == 0) {
        EXPECT_LE(reads, 1u) << c.name;
    } else {
        EXPECT_EQ(reads, c.ms + 2u) << c.name;
    }
}

const DelayCase kDelayCases[] = {
    {"zero_returns_at_once", 10, 0},
    {"one", 10, 1},
    {"six", 10, 6},
    {"across_the_wrap", 0xFFFFFFFDu, 6},
};

INSTANTIATE_TEST_SUITE_P(Table, TimerDelay, ::testing::ValuesIn(kDelayCases),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// --- Against the DIO interrupts ---

TimerEvent_t* g_target = nullptr;

// What the driver's and the application's interrupt paths do to a timer.
// Some time has passed when it runs.
void restart_from_interrupt() {
    g_tick += 5;
    TimerSetValue(g_target, 50);
    TimerStart(g_target);
}

TEST_F(TimerTest, StartSetValueAndExpiryCheckEachHoldTheGuard) {
    TimerEvent_t* t = Linked(0);
    TimerSetValue(t, 10);
    EXPECT_EQ(g_guard_holds, 1u) << "TimerSetValue";
    g_tick = 100;
    TimerStart(t);
    EXPECT_EQ(g_guard_holds, 2u) << "TimerStart";
    ScanAt(105);
    EXPECT_GE(g_guard_holds, 3u) << "expiry check";
    EXPECT_EQ(g_guard_depth, 0u);
}

// Raised while the expiry test runs: held off until IsStarted is cleared, the interrupt's
// restart then stands (unguarded, the clear after it would cancel it).
TEST_F(TimerTest, RestartByAnInterruptDuringTheExpiryCheckIsNotCancelled) {
    TimerEvent_t* t = Linked(0);
    TimerSetValue(t, 10);
    g_tick = 100;
    TimerStart(t);
    g_target = t;
    g_tick = 110;
    g_interrupt = restart_from_interrupt;
    // The scan reads the tick twice before it tests the first started timer, this one.
    g_interrupt_reads_ahead = 2;
    TimerService();
    ASSERT_EQ(g_fired.size(), 1u) << "the expiry was already taken";
    EXPECT_EQ(g_interrupt, nullptr) << "the interrupt ran";
    EXPECT_EQ(g_depth_in_interrupt, 0u) << "the interrupt ran after the guard was released";
    EXPECT_TRUE(t->IsStarted) << "the interrupt's restart was cancelled";
    EXPECT_EQ(t->ReloadValue, 50u);
    EXPECT_EQ(t->Timestamp, 115u);
}

// Raised inside TimerStart (at its tick read): the interrupt's own start comes after the
// main loop's start is complete, so it cannot be overwritten by it.
TEST_F(TimerTest, StartByAnInterruptInsideTimerStartIsNotOverwritten) {
    TimerEvent_t* t = Linked(0);
    TimerSetValue(t, 10);
    g_target = t;
    g_tick = 200;
    g_interrupt = restart_from_interrupt;
    TimerStart(t);
    EXPECT_EQ(g_interrupt, nullptr) << "the interrupt ran";
    EXPECT_EQ(g_depth_in_interrupt, 0u);
    EXPECT_TRUE(t->IsStarted);
    EXPECT_EQ(t->ReloadValue, 50u) << "the interrupt's value stands";
    EXPECT_EQ(t->Timestamp, 205u) << "the interrupt's start was overwritten with an older tick";
}

namespace {

// --- The idle hint: how many ticks the main loop can sleep through ---

TEST_F(TimerTest, IdleHintNamesTheTickOfTheNextExpiry) {
    TimerEvent_t* a = Linked(0);
    TimerEvent_t* b = Linked(1);
    TimerSetValue(a, 100);
    TimerSetValue(b, 30);
    g_tick = 1000;
    TimerStart(a);
    g_tick = 1010;
    TimerStart(b);
    ScanAt(1020);  // a has 80 ticks left, b 20
    g_idle_hint = 0;
    ScanAt(1020);  // the same tick again: nothing to do but wait
    EXPECT_EQ(g_idle_hint, 20u);
    ScanAt(1040);
    ASSERT_EQ(FiredSlots(), std::vector<std::size_t>{1});
    ScanAt(1040);
    EXPECT_EQ(g_idle_hint, 60u) << "only the started timer counts";
    TimerStop(a);
    ScanAt(1040);
    EXPECT_EQ(g_idle_hint, UINT32_MAX) << "no started timer: no deadline";
}

TEST_F(TimerTest, IdleHintForATimerStartedDueAfterItsScanIsOneTick) {
    TimerEvent_t* a = Linked(0);
    TimerSetValue(a, 0);
    ScanAt(500);
    TimerStart(a);  // due at once, but this tick's scan is over
    ScanAt(500);
    EXPECT_EQ(g_idle_hint, 1u);
}

}  // namespace
