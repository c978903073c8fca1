/*
 * Draws a single status line with terminal escapes and limits how often it is rewritten. update()
 * drops calls that come before next_update_, and shown_ records whether there is a line to erase.
 * clear() leaves updates enabled, while finish(), which the destructor also runs, turns them off.
 */
#include "sim/serial/progress_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sim::serial {

namespace {
constexpr double kNsPerSecond = 1e9;
// Erase from the cursor to the end of the line (ECMA-48 EL); the cursor is parked at the
// line's start after each update.
constexpr const char* kEraseLine = "\x1b[K";
}  // namespace

ProgressLine::ProgressLine(int fd, bool terminal, WallClock& clock)
    : fd_(fd),
      enabled_(terminal),
      clock_(clock),
      wall_start_(clock.now()),
      next_update_(wall_start_ + kDelay) {}

ProgressLine ProgressLine::for_stderr() {
    return ProgressLine(2, ::isatty(2) == 1);
}

ProgressLine::~ProgressLine() {
    finish();
}

std::string ProgressLine::text(Nanos virtual_now, Nanos wall_elapsed) {
    char line[96];
    const double virtual_s = static_cast<double>(virtual_now) / kNsPerSecond;
    // Avoids dividing by zero. Otherwise 10 s of virtual time in 4 s of wall time reads 2.5x.
    if (wall_elapsed == 0) {
        std::snprintf(line, sizeof line, "virtual %.3f s", virtual_s);
    } else {
        std::snprintf(line, sizeof line, "virtual %.3f s, %.1fx real time", virtual_s,
                      static_cast<double>(virtual_now) / static_cast<double>(wall_elapsed));
    }
    return line;
}

void ProgressLine::update(Nanos virtual_now) {
    if (!enabled_) {
        return;
    }
    const Nanos now = clock_.now();
    if (now < next_update_) {
        return;
    }
    // Counted from now, not from the missed due time, so a late call is not followed by a burst of
    // updates.
    next_update_ = now + kInterval;
    shown_ = true;
    write_all("\r" + std::string(kEraseLine) + text(virtual_now, now - wall_start_) + "\r");
}

void ProgressLine::clear() {
    // Without this test the erase could wipe other text that follows the cursor.
    if (shown_) {
        write_all(kEraseLine);
        shown_ = false;
    }
}

void ProgressLine::finish() {
    clear();
    enabled_ = false;
}

void ProgressLine::clear_parked(int fd) {
    if (::isatty(fd) == 1) {
        // The temporary has shown_ false, so its destructor writes nothing more.
        ProgressLine(fd, true).write_all(kEraseLine);
    }
}

void ProgressLine::write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a progress line is not worth failing a run for
        }
        // A short write continues from the first byte not yet written.
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace sim::serial
