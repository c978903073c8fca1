// Results that must not change: every run of the corpus, once plainly and once under each
// transformation that applies to it, compared byte for byte (console, SPI traces, air log,
// exit status, virtual end time, the figures on stderr; see transformations.h for what each
// compares).
//
// A case that changes its result today because of a fault being mended elsewhere is listed
// below with its cause: it is run, and skipped with that reason while it still differs. Once
// it holds, it fails until its line is removed, so the list never hides a mended case nor
// a new failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "invariance/known.h"
#include "invariance/transformations.h"

namespace invariance {
namespace {

struct Case {
    Run run;
    const Transformation* transformation;
    Variant variant;
    std::string name() const { return run.name + "__" + transformation->name; }
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name(); }
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Run& run : corpus()) {
        for (const Transformation& t : transformations()) {
            if (auto v = t.apply(run)) {
                all.push_back(Case{run, &t, std::move(*v)});
            }
        }
    }
    return all;
}

// What the host build and the ARM image may honestly show differently, per run: one line
// each. Every other console must be the same.
const std::map<std::string, std::string>& honest_host_image_differences() {
    static const std::map<std::string, std::string> differ = {
        {"peers_on_the_command_line_host",
         "the image's code takes time the host build's takes none of: its packets go out "
         "0.4 ms later, the echoes and collisions shift, and the air's one generator hands "
         "its draws to other packets (a packet damaged on the host at 6.998 s, RxError, "
         "arrives whole on the image)"},
    };
    return differ;
}

class Invariance : public ::testing::TestWithParam<Case> {};

TEST_P(Invariance, Holds) {
    const Case& c = GetParam();
    if (auto why = c.transformation->unavailable()) {
        GTEST_SKIP() << *why;
    }
    if ((emulates(c.run) || emulates(c.variant.run)) &&
        (::access(LORAPROBE_TARGET_ELF, R_OK) != 0 || ::access(LORAPROBE_FSK_ELF, R_OK) != 0)) {
        GTEST_SKIP() << "no target images (build the stm32 preset): " LORAPROBE_TARGET_ELF;
    }
    if (c.transformation->compare == Compare::Console) {
        if (const auto it = honest_host_image_differences().find(c.run.name);
            it != honest_host_image_differences().end()) {
            GTEST_SKIP() << "the host build and the image may differ here: " << it->second;
        }
    }
    const Invocation plain_run(c.run);
    const Outcome plain = plain_run.run();
    const Invocation changed_run(c.variant.run, c.variant.extra);
    const Outcome changed = changed_run.run();
    ASSERT_FALSE(plain.end_time.empty()) << "no summary line:\n"
                                         << testing::PrintToString(plain.err);
    const std::vector<std::string> diff =
        differences(plain, changed, c.transformation->compare, is_world(c.run));
    std::string report;
    for (const std::string& d : diff) {
        report += "\n  " + d;
    }
    expect_holds(c.name(), diff.empty(), report);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Invariance, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name();
                         });

}  // namespace
}  // namespace invariance
