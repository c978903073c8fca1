/*
 * Reads a file in chunks into one string and gives up with an exception once the limit is passed;
 * the descriptor is closed on each way out.
 */
#include "sim/scenario/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::scenario {

namespace {
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1u << 20;
    // 1048576 gives "1 MiB", 1500000 gives "1500000 bytes".
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                             : std::to_string(bytes) + " bytes";
}
}  // namespace

std::string read_bounded(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot read \"" + path + "\": " + std::strerror(errno));
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("cannot read \"" + path + "\": " + std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        // Tested before appending, so text never grows past the limit; a file of exactly `limit`
        // bytes is accepted.
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            throw std::runtime_error("\"" + path + "\" is larger than " + size_text(limit) +
                                     "; refused");
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace sim::scenario
