// Console bytes on a file descriptor as they leave USART1, with "[   1.234567] " (virtual
// time) at the start of each line when asked. Both runners (host build and emulator) use
// it, so the simulator's output does not depend on which build runs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/time/scheduler.h"

namespace sim {

// "[   1.234567] ": the virtual time a console line started, as it prefixes the line.
inline std::string console_stamp(Nanos when) {
    char prefix[40];
    const int n = std::snprintf(prefix, sizeof prefix, "[%4" PRIu64 ".%06" PRIu64 "] ",
                                static_cast<std::uint64_t>(when / kNsPerS),
                                static_cast<std::uint64_t>((when % kNsPerS) / kNsPerUs));
    return std::string(prefix, static_cast<std::size_t>(n));
}

class ConsoleStream {
  public:
    // fd < 0: streaming off.
    ConsoleStream(int fd, bool timestamps) : fd_(fd), timestamps_(timestamps) {}

    void put(std::uint8_t byte, Nanos when) {
        if (fd_ < 0) {
            return;
        }
        if (timestamps_ && at_line_start_) {
            const std::string prefix = console_stamp(when);
            write_all(prefix.data(), prefix.size());
        }
        write_all(&byte, 1);
        at_line_start_ = byte == '\n';
    }

    // errno of the write that failed (EPIPE: the reader went away), or 0.
    int error() const { return error_; }

  private:
    void write_all(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0 && fd_ >= 0) {
            const ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Reader gone or device full: nothing more goes there; the owner decides
                // from error() whether the run goes on.
                error_ = n < 0 ? errno : EIO;
                fd_ = -1;
                return;
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    bool timestamps_;
    bool at_line_start_ = true;
    int error_ = 0;
};

}  // namespace sim
