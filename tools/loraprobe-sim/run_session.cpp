#include "tools/loraprobe-sim/run_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <system_error>
#include <utility>

#include "sim/air/air_log.h"
#include "sim/sx1276/sx1276.h"
#include "tools/loraprobe-sim/air_capture.h"
#include "tools/loraprobe-sim/air_log_lines.h"
#include "tools/loraprobe-sim/report.h"

namespace sim::cli {

namespace {
// Bounds of the virtual stride between watch points: fine enough for a slow run to stop
// at once, coarse enough that hours of idle time cost a few calls.
constexpr Nanos kMinStride = 10 * kNsPerUs;
constexpr Nanos kMaxStride = 60 * kNsPerS;
}  // namespace

RunSession::RunSession(SessionPaths paths, bool timestamps, const volatile int* interrupt,
                       serial::WallClock& clock)
    : paths_(std::move(paths)), timestamps_(timestamps), interrupt_(interrupt), clock_(clock) {}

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

template <typename Io>
bool RunSession::guarded(const std::string& option, const std::string& path, Io&& io) {
    try {
        io();
        return true;
    } catch (const std::system_error& e) {
        fail(option + ": cannot write \"" + path + "\": " + e.code().message());
        return false;
    }
}

void RunSession::write(Output& out, std::string_view line) {
    if (out.file && !guarded(out.option, out.file->path(), [&] { out.file->append(line); })) {
        out.file.reset();
    }
}

void RunSession::attach(Board& board) {
    last_wall_ = clock_.now();
    console_ = std::make_unique<ConsoleStream>(STDOUT_FILENO, timestamps_);
    progress_ =
        std::make_unique<serial::ProgressLine>(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1, clock_);
    stdout_is_terminal_ = ::isatty(STDOUT_FILENO) == 1;
    board.add_console_observer([this](std::uint8_t byte, Nanos when) {
        if (console_at_line_start_) {
            progress_->clear();
        }
        console_->put(byte, when);
        console_at_line_start_ = byte == '\n';
    });
    const std::array<std::pair<Output*, const std::string*>, 2> outputs = {
        {{&spi_, &paths_.spi_trace}, {&air_, &paths_.air_log}}};
    for (const auto& [out, path] : outputs) {
        if (!path->empty()) {
            guarded(out->option, *path,
                    [&] { out->file = std::make_unique<trace::OutputFile>(*path); });
        }
    }
    if (spi_.file) {
        board.on_spi_frame([this](const SpiFrame& frame) { write(spi_, spi_trace_line(frame)); });
    }
    if (air_.file) {
        attach_air_log(board);
    }
    if (!paths_.pcap.empty() && guarded("--pcap", paths_.pcap, [&] {
            pcap_ = std::make_unique<trace::LoraTapWriter>(paths_.pcap);
        })) {
        attach_capture(board);
    }
}

void RunSession::attach_air_log(Board& board) {
    auto lines =
        std::make_shared<AirLogLines>([this](std::string_view line) { write(air_, line); });
    Board* b = &board;
    board.air().on_transmission(
        [lines, b](const Transmission& tx) { lines->started(tx, b->radio_name(tx.source)); });
    board.air().on_transmission_end([lines](const Transmission& tx) { lines->ended(tx); });
    board.on_peer_heard(
        [lines](const std::string& peer, const PeerHeard& heard) { lines->heard(peer, heard); });
    // The last instant's lines go out when the run is over and the board goes.
    struct FinishAtTheEnd {
        std::shared_ptr<AirLogLines> lines;
        ~FinishAtTheEnd() { lines->finish(); }
    };
    board.keep(std::make_shared<FinishAtTheEnd>(FinishAtTheEnd{lines}));
}

// Written as each transmission starts, so the capture holds what the air log holds;
// continuous waves carry no packet and stay out of it.
void RunSession::attach_capture(Board& board) {
    const int board_port = board.chip() != nullptr ? board.chip()->air_port() : -1;
    Air* air = &board.air();
    air->on_transmission([this, air, board_port](const Transmission& tx) {
        if (pcap_ && tx.modulation != Modulation::ContinuousWave &&
            !guarded("--pcap", paths_.pcap,
                     [&] { pcap_->write(capture_record(tx, *air, board_port)); })) {
            pcap_.reset();
        }
    });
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
    constexpr Nanos kWatchWallNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchWall).count();
    const Nanos wall = clock_.now();
    const Nanos elapsed = wall > last_wall_ ? wall - last_wall_ : 0;
    last_wall_ = wall;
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
