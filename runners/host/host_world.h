// The firmware built for the PC on one board of a world (sim/world): the board, its models
// and the firmware run in a child process of their own (the firmware's statics allow one
// board per process); the world keeps the board's seat on the air and steps it with the
// others (sim/world/remote.h).
//
// Assumes: POSIX fork; the calling process is single-threaded when the board is started.
// Does not: stream the console to a file descriptor (console bytes reach the parent with
// each step and are in the result).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "sim/world/remote.h"
#include "sim/world/world.h"

namespace sim {

class HostBoard {
  public:
    // Adds the board to `world` and starts its process; it waits for the world's first
    // step. Throws std::runtime_error when the process cannot be started.
    HostBoard(World& world, const WorldBoardConfig& config);
    ~HostBoard();  // kills the process if its result was never taken
    HostBoard(const HostBoard&) = delete;
    HostBoard& operator=(const HostBoard&) = delete;

    // The board's runner for World::run (the world steps it by its seat anyway).
    BoardRunner* runner();
    // Its seat on the air (console bytes as they arrive: RemoteBoard::on_console).
    RemoteBoard& seat() { return seat_; }
    // The world is being stopped by `signal` (0: for another reason): the board's process
    // is told to end its step at once (the signal is passed on; SIGTERM for another reason).
    void interrupt(int signal);
    bool interrupted() const { return interrupted_by_ != 0; }
    // After the world ran to `until`: the board's result (End::Failed, with the console
    // received so far and the time it was last known to run, if its process died; a board
    // that was interrupted and did not end within kStopGraceMs is killed, End::Stopped).
    RunResult finish(const World& world, Nanos until);

    static constexpr int kStopGraceMs = 1000;

  private:
    RemoteBoard& seat_;
    pid_t pid_ = -1;
    std::uint64_t seed_;
    int interrupted_by_ = 0;  // the signal passed on by interrupt(), if any
};

}  // namespace sim
