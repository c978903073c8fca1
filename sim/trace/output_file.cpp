/*
 * Owns one file descriptor from construction to destruction and passes appended bytes straight to
 * the kernel.
 */
#include "sim/trace/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim::trace {

OutputFile::OutputFile(const std::string& path)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    }
}

// Runs only after a successful open, since a throwing constructor skips it.
OutputFile::~OutputFile() {
    ::close(fd_);
}

void OutputFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot write " + path_);
        }
        // A short write leaves the remainder for the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace sim::trace
