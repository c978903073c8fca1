/*
 * Connects one run to the terminal and its output files. install() puts attach() and watch() into
 * the board's configuration; attach() creates the console and progress line and hooks up the
 * sinks, and from then on bytes flow through observers while watch() decides whether to go on.
 * watch() relies on attach() having run, whereas end_progress() also works in a process where it
 * never did.
 */
#include "tools/loraprobe-sim/run_session.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

#include "sim/sx1276/sx1276.h"

namespace sim::cli {

namespace {
// Bounds of the virtual stride between watch points: fine enough for a slow run to stop
// at once, coarse enough that hours of idle time cost a few calls.
constexpr Nanos kMinStride = 10 * kNsPerUs;
constexpr Nanos kMaxStride = 60 * kNsPerS;
}  // namespace

RunSession::RunSession(std::vector<BoundSink> sinks, SinkHealth& health, bool timestamps,
                       const volatile int* interrupt, serial::WallClock& clock)
    : sinks_(std::move(sinks)),
      health_(health),
      timestamps_(timestamps),
      interrupt_(interrupt),
      clock_(clock) {}

void RunSession::install(const std::shared_ptr<RunSession>& session, BoardConfig& config) {
    // The previous set-up is moved into the closure before config.setup is replaced, and runs
    // after attach(), so the console and sinks already listen when it acts on the board. The
    // captured shared_ptr keeps the session alive as long as the configuration.
    config.setup = [session, then = std::move(config.setup)](Board& board) {
        session->attach(board);
        if (then) {
            then(board);
        }
    };
    config.watch = [session](Nanos now) { return session->watch(now); };
    config.interrupt = session->interrupt_;
    config.keep_history = false;
    config.stream_console_fd = -1;  // the session writes the console itself
}

void RunSession::fail(const std::string& what) {
    health_.fail(what);
}

void RunSession::attach(Board& board) {
    last_wall_ = clock_.now();
    console_ = std::make_unique<ConsoleStream>(STDOUT_FILENO, timestamps_);
    progress_ =
        std::make_unique<serial::ProgressLine>(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1, clock_);
    stdout_is_terminal_ = ::isatty(STDOUT_FILENO) == 1;
    board.add_console_observer([this](std::uint8_t byte, Nanos when) {
        // The progress line goes before the first byte of a console line is written; the flag is
        // updated after the byte for the next call.
        if (console_at_line_start_) {
            progress_->clear();
        }
        console_->put(byte, when);
        console_at_line_start_ = byte == '\n';
    });
    const int port = board.chip() != nullptr ? board.chip()->air_port() : -1;
    const AirView air{.air = board.air(),
                      .port = port,
                      .name = [&board](int p) { return board.radio_name(p); },
                      .board = &board};
    for (const BoundSink& sink : sinks_) {
        if (sink.row->on_board != nullptr) {
            sink.row->on_board(board, sink.setup);
        }
        if (sink.row->on_air != nullptr) {
            sink.row->on_air(air, sink.setup);
        }
    }
}

WatchStep RunSession::watch(Nanos now) {
    WatchStep step;
    const int signal = interrupt_ != nullptr ? *interrupt_ : 0;
    const int console_error = console_ ? console_->error() : 0;
    if (signal != 0) {
        step.stop = true;
        step.signal = signal;
        step.reason = std::string("interrupted by SIG") + sigabbrev_np(signal);
    } else if (console_error == EPIPE) {
        step.stop = true;
        step.signal = SIGPIPE;
        step.reason = "stdout closed by its reader";
    } else if (console_error != 0) {
        // Recorded in health_ rather than in step, so the check just below has to follow: it turns
        // this failure, like one from a sink, into End::Failed.
        fail(std::string("cannot write the console to stdout: ") + std::strerror(console_error));
    }
    if (const auto failure = health_.failure(); !step.stop && failure) {
        step.stop = true;
        step.end = RunResult::End::Failed;
        step.reason = *failure;
    }
    // Aim at one watch point per kWatchWall of wall time, whatever the simulation speed.
    constexpr Nanos kWatchWallNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchWall).count();
    const Nanos wall = clock_.now();
    // A clock that did not advance counts as 0 instead of giving a negative or wrapped difference.
    const Nanos elapsed = wall > last_wall_ ? wall - last_wall_ : 0;
    last_wall_ = wall;
    // With a 25 ms target, under 12.5 ms doubles the stride, over 50 ms halves it, and anything
    // between leaves it alone. From 1 ms, sixteen doublings would give 65.5 s, which is capped at
    // 60 s.
    if (elapsed < kWatchWallNs / 2) {
        stride_ = std::min(stride_ * 2, kMaxStride);
    } else if (elapsed > kWatchWallNs * 2) {
        stride_ = std::max(stride_ / 2, kMinStride);
    }
    step.next = now + stride_;
    if (!stdout_is_terminal_ || console_at_line_start_) {
        progress_->update(now);
    }
    return step;
}

void RunSession::end_progress() {
    if (progress_) {
        progress_->finish();
    } else {
        serial::ProgressLine::clear_parked(STDERR_FILENO);
    }
}

}  // namespace sim::cli
