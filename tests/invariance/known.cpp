#include "invariance/known.h"

#include <gtest/gtest.h>

namespace invariance {

const std::map<std::string, std::string>& known_failing() {
    static const std::map<std::string, std::string> known = {};
    return known;
}

void expect_holds(const std::string& name, bool held, const std::string& report) {
    const auto known = known_failing().find(name);
    if (known == known_failing().end()) {
        EXPECT_TRUE(held) << name << " changed its result:" << report;
    } else if (held) {
        ADD_FAILURE() << name << " holds now: remove it from the known-failing list ("
                      << known->second << ")";
    } else {
        GTEST_SKIP() << "known to differ: " << known->second << report;
    }
}

}  // namespace invariance
