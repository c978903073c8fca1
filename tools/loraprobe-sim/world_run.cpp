#include "tools/loraprobe-sim/world_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "runners/emu/emulator.h"
#include "runners/host/host_world.h"
#include "sim/air/air_log.h"
#include "sim/board/console_stream.h"
#include "sim/sx1276/sx1276.h"
#include "sim/trace/loratap_writer.h"
#include "sim/trace/output_file.h"
#include "sim/trace/vcd_recorder.h"
#include "sim/world/world.h"
#include "tools/loraprobe-sim/air_capture.h"
#include "tools/loraprobe-sim/report.h"

namespace sim::cli {

namespace {

// How often a board's process looks at its own outputs' health (virtual time).
constexpr Nanos kBoardWatchStride = 100 * kNsPerMs;

// The first write error of the outputs it guards, naming the option and the file; after it
// the failed output is written no more and the run ends at its next check.
class Failure {
  public:
    template <typename Io>
    bool guard(const std::string& option, const std::string& path, Io&& io) {
        try {
            io();
            return true;
        } catch (const std::system_error& e) {
            set(option + ": cannot write \"" + path + "\": " + e.code().message());
            return false;
        }
    }
    void set(const std::string& what) {
        if (!what_) {
            what_ = what;
        }
    }
    const std::optional<std::string>& what() const { return what_; }

  private:
    std::optional<std::string> what_;
};

// An output written one whole line per write(2) as the run goes (nothing when `path` is
// empty).
class Stream {
  public:
    Stream(Failure& failure, std::string option, const std::string& path)
        : failure_(failure), option_(std::move(option)) {
        if (!path.empty()) {
            failure_.guard(option_, path,
                           [&] { file_ = std::make_unique<trace::OutputFile>(path); });
        }
    }
    void append(std::string_view bytes) {
        if (file_ && !failure_.guard(option_, file_->path(), [&] { file_->append(bytes); })) {
            file_.reset();
        }
    }

  private:
    Failure& failure_;
    std::string option_;
    std::unique_ptr<trace::OutputFile> file_;
};

// The combined console: whole lines, "[name] " after the timestamp, so boards writing at
// the same time never tear each other's lines; each board's lines also go to its own log.
class CombinedConsole {
  public:
    CombinedConsole(int fd, bool timestamps, Failure& failure)
        : fd_(fd), timestamps_(timestamps), failure_(failure) {}

    std::function<void(std::uint8_t, Nanos)> board(const std::string& name,
                                                   const std::string& log_path) {
        lines_.push_back(std::make_unique<Line>(
            Line{.prefix = "[" + name + "] ",
                 .log = Stream(failure_, board_option("--console-log", name), log_path),
                 .text = {},
                 .start = 0}));
        Line* line = lines_.back().get();
        return [this, line](std::uint8_t byte, Nanos when) { put(*line, byte, when); };
    }

    // Lines not ended by the time the world ended.
    void flush() {
        for (auto& line : lines_) {
            if (!line->text.empty()) {
                emit(*line);
            }
        }
    }
    bool reader_gone() const { return reader_gone_; }

  private:
    struct Line {
        std::string prefix;
        Stream log;
        std::string text;
        Nanos start = 0;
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

    // One write(2) per line: a line never reaches a reader in pieces.
    void emit(Line& line) {
        const std::string stamp = timestamps_ ? console_stamp(line.start) : std::string();
        line.log.append(stamp + line.text);
        write_out(stamp + line.prefix + line.text);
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
                    failure_.set(std::string("cannot write the console to stdout: ") +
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
    Failure& failure_;
    bool reader_gone_ = false;
    std::vector<std::unique_ptr<Line>> lines_;
};

// A board's own streams (SPI trace, VCD), attached in the process that runs the board, and
// a watch that ends the board's run when one of them cannot be written.
void add_board_streams(WorldBoardConfig& config, const StagedOutputs& outputs, Nanos until) {
    const std::string spi = outputs.write_path(board_option("--spi-trace", config.name));
    const std::string vcd = outputs.write_path(board_option("--vcd", config.name));
    auto failure = std::make_shared<Failure>();
    config.config.setup = [failure, spi, vcd, until, name = config.name,
                           then = std::move(config.config.setup)](Board& board) {
        if (!vcd.empty()) {
            failure->guard(board_option("--vcd", name), vcd, [&] {
                auto recorder = std::make_shared<VcdRecorder>(board, vcd);
                recorder->finish_at(until > 0 ? until - 1 : 0);
                board.keep(recorder);
            });
        }
        if (!spi.empty()) {
            auto stream =
                std::make_shared<Stream>(*failure, board_option("--spi-trace", name), spi);
            board.on_spi_frame(
                [stream](const SpiFrame& frame) { stream->append(spi_trace_line(frame)); });
            board.keep(stream);
        }
        if (then) {
            then(board);
        }
    };
    config.config.watch = [failure](Nanos now) {
        WatchStep step;
        step.next = now + kBoardWatchStride;
        if (failure->what()) {
            step.stop = true;
            step.end = RunResult::End::Failed;
            step.reason = *failure->what();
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

// The air log of the whole air, senders by name, in time order (a transmission at its
// start, a peer's reception at the packet's end).
std::string world_air_log(World& world, const std::vector<std::string>& names) {
    std::map<int, std::string> sender;
    for (const std::string& name : names) {
        if (const auto port = world.port_of(name)) {
            sender[*port] = name;
        }
    }
    const RunResult any = world.complete({});
    for (const PeerLog& peer : any.peer_logs) {
        if (const auto port = world.port_of(peer.name)) {
            sender.emplace(*port, peer.name);
        }
    }
    std::vector<std::pair<Nanos, std::string>> lines;
    for (const Transmission& tx : any.air_log) {
        const auto it = sender.find(tx.source);
        lines.emplace_back(tx.start, air_tx_line(tx, it != sender.end() ? it->second : ""));
    }
    for (const PeerLog& peer : any.peer_logs) {
        for (const PeerHeard& heard : peer.heard) {
            lines.emplace_back(heard.time, air_rx_line(peer.name, heard));
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& line : lines) {
        text += line.second;
    }
    return text;
}

// Each board's pcap view, written as each transmission starts.
void attach_captures(World& world, const scenario::WorldPlan& plan, const StagedOutputs& outputs,
                     Failure& failure, std::vector<std::shared_ptr<trace::LoraTapWriter>>& keep) {
    for (const WorldBoardConfig& config : plan.boards) {
        const std::string option = board_option("--pcap", config.name);
        const std::string path = outputs.write_path(option);
        std::shared_ptr<trace::LoraTapWriter> writer;
        if (path.empty() || !failure.guard(option, path, [&] {
                writer = std::make_shared<trace::LoraTapWriter>(path);
            })) {
            continue;
        }
        keep.push_back(writer);
        const int port = world.port_of(config.name).value_or(-1);
        Air* air = &world.air();
        air->on_transmission([writer, air, port, option, path, &failure](const Transmission& tx) {
            if (tx.modulation != Modulation::ContinuousWave && !failure.what()) {
                failure.guard(option, path, [&] { writer->write(capture_record(tx, *air, port)); });
            }
        });
    }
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

std::string board_path(const std::string& path, const std::string& board) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return path + "." + board;
    }
    return path.substr(0, dot) + "." + board + path.substr(dot);
}

std::string board_option(const std::string& option, const std::string& board) {
    return option + " [" + board + "]";
}

std::vector<NamedPath> world_outputs(const scenario::WorldPlan& plan,
                                     const std::vector<NamedPath>& options) {
    std::vector<NamedPath> outputs;
    for (const NamedPath& option : options) {
        if (option.option == "--air-log" || option.path.empty()) {
            outputs.push_back(option);
            continue;
        }
        for (const WorldBoardConfig& board : plan.boards) {
            outputs.push_back(
                {board_option(option.option, board.name), board_path(option.path, board.name)});
        }
    }
    return outputs;
}

WorldEnd run_world(const scenario::WorldPlan& plan, const StagedOutputs& outputs, bool timestamps,
                   int console_fd, const volatile int* interrupt, const emu::EmuPauses& pauses) {
    Failure failure;
    World world(plan.seed, plan.peers);
    CombinedConsole console(console_fd, timestamps, failure);
    std::vector<std::unique_ptr<emu::EmulatedBoard>> emulated(plan.boards.size());
    std::vector<std::unique_ptr<HostBoard>> hosted(plan.boards.size());
    std::vector<BoardRunner*> runners;
    for (std::size_t i = 0; i < plan.boards.size(); ++i) {
        WorldBoardConfig config = plan.boards[i];
        add_board_streams(config, outputs, plan.until);
        auto on_console = console.board(
            config.name, outputs.write_path(board_option("--console-log", config.name)));
        if (plan.images[i].empty()) {
            hosted[i] = std::make_unique<HostBoard>(world, config);
            hosted[i]->seat().on_console(std::move(on_console));
            runners.push_back(hosted[i]->runner());
        } else {
            Board& board = world.add_board(config);
            board.on_console(std::move(on_console));
            config.config.setup(board);
            emulated[i] = std::make_unique<emu::EmulatedBoard>(board, plan.images[i], true, pauses);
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
    std::vector<std::shared_ptr<trace::LoraTapWriter>> captures;
    attach_captures(world, plan, outputs, failure, captures);

    // Why the world ended before its time (nullopt: it did not).
    std::optional<WatchStep> ending;
    const Nanos reached = world.run(plan.until, runners, [&] {
        const int signal = interrupt != nullptr ? *interrupt : 0;
        if (signal != 0) {
            ending = stopped(RunResult::End::Stopped,
                             std::string("interrupted by SIG") + sigabbrev_np(signal), signal);
        } else if (console.reader_gone()) {
            ending = stopped(RunResult::End::Stopped, "stdout closed by its reader", SIGPIPE);
        } else if (failure.what()) {
            ending = stopped(RunResult::End::Failed, *failure.what(), 0);
        }
        return ending.has_value();
    });
    console.flush();
    WorldEnd end;
    for (std::size_t i = 0; i < plan.boards.size(); ++i) {
        end.names.push_back(plan.boards[i].name);
        RunResult result = hosted[i] ? hosted[i]->finish(world, plan.until)
                                     : emulated[i]->result(world, i, plan.until);
        if (ending && result.end == RunResult::End::TimeReached) {
            result.end = ending->end;
            result.reason = ending->reason;
            result.stop_signal = ending->signal;
            result.end_time = reached;
        }
        end.results.push_back(std::move(result));
    }
    if (const std::string path = outputs.write_path("--air-log"); !path.empty()) {
        Stream(failure, "--air-log", path).append(world_air_log(world, end.names));
    }
    if (failure.what() && (!ending || ending->end != RunResult::End::Failed)) {
        // An output failed after the last step: the run did not produce what was asked.
        for (RunResult& result : end.results) {
            if (result.end == RunResult::End::TimeReached) {
                result.end = RunResult::End::Failed;
                result.reason = *failure.what();
            }
        }
    }
    return end;
}

}  // namespace sim::cli
