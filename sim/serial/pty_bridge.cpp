/*
 * Creates a raw-mode pseudo-terminal and passes bytes through its master side without blocking.
 * The constructor acquires both descriptors and the shared counters, releasing what it already
 * holds when a step it checks fails. send() records accepted and lost bytes in those counters.
 */
#include "sim/serial/pty_bridge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

namespace sim::serial {

namespace {
std::system_error pty_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), "pseudo-terminal: " + what);
}
}  // namespace

PtyBridge::PtyBridge() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        throw pty_error("posix_openpt");
    }
    const char* name = nullptr;
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        (name = ::ptsname(master_)) == nullptr) {
        // Built before close(), which may change the errno it reads.
        const auto error = pty_error("grantpt/unlockpt/ptsname");
        ::close(master_);
        throw error;
    }
    path_ = name;
    // Kept open for the bridge's lifetime, so another program closing its end does not hang up the
    // master.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave_ < 0 || ::tcgetattr(slave_, &mode) != 0) {
        const auto error = pty_error("cannot open " + path_);
        ::close(master_);
        if (slave_ >= 0) {
            ::close(slave_);
        }
        throw error;
    }
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A shared mapping lets a forked process and its parent update the same counts; ordinary
    // memory would split into separate copies.
    void* shared =
        ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        const auto error = pty_error("shared memory for its counts");
        ::close(slave_);
        ::close(master_);
        throw error;
    }
    counts_ = new (shared) Counts();
}

PtyBridge::~PtyBridge() {
    ::close(slave_);
    ::close(master_);
    // The object was built by placement new, so it is destroyed by hand before its memory is
    // unmapped.
    counts_->~Counts();
    ::munmap(counts_, sizeof(Counts));
}

void PtyBridge::send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // If 60 of 100 bytes fit, sent grows by 60 and the next write fails, adding 40 here.
            counts_->dropped += bytes.size();  // full (EAGAIN) or gone: the adapter loses them
            return;
        }
        counts_->sent += static_cast<std::uint64_t>(n);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

std::size_t PtyBridge::receive(std::span<std::uint8_t> out) {
    while (true) {
        const ssize_t n = ::read(master_, out.data(), out.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero covers nothing waiting as well as a read error.
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

}  // namespace sim::serial
