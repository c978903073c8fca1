#include "tools/loraprobe-sim/run_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <system_error>
#include <utility>

#include "sim/air/air_log.h"
#include "tools/loraprobe-sim/report.h"

namespace sim::cli {

namespace {
// Bounds of the virtual stride between watch points: fine enough for a slow run to stop
// at once, coarse enough that hours of idle time cost a few calls.
constexpr Nanos kMinStride = 10 * kNsPerUs;
constexpr Nanos kMaxStride = 60 * kNsPerS;
}  // namespace

RunSession::RunSession(SessionPaths paths, bool timestamps, const volatile int* interrupt)
    : paths_(std::move(paths)), timestamps_(timestamps), interrupt_(interrupt) {}

void RunSession::install(const std::shared_ptr<RunSession>& session, BoardConfig& config) {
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
    if (!failure_) {
        failure_ = what;
    }
}

void RunSession::write(Output& out, std::string_view line) {
    if (!out.file) {
        return;
    }
    try {
        out.file->append(line);
    } catch (const std::system_error& e) {
        fail(out.option + ": cannot write \"" + out.file->path() + "\": " + e.code().message());
        out.file.reset();
    }
}

void RunSession::attach(Board& board) {
    last_wall_ = std::chrono::steady_clock::now();
    console_ = std::make_unique<ConsoleStream>(STDOUT_FILENO, timestamps_);
    board.add_console_observer(
        [this](std::uint8_t byte, Nanos when) { console_->put(byte, when); });
    const std::array<std::pair<Output*, const std::string*>, 2> outputs = {
        {{&spi_, &paths_.spi_trace}, {&air_, &paths_.air_log}}};
    for (const auto& [out, path] : outputs) {
        if (path->empty()) {
            continue;
        }
        try {
            out->file = std::make_unique<trace::OutputFile>(*path);
        } catch (const std::system_error& e) {
            fail(out->option + ": cannot write \"" + *path + "\": " + e.code().message());
        }
    }
    if (spi_.file) {
        board.on_spi_frame([this](const SpiFrame& frame) { write(spi_, spi_trace_line(frame)); });
    }
    if (air_.file) {
        Board* b = &board;
        board.air().on_transmission([this, b](const Transmission& tx) {
            announced_end_[tx.id] = tx.end;
            write(air_, air_tx_line(tx, b->radio_name(tx.source)));
        });
        board.air().on_transmission_end([this](const Transmission& tx) {
            const auto it = announced_end_.find(tx.id);
            if (it != announced_end_.end() && it->second != tx.end) {
                write(air_, air_tx_end_line(tx));
            }
            if (it != announced_end_.end()) {
                announced_end_.erase(it);
            }
        });
        board.on_peer_heard([this](const std::string& peer, const PeerHeard& heard) {
            write(air_, air_rx_line(peer, heard));
        });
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
        fail(std::string("cannot write the console to stdout: ") + std::strerror(console_error));
    }
    if (!step.stop && failure_) {
        step.stop = true;
        step.end = RunResult::End::Failed;
        step.reason = *failure_;
    }
    // Aim at one watch point per kWatchWall of wall time, whatever the simulation speed.
    const auto wall = std::chrono::steady_clock::now();
    const auto elapsed = wall - last_wall_;
    last_wall_ = wall;
    if (elapsed < kWatchWall / 2) {
        stride_ = std::min(stride_ * 2, kMaxStride);
    } else if (elapsed > kWatchWall * 2) {
        stride_ = std::max(stride_ / 2, kMinStride);
    }
    step.next = now + stride_;
    return step;
}

}  // namespace sim::cli
