// Reading an input file with a size limit, so that a huge file, /dev/zero or a pipe that
// never ends costs at most the limit (plus one read) in memory and time.
#pragma once

#include <cstddef>
#include <string>

namespace sim::scenario {

// The whole file, or std::runtime_error with one line naming the path: it cannot be
// opened or read, or it holds more than `limit` bytes. A signal that interrupts the
// blocking open or a read (EINTR: a handler installed without SA_RESTART, as the
// simulator's stop signals are) ends it with that error too, so that a stop is never held
// up by an input nobody writes (a FIFO).
std::string read_bounded(const std::string& path, std::size_t limit);

}  // namespace sim::scenario
