#include "sim/trace/loratap_writer.h"

#include <gtest/gtest.h>

namespace sim::trace {
namespace {
TEST(LoraTap, Placeholder) { SUCCEED(); }
}  // namespace
}  // namespace sim::trace
