// A pseudo-terminal standing in for the board's USB-serial adapter, so picocom, minicom or
// screen attach to the simulated USART as to a real board.
//
// To use it: create it, tell the user path(), send() what the USART transmits and poll
// receive() for what the terminal typed. The terminal side starts in raw mode: bytes pass
// unchanged both ways (no echo, no CR/LF translation, Ctrl-C is a byte like any other),
// whatever the terminal program sets its line speed to.
// Assumptions: the bridge keeps the terminal side open itself, so nothing is lost between
// one terminal program closing and the next opening it, and reads never fail for want of
// a reader.
// Limitations: like a real adapter it has a finite buffer: what a terminal does not read
// (or nobody reads) piles up in the kernel to a few kilobytes, then further bytes are
// dropped and counted (dropped()); send() never blocks the simulation. The counts live in
// memory shared with the processes forked after the bridge was made, so the process that
// made it reads what a host-build board's process sent. Line speed, parity and modem lines
// are not modelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace sim::serial {

class PtyBridge {
  public:
    // Opens a new pseudo-terminal; throws std::system_error if the system has none to give.
    PtyBridge();
    ~PtyBridge();
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    // The terminal device to open, e.g. /dev/pts/3.
    const std::string& path() const { return path_; }

    // Towards the terminal; never blocks.
    void send(std::span<const std::uint8_t> bytes);
    void send(std::uint8_t byte) { send(std::span<const std::uint8_t>(&byte, 1)); }

    // From the terminal: up to out.size() bytes that are waiting, without blocking.
    std::size_t receive(std::span<std::uint8_t> out);

    // Bytes that reached the terminal side's buffer, and bytes lost because it was full.
    std::uint64_t sent() const { return counts_->sent; }
    std::uint64_t dropped() const { return counts_->dropped; }
    // For poll(): readable when the terminal has sent something.
    int fd() const { return master_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    struct Counts {
        std::atomic<std::uint64_t> sent{0};
        std::atomic<std::uint64_t> dropped{0};
    };
    Counts* counts_ = nullptr;  // shared memory
};

}  // namespace sim::serial
