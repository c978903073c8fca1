// A debug probe for gdb: the GDB remote serial protocol over TCP, for any probe::Target.
//
// To use it: construct with a port (0 picks a free one, see port()), then call serve()
// with the halted core. serve() waits for one debugger and returns when it detaches, kills
// the run, disconnects or the program ends. The core is held halted until gdb lets it go
// (as a probe leaves a core after reset) and between commands.
// Offers: all-stop mode with one thread; g/G/p/P registers (r0-r12, sp, lr, pc, xpsr, msp,
// psp, described by target.xml); m/M/X memory; c/s; Ctrl-C; Z0-Z4 break and watch points
// as far as the target offers them; D detach; k/vKill; no-acknowledgement mode.
// Assumptions: the listening socket is bound to the loopback interface only, since a
// debugger can read and write all of the core's memory.
// Not done: non-stop mode, multiple threads or processes, reverse execution, vFile.
#pragma once

#include <cstdint>
#include <string>

#include "sim/probe/target.h"

namespace sim::probe {

class GdbServer {
  public:
    enum class Ending : std::uint8_t { Detached, Killed, Disconnected, TargetExited, Stopped };

    // Listens on 127.0.0.1:`port`; throws std::system_error if the port cannot be had.
    // While the core runs, the server looks for a Ctrl-C every `slice_instructions`.
    explicit GdbServer(std::uint16_t port, std::uint32_t slice_instructions = 10'000);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }

    // A flag the program's signal handler sets to end the run (0: go on). While it is
    // set, serve() stops waiting for or serving the debugger and returns Stopped (within
    // kStopCheckMs), leaving the core where it is.
    void set_stop_flag(const volatile int* flag) { stop_flag_ = flag; }
    static constexpr int kStopCheckMs = 100;

    // Accepts one debugger connection and serves it until it ends. Throws
    // std::system_error if accepting fails.
    Ending serve(Target& target);

  private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint32_t slice_;
    const volatile int* stop_flag_ = nullptr;
};

const char* to_string(GdbServer::Ending ending);

}  // namespace sim::probe
