#include "runners/host/host_world.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runners/host/host_seam.h"
#include "sim/sx1276/sx1276.h"

namespace sim {

namespace {

// What the board can do to the air (see AirChangeBound): its radio alone, and with what
// its code waits for.
AirChangeBound air_change_bound(Board& board) {
    return {sim::earliest_air_change(board, std::nullopt),
            sim::earliest_air_change(board, host::code_wait_ends())};
}

// The board's process: the board on a link to the world, the firmware run through the time
// gate, then the models alone until the world is over. Never returns.
[[noreturn]] void run_board_process(const WorldBoardConfig& config, int port, int to_world,
                                    int from_world) {
    int status = 0;
    try {
        RemoteLink link(port, config.config.seed, to_world, from_world);
        Board board(config.config, nullptr, link, config.power_on);
        link.bind(board.scheduler(), [&board] { return air_change_bound(board); });
        board.on_console([&link](std::uint8_t byte, Nanos when) { link.send_console(byte, when); });
        if (config.config.setup) {
            config.config.setup(board);
        }
        host::TimeGate gate;
        bool world_over = false;  // the world sent its end: nothing more to pass
        gate.pass = [&link, &world_over, &gate](Nanos reached) -> std::optional<Nanos> {
            const Nanos next = link.pass(reached);
            gate.woken = link.delivered();
            world_over = next == kWorldEnded;
            return world_over ? std::nullopt : std::optional<Nanos>(next);
        };
        gate.horizon = link.first_step();
        host::SeamOutcome outcome;
        Nanos code_end = config.config.until;  // when the code stopped running
        if (gate.horizon != kWorldEnded) {
            outcome = host::run(board, config.config.until, config.config.skip_idle_ticks,
                                config.config.watch, &gate);
            code_end = board.scheduler().now();
        }
        // The code stopped (or its time is up): the models go on with the world.
        while (!world_over && gate.horizon != kWorldEnded) {
            // Stopped by a signal, the world is ending: the models are not worth running.
            if (outcome.stop_signal == 0) {
                board.scheduler().advance_to(gate.horizon);
            }
            gate.horizon = link.pass(gate.horizon);
        }
        RunResult result = board.snapshot();
        result.end = outcome.end;
        result.reason = outcome.reason;
        result.stop_signal = outcome.stop_signal;
        // A board that halted halted then, not when the world ended.
        result.end_time =
            outcome.end == RunResult::End::TimeReached ? config.config.until : code_end;
        link.send_result(to_json(result));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board '%s' failed: %s\n", config.name.c_str(), e.what());
        status = 2;
    }
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

HostBoard::HostBoard(World& world, const WorldBoardConfig& config)
    : seat_(world.add_remote_board(config)), seed_(config.config.seed) {
    int down[2];  // world -> board
    int up[2];    // board -> world
    if (::pipe(down) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (::pipe(up) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        for (int fd : {down[0], down[1], up[0], up[1]}) {
            ::close(fd);
        }
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        // Dies with the world's process: a simulator killed outright leaves nothing running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);  // the parent died before the line above took effect
        }
        ::close(down[1]);
        ::close(up[0]);
        ::signal(SIGPIPE, SIG_IGN);  // a world that went away is an error from write()
        run_board_process(config, seat_.port(), up[1], down[0]);
    }
    ::close(down[0]);
    ::close(up[1]);
    seat_.connect(down[1], up[0]);
}

HostBoard::~HostBoard() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

BoardRunner* HostBoard::runner() {
    return &seat_;
}

void HostBoard::interrupt(int signal) {
    if (pid_ > 0 && interrupted_by_ == 0) {
        interrupted_by_ = signal != 0 ? signal : SIGTERM;
        ::kill(pid_, interrupted_by_);
    }
}

RunResult HostBoard::finish(const World& world, Nanos until) {
    const auto json = seat_.finish(kStopGraceMs);
    bool killed = false;
    if (!json && seat_.abandoned()) {
        ::kill(pid_, SIGKILL);  // stuck (or stopped with SIGSTOP): no result is coming
        killed = true;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (json && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        RunResult own = run_result_from_json(*json);
        own.console = seat_.console();
        own.console_times = seat_.console_times();
        if (own.end == RunResult::End::TimeReached) {
            own.end_time = until;
        }
        return world.complete(std::move(own));
    }
    RunResult partial;
    partial.seed = seed_;
    partial.console = seat_.console();
    partial.console_times = seat_.console_times();
    // It ran at least as far as it last reported, and as its last console byte.
    partial.end_time = seat_.last_reached();
    if (!partial.console_times.empty()) {
        partial.end_time = std::max(partial.end_time, partial.console_times.back());
    }
    if (killed) {
        partial.end = RunResult::End::Stopped;
        partial.stop_signal = interrupted_by_;
        partial.reason = std::string("stopped by SIG") + sigabbrev_np(interrupted_by_) +
                         "; the board did not end within " + std::to_string(kStopGraceMs) +
                         " ms and was killed";
        return world.complete(std::move(partial));
    }
    partial.end = RunResult::End::Failed;  // the simulator's side, not the firmware
    partial.reason = WIFSIGNALED(status)
                         ? "crashed: signal " + std::to_string(WTERMSIG(status)) + " (" +
                               ::strsignal(WTERMSIG(status)) + ")"
                         : "crashed: board process exited with status " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                               " (see its report on stderr)";
    return world.complete(std::move(partial));
}

}  // namespace sim
