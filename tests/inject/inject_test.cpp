// DIO events injected at the check points of each main-loop operation of the test
// application. Built twice: against the firmware as it is (every injection must leave
// whole bus frames, whole console lines, every event reported once and the script going
// on), and, with LORAPROBE_INJECT_UNGUARDED, against the firmware with its DIO guard
// compiled out, where the same injections must find defects (the detectors work).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/inject/inject_support.h"

namespace sim::inject {
namespace {

// Runs per window and event by default: each run is a fresh board for the whole script
// (about 22 s of virtual time), so exhaustive runs of every window take far longer than
// a test pass should. The stride is reported; LORAPROBE_INJECT_STRIDE=1 runs every
// check point.
constexpr std::uint64_t kMaxRunsPerCase = 80;

struct Case {
    Scenario scenario;
    std::string window;
    Event event;
};

[[maybe_unused]] std::string case_name(const Case& c) {
    std::string n = std::string(name(c.scenario)) + "_" + c.window + "_" + name(c.event);
    for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return n;
}

const Recording& recording(Scenario s) {
    static std::map<Scenario, Recording> cache;
    auto it = cache.find(s);
    if (it == cache.end()) {
        it = cache.emplace(s, record(s)).first;
    }
    return it->second;
}

struct Tally {
    std::uint64_t window = 0;
    std::uint64_t runs = 0;
    std::uint64_t raised = 0;
    std::uint64_t exact = 0;
    std::uint64_t stride = 1;
    std::map<std::string, std::uint64_t> defects;  // category -> runs
    std::vector<std::string> examples;
};

std::string category(const std::string& defect) {
    return defect.substr(0, defect.find(':'));
}

Tally run_case(const Case& c) {
    const Recording& rec = recording(c.scenario);
    const Window* w = rec.window(c.window);
    Tally t;
    if (w == nullptr || !w->found) {
        ADD_FAILURE() << "window " << c.window << " not found in the recording run; console:\n"
                      << rec.result.console;
        return t;
    }
    t.window = w->size();
    const std::vector<std::uint64_t> points = sample(*w, kMaxRunsPerCase);
    t.stride = points.size() > 1 ? points[1] - points[0] : 1;
    std::vector<std::uint64_t> usable;
    for (std::uint64_t i : points) {
        if (rec.can_raise(c.event, i)) {
            usable.push_back(i);
        }
    }
    for (const Outcome& out : inject(rec, *w, c.event, usable)) {
        const std::uint64_t i = out.index;
        ++t.runs;
        t.raised += out.raised ? 1 : 0;
        t.exact += out.exact ? 1 : 0;
        std::set<std::string> seen;
        // A send (steps 0 and 1), sleep (7) and the continuous wave (9) end reception.
        const bool abandons = c.window == "step 0" || c.window == "step 1" ||
                              c.window == "step 7" || c.window == "step 9";
        for (const std::string& d : judge(rec, c.event, out, abandons)) {
            if (seen.insert(category(d)).second) {
                ++t.defects[category(d)];
            }
            if (t.examples.size() < 6) {
                t.examples.push_back("check point " + std::to_string(i) + " (+" +
                                     std::to_string(i - w->first) + "): " + d);
            }
        }
    }
    std::printf(
        "[inject] %s / %s / %s: window %llu check points, stride %llu, %llu runs, "
        "%llu at the exact check point, %llu raised",
        name(c.scenario), c.window.c_str(), name(c.event),
        static_cast<unsigned long long>(t.window), static_cast<unsigned long long>(t.stride),
        static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.exact),
        static_cast<unsigned long long>(t.raised));
    for (const auto& [k, n] : t.defects) {
        std::printf(", %s in %llu runs", k.c_str(), static_cast<unsigned long long>(n));
    }
    std::printf("\n");
    return t;
}

[[maybe_unused]] std::string describe(const Tally& t) {
    std::ostringstream s;
    for (const std::string& e : t.examples) {
        s << "\n  " << e;
    }
    return s.str();
}

// Every main-loop operation with the events the hardware can raise during it. Step 8 is
// left out: the chip sleeps until its Rx, and no packet at SF9 (over 80 ms on air) can
// end within the step, nor can a transmission.
[[maybe_unused]] std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (int k = 0; k <= 9; ++k) {
        if (k == 8) {
            continue;
        }
        const std::string w = "step " + std::to_string(k);
        cases.push_back({Scenario::Script, w, Event::RxDone});
        cases.push_back({Scenario::Script, w, Event::RxError});
        if (k <= 1) {
            cases.push_back({Scenario::Script, w, Event::TxDone});
        }
    }
    cases.push_back({Scenario::TxTimeout, "tx time-out recovery", Event::TxDone});
    return cases;
}

#if !defined(LORAPROBE_INJECT_UNGUARDED)

class Injection : public ::testing::TestWithParam<Case> {};

TEST_P(Injection, FramesLinesAndEventsStayWhole) {
    const Tally t = run_case(GetParam());
    ASSERT_GT(t.runs, 0u) << "no check point of the window could take the event";
    std::uint64_t failed = 0;
    for (const auto& [k, n] : t.defects) {
        failed += n;
    }
    EXPECT_TRUE(t.defects.empty())
        << failed << " defect kinds over " << t.runs << " runs:" << describe(t);
}

INSTANTIATE_TEST_SUITE_P(Inject, Injection, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

// The recording itself: windows found, check points numbered the same in every run.
TEST(InjectRecording, WindowsAreFoundAndRunsRepeat) {
    const Recording& rec = recording(Scenario::Script);
    for (const Window& w : rec.windows) {
        std::printf("[inject] %s: check points %llu..%llu (%llu), %.6f s..%.6f s\n", w.name.c_str(),
                    static_cast<unsigned long long>(w.first),
                    static_cast<unsigned long long>(w.last),
                    static_cast<unsigned long long>(w.size()),
                    w.found ? static_cast<double>(rec.time_of(w.first)) / kNsPerS : 0.0,
                    w.found ? static_cast<double>(rec.time_of(w.last)) / kNsPerS : 0.0);
        EXPECT_TRUE(w.found) << w.name;
        EXPECT_LE(w.first, w.last) << w.name;
    }
    const Recording again = record(Scenario::Script);
    ASSERT_EQ(again.windows.size(), rec.windows.size());
    for (std::size_t k = 0; k < rec.windows.size(); ++k) {
        EXPECT_EQ(again.windows[k].first, rec.windows[k].first) << rec.windows[k].name;
        EXPECT_EQ(again.windows[k].last, rec.windows[k].last) << rec.windows[k].name;
    }
    EXPECT_EQ(again.result.console, rec.result.console);
    for (const Warning& w : rec.result.warnings) {
        EXPECT_NE(w.text.rfind(std::string(kTornSpiFrame), 0), 0u) << w.text;
    }
}

#else

// Without the guard, the same injections must show at least one torn frame, lost or
// damaged console output or lost event: proof that the detectors see them.
TEST(InjectUnguarded, InjectionsFindDefects) {
    const std::vector<Case> cases = {
        {Scenario::Script, "step 0", Event::TxDone},
        {Scenario::Script, "step 0", Event::RxDone},
        {Scenario::Script, "step 7", Event::RxDone},
        {Scenario::TxTimeout, "tx time-out recovery", Event::TxDone},
    };
    std::map<std::string, std::uint64_t> total;
    std::uint64_t runs = 0;
    for (const Case& c : cases) {
        const Tally t = run_case(c);
        runs += t.runs;
        for (const auto& [k, n] : t.defects) {
            total[k] += n;
        }
    }
    std::uint64_t found = 0;
    for (const auto& [k, n] : total) {
        found += n;
    }
    EXPECT_GT(found, 0u) << "no defect in " << runs << " injections without the DIO guard";
    EXPECT_GT(total["torn SPI frame"] + total["console"] + total["lost event"], 0u);
}

#endif

}  // namespace
}  // namespace sim::inject
