#include "tools/loraprobe-sim/world_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "runners/emu/emulator.h"
#include "runners/host/host_world.h"
#include "sim/board/console_stream.h"
#include "sim/world/world.h"
#include "tools/loraprobe-sim/report.h"

namespace sim::cli {

namespace {

// How often a board's process looks at its own outputs' health (virtual time).
constexpr Nanos kBoardWatchStride = 100 * kNsPerMs;

// The combined console: whole lines, "[name] " after the timestamp, so boards writing at
// the same time never tear each other's lines. The lines go out in the order they started,
// boards of one instant by name, never in the order the boards ran within a step (nor the
// order they are listed in): a finished line waits for the step's end, and for any line
// started before it that is not finished yet.
class CombinedConsole {
  public:
    CombinedConsole(int fd, bool timestamps, SinkHealth& health)
        : fd_(fd), timestamps_(timestamps), health_(health) {}

    std::function<void(std::uint8_t, Nanos)> board(const std::string& name) {
        lines_.push_back(
            std::make_unique<Line>(Line{.prefix = "[" + name + "] ", .text = {}, .start = 0}));
        Line* line = lines_.back().get();
        return [this, line](std::uint8_t byte, Nanos when) { put(*line, byte, when); };
    }

    // At the end of a step, when every board has reached `reached`: the finished lines that
    // started before it and that no unfinished one precedes. A board may run a little past
    // the step's end (as far as its runner stops), so a line it started there waits: another
    // board, stopped at the end, may still start an earlier one.
    void step_end(Nanos reached) {
        std::optional<Order> first_open;
        for (const auto& line : lines_) {
            if (!line->text.empty()) {
                const Order open{line->start, line->prefix};
                first_open = first_open ? std::min(*first_open, open) : open;
            }
        }
        std::stable_sort(finished_.begin(), finished_.end(),
                         [](const Finished& a, const Finished& b) { return a.order < b.order; });
        std::size_t n = 0;
        while (n < finished_.size() && finished_[n].order.first < reached &&
               (!first_open || finished_[n].order < *first_open)) {
            write_out(finished_[n].text);
            ++n;
        }
        finished_.erase(finished_.begin(), finished_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Lines not ended by the time the world ended.
    void flush() {
        for (auto& line : lines_) {
            if (!line->text.empty()) {
                emit(*line);
            }
        }
        step_end(std::numeric_limits<Nanos>::max());
    }
    bool reader_gone() const { return reader_gone_; }

  private:
    struct Line {
        std::string prefix;
        std::string text;
        Nanos start = 0;
    };
    // A line's place on the combined console: when it started, then the board's name.
    using Order = std::pair<Nanos, std::string>;
    struct Finished {
        Order order;
        std::string text;
    };

    void put(Line& line, std::uint8_t byte, Nanos when) {
        if (line.text.empty()) {
            line.start = when;
        }
        line.text.push_back(static_cast<char>(byte));
        if (byte == '\n') {
            emit(line);
        }
    }

    // One write(2) per line: a line never reaches a reader in pieces. It goes out when its
    // turn comes (step_end).
    void emit(Line& line) {
        const std::string stamp = timestamps_ ? console_stamp(line.start) : std::string();
        finished_.push_back({{line.start, line.prefix}, stamp + line.prefix + line.text});
        line.text.clear();
    }

    void write_out(const std::string& out) {
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0 && fd_ >= 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n < 0 && errno == EPIPE) {
                    reader_gone_ = true;
                } else {
                    health_.fail(std::string("cannot write the console to stdout: ") +
                                 std::strerror(n < 0 ? errno : EIO));
                }
                fd_ = -1;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    bool timestamps_;
    SinkHealth& health_;
    bool reader_gone_ = false;
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<Finished> finished_;  // waiting for their turn on the combined console
};

// A board's own outputs that its models feed (on_board), attached in the process that runs
// the board, and a watch that ends the board's run when an output cannot be written or a
// stop signal reached the process that runs it (a world passes its own on to its boards'
// processes, HostBoard::interrupt).
void add_board_sinks(WorldBoardConfig& config, std::vector<BoundSink> sinks, SinkHealth& health,
                     const volatile int* interrupt) {
    config.config.setup = [sinks = std::move(sinks),
                           then = std::move(config.config.setup)](Board& board) {
        for (const BoundSink& sink : sinks) {
            if (sink.row->on_board != nullptr) {
                sink.row->on_board(board, sink.setup);
            }
        }
        if (then) {
            then(board);
        }
    };
    SinkHealth* shared = &health;
    config.config.watch = [shared, interrupt](Nanos now) {
        WatchStep step;
        step.next = now + kBoardWatchStride;
        const int signal = interrupt != nullptr ? *interrupt : 0;
        if (signal != 0) {
            step.stop = true;
            step.end = RunResult::End::Stopped;
            step.reason = std::string("interrupted by SIG") + sigabbrev_np(signal);
            step.signal = signal;
        } else if (const auto failure = shared->failure()) {
            step.stop = true;
            step.end = RunResult::End::Failed;
            step.reason = *failure;
        }
        return step;
    };
    config.config.keep_history = false;  // streamed instead
}

WatchStep stopped(RunResult::End end, std::string reason, int signal) {
    WatchStep step;
    step.stop = true;
    step.end = end;
    step.reason = std::move(reason);
    step.signal = signal;
    return step;
}

}  // namespace

int world_exit_status(const WorldEnd& end) {
    int worst = kExitTimeReached;
    for (const RunResult& result : end.results) {
        const int status = exit_status(result);
        if (status != kExitTimeReached && (worst == kExitTimeReached || status > worst)) {
            worst = status;
        }
    }
    return worst;
}

std::string world_summary_text(const WorldEnd& end) {
    static const std::string kHead = "loraprobe-sim: ";
    std::string text;
    for (std::size_t i = 0; i < end.results.size(); ++i) {
        const std::string board = summary_text(end.results[i]);
        const std::string name = "[" + end.names[i] + "] ";
        // Each line of a board's summary names the board.
        std::size_t at = 0;
        while (at < board.size()) {
            const std::size_t eol = board.find('\n', at);
            const std::string line =
                board.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            text +=
                line.starts_with(kHead) ? kHead + name + line.substr(kHead.size()) : name + line;
            text += "\n";
            at = eol == std::string::npos ? board.size() : eol + 1;
        }
    }
    return text;
}

WorldEnd run_world(const scenario::WorldPlan& plan, const StagedOutputs& outputs,
                   SinkHealth& health, bool timestamps, int console_fd,
                   const volatile int* interrupt, const emu::EmuPauses& pauses) {
    World world(plan.seed, plan.peers);
    CombinedConsole console(console_fd, timestamps, health);
    std::vector<std::unique_ptr<emu::EmulatedBoard>> emulated(plan.boards.size());
    std::vector<std::unique_ptr<HostBoard>> hosted(plan.boards.size());
    std::vector<BoardRunner*> runners;
    std::vector<std::vector<BoundSink>> sinks;
    for (std::size_t i = 0; i < plan.boards.size(); ++i) {
        WorldBoardConfig config = plan.boards[i];
        sinks.push_back(bound_sinks(outputs, config.name, timestamps, plan.until, &health));
        add_board_sinks(config, sinks.back(), health, interrupt);
        auto on_console = console.board(config.name);
        if (plan.images[i].empty()) {
            hosted[i] = std::make_unique<HostBoard>(world, config);
            hosted[i]->seat().on_console(std::move(on_console));
            runners.push_back(hosted[i]->runner());
        } else {
            Board& board = world.add_board(config);
            board.on_console(std::move(on_console));
            config.config.setup(board);
            emulated[i] = std::make_unique<emu::EmulatedBoard>(
                board, plan.images[i], config.config.skip_idle_ticks, pauses);
            runners.push_back(emulated[i].get());
        }
    }
    for (const scenario::LinkLoss& link : plan.links) {
        const auto a = world.port_of(link.a);
        const auto b = world.port_of(link.b);
        if (a && b) {
            world.air().set_link_loss(*a, *b, link.loss_db);
        }
    }
    // The outputs the air feeds, each board's from its port on the world's air.
    std::map<int, std::string> names;
    for (const PeerConfig& peer : plan.peers) {
        if (const auto port = world.port_of(peer.name)) {
            names[*port] = peer.name;
        }
    }
    for (const WorldBoardConfig& board : plan.boards) {
        if (const auto port = world.port_of(board.name)) {
            names[*port] = board.name;
        }
    }
    for (std::size_t i = 0; i < plan.boards.size(); ++i) {
        const AirView air{.air = world.air(),
                          .port = world.port_of(plan.boards[i].name).value_or(-1),
                          .name =
                              [names](int port) {
                                  const auto it = names.find(port);
                                  return it != names.end() ? it->second : std::string();
                              },
                          .board = nullptr};
        for (const BoundSink& sink : sinks[i]) {
            if (sink.row->on_air != nullptr && sink.row->boards == PerBoard::OwnFile) {
                sink.row->on_air(air, sink.setup);
            }
        }
    }
    // Shared with the air's observer, which outlives this function's locals: the air still
    // reports to it while the world's boards leave it, when the world goes.
    auto announced_end = std::make_shared<std::map<std::uint64_t, Nanos>>();
    world.air().on_transmission(
        [announced_end](const Transmission& tx) { (*announced_end)[tx.id] = tx.end; });

    // Why the world ended before its time (nullopt: it did not).
    std::optional<WatchStep> ending;
    const Nanos reached = world.run(plan.until, runners, [&] {
        console.step_end(world.scheduler().now());
        const int signal = interrupt != nullptr ? *interrupt : 0;
        if (signal != 0) {
            ending = stopped(RunResult::End::Stopped,
                             std::string("interrupted by SIG") + sigabbrev_np(signal), signal);
        } else if (console.reader_gone()) {
            ending = stopped(RunResult::End::Stopped, "stdout closed by its reader", SIGPIPE);
        } else if (const auto failure = health.failure()) {
            ending = stopped(RunResult::End::Failed, *failure, 0);
        }
        if (ending) {
            for (const auto& host : hosted) {
                if (host) {
                    host->interrupt(ending->signal);
                }
            }
        }
        return ending.has_value();
    });
    console.flush();
    WorldEnd end;
    for (std::size_t i = 0; i < plan.boards.size(); ++i) {
        end.names.push_back(plan.boards[i].name);
        RunResult result = hosted[i] ? hosted[i]->finish(world, plan.until)
                                     : emulated[i]->result(world, i, plan.until);
        // A board the world's stop interrupted ends for the world's reason, where its code
        // stopped; one that ran to the world's end, at the time the world reached.
        const bool interrupted = result.end == RunResult::End::Stopped && hosted[i] &&
                                 hosted[i]->interrupted() &&
                                 result.reason.starts_with("interrupted by ");
        if (ending && (result.end == RunResult::End::TimeReached || interrupted)) {
            result.end = ending->end;
            result.reason = ending->reason;
            result.stop_signal = ending->signal;
            if (!interrupted) {
                result.end_time = reached;
            }
        }
        end.results.push_back(std::move(result));
    }
    for (const SinkRow& row : sink_table()) {
        const std::string path = outputs.write_path(row.option);
        if (row.at_world_end != nullptr && row.boards == PerBoard::OneFile && !path.empty()) {
            row.at_world_end(
                WorldAir{.world = world, .boards = end.names, .announced_end = *announced_end},
                SinkSetup{.option = std::string(row.option),
                          .path = path,
                          .board = {},
                          .timestamps = timestamps,
                          .until = plan.until,
                          .health = &health});
        }
    }
    return end;
}

}  // namespace sim::cli
