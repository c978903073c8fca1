#include "sim/serial/pty_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/command.h"

namespace sim::serial {
namespace {

constexpr int kLimitMs = 10'000;  // safety net against a hang, not a timing check

// Reads from `fd` until `count` bytes have come (or nothing comes within the limit).
std::vector<std::uint8_t> read_exactly(int fd, std::size_t count) {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kLimitMs) <= 0) {
            break;
        }
        std::uint8_t buffer[512];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

std::vector<std::uint8_t> receive_exactly(PtyBridge& bridge, std::size_t count) {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
        pollfd pfd{bridge.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, kLimitMs) <= 0) {
            break;
        }
        std::uint8_t buffer[512];
        got.insert(got.end(), buffer, buffer + bridge.receive(buffer));
    }
    return got;
}

std::vector<std::uint8_t> every_byte_value() {
    std::vector<std::uint8_t> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

class Terminal : public testing::Test {
  protected:
    void SetUp() override {
        // What a terminal program does: open the device it was given.
        terminal_ = ::open(bridge_.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal_, 0) << bridge_.path();
    }
    void TearDown() override { ::close(terminal_); }

    PtyBridge bridge_;
    int terminal_ = -1;
};

TEST_F(Terminal, PathIsATerminalDevice) {
    EXPECT_TRUE(bridge_.path().starts_with("/dev/pts/")) << bridge_.path();
    EXPECT_EQ(::isatty(terminal_), 1);
}

TEST_F(Terminal, EveryByteValuePassesUnchangedBothWays) {
    // Raw mode: CR stays CR, 0x03 is not an interrupt, 0x04 not end of file, no echo.
    const std::vector<std::uint8_t> bytes = every_byte_value();
    bridge_.send(bytes);
    EXPECT_EQ(read_exactly(terminal_, bytes.size()), bytes);

    ASSERT_EQ(::write(terminal_, bytes.data(), bytes.size()), 256);
    EXPECT_EQ(receive_exactly(bridge_, bytes.size()), bytes);
    pollfd pfd{terminal_, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "nothing echoed back to the terminal";
    EXPECT_EQ(bridge_.dropped(), 0u);
}

TEST_F(Terminal, ReceiveNeverBlocks) {
    std::uint8_t buffer[16];
    EXPECT_EQ(bridge_.receive(buffer), 0u);
}

TEST(PtyBridge, UnreadOutputIsDroppedAndCountedNeverBlocking) {
    PtyBridge bridge;
    const std::vector<std::uint8_t> chunk(4096, 'x');
    for (int i = 0; i < 256; ++i) {  // 1 MiB, far more than any pty buffer
        bridge.send(chunk);
    }
    EXPECT_GT(bridge.dropped(), 0u);
    EXPECT_LT(bridge.dropped(), 256u * chunk.size());
}

TEST(PtyBridge, PicocomTalksToItAsToABoard) {
    if (!test_support::on_path("picocom")) {
        GTEST_SKIP() << "picocom not installed (scripts/setup.sh installs it)";
    }
    PtyBridge bridge;
    // -q: no banner; -x: quit after a second of silence; --nolock: no lock file in /var.
    test_support::Child picocom({"picocom", "-q", "-x", "1000", "--nolock", bridge.path()});
    ASSERT_TRUE(picocom.started());
    // Typed keys reach the USART once picocom has the port open (and has flushed it).
    picocom.write_stdin("AT\r");
    const std::vector<std::uint8_t> typed = {'A', 'T', '\r'};
    EXPECT_EQ(receive_exactly(bridge, typed.size()), typed);
    const std::string console = "loraprobe ready\r\n";
    bridge.send({reinterpret_cast<const std::uint8_t*>(console.data()), console.size()});
    EXPECT_NE(picocom.read_until(console, kLimitMs).find(console), std::string::npos);
    picocom.close_stdin();
    EXPECT_EQ(picocom.wait(), 0);
}

}  // namespace
}  // namespace sim::serial
