#include "tools/loraprobe-sim/world_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "runners/emu/emulator.h"
#include "runners/host/host_world.h"
#include "sim/air/air_log.h"
#include "sim/sx1276/sx1276.h"
#include "sim/trace/loratap_writer.h"
#include "sim/world/world.h"
#include "tools/loraprobe-sim/live_outputs.h"
#include "tools/loraprobe-sim/report.h"

namespace sim::cli {

namespace {

// The combined console: whole lines, "[name] " after the timestamp, so boards writing at
// the same time never tear each other's lines.
class CombinedConsole {
  public:
    CombinedConsole(int fd, bool timestamps) : fd_(fd), timestamps_(timestamps) {}

    std::function<void(std::uint8_t, Nanos)> board(const std::string& name) {
        lines_.push_back(std::make_unique<Line>());
        Line* line = lines_.back().get();
        line->prefix = "[" + name + "] ";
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

  private:
    struct Line {
        std::string prefix;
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

    void emit(Line& line) {
        std::string out;
        if (timestamps_) {
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "[%4" PRIu64 ".%06" PRIu64 "] ",
                          static_cast<std::uint64_t>(line.start / kNsPerS),
                          static_cast<std::uint64_t>((line.start % kNsPerS) / kNsPerUs));
            out = stamp;
        }
        out += line.prefix + line.text;
        line.text.clear();
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0 && fd_ >= 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fd_ = -1;  // reader gone: the boards' results still hold their consoles
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    bool timestamps_;
    std::vector<std::unique_ptr<Line>> lines_;
};

void write_file(const std::string& path, const std::string& text, const char* option) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error(std::string(option) + ": cannot write \"" + path + "\"");
    }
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
    std::vector<std::pair<Nanos, std::string>> lines;
    for (const Transmission& tx : any.air_log) {
        const auto it = sender.find(tx.source);
        std::string from = it != sender.end() ? it->second : std::string();
        if (from.empty()) {
            for (const PeerLog& peer : any.peer_logs) {
                if (const auto port = world.port_of(peer.name); port && *port == tx.source) {
                    from = peer.name;
                }
            }
        }
        lines.emplace_back(tx.start, air_tx_line(tx, from));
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
    std::string text;
    for (std::size_t i = 0; i < end.results.size(); ++i) {
        std::string board = summary_text(end.results[i]);
        // Each line of a board's summary names the board.
        std::string named;
        std::size_t at = 0;
        while (at < board.size()) {
            const std::size_t eol = board.find('\n', at);
            const std::string line =
                board.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            const std::string head = "loraprobe-sim: ";
            named += line.rfind(head, 0) == 0
                         ? head + "[" + end.names[i] + "] " + line.substr(head.size())
                         : "[" + end.names[i] + "] " + line;
            named += "\n";
            at = eol == std::string::npos ? board.size() : eol + 1;
        }
        text += named;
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

WorldEnd run_world(const scenario::WorldPlan& plan, const WorldOutputs& outputs, int console_fd) {
    World world(plan.seed, plan.peers);
    CombinedConsole console(console_fd, outputs.timestamps);
    std::vector<std::unique_ptr<emu::EmulatedBoard>> emulated(plan.boards.size());
    std::vector<std::unique_ptr<HostBoard>> hosted(plan.boards.size());
    std::vector<BoardRunner*> runners;
    std::vector<std::shared_ptr<trace::LoraTapWriter>> captures;
    for (std::size_t i = 0; i < plan.boards.size(); ++i) {
        const WorldBoardConfig& config = plan.boards[i];
        if (plan.images[i].empty()) {
            hosted[i] = std::make_unique<HostBoard>(world, config);
            hosted[i]->seat().on_console(console.board(config.name));
            runners.push_back(hosted[i]->runner());
        } else {
            Board& board = world.add_board(config);
            board.on_console(console.board(config.name));
            emulated[i] = std::make_unique<emu::EmulatedBoard>(board, plan.images[i]);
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
    if (!outputs.pcap.empty()) {
        for (const WorldBoardConfig& config : plan.boards) {
            const std::string path = board_path(outputs.pcap, config.name);
            auto writer = std::make_shared<trace::LoraTapWriter>(path);
            const int port = world.port_of(config.name).value_or(-1);
            Air& air = world.air();
            air.on_transmission([writer, &air, port](const Transmission& tx) {
                if (tx.modulation != Modulation::ContinuousWave) {
                    writer->write(capture_record(tx, air, port));
                }
            });
            captures.push_back(writer);
        }
    }
    world.run(plan.until, runners);
    console.flush();
    WorldEnd end;
    for (std::size_t i = 0; i < plan.boards.size(); ++i) {
        end.names.push_back(plan.boards[i].name);
        end.results.push_back(hosted[i] ? hosted[i]->finish(world, plan.until)
                                        : emulated[i]->result(world, i, plan.until));
    }
    if (!outputs.air_log.empty()) {
        write_file(outputs.air_log, world_air_log(world, end.names), "--air-log");
    }
    for (std::size_t i = 0; i < end.names.size(); ++i) {
        if (!outputs.spi_trace.empty()) {
            write_file(board_path(outputs.spi_trace, end.names[i]),
                       spi_trace_jsonl(end.results[i].spi_frames), "--spi-trace");
        }
        if (!outputs.console.empty()) {
            write_file(board_path(outputs.console, end.names[i]), end.results[i].console,
                       "--console-log");
        }
    }
    return end;
}

}  // namespace sim::cli
