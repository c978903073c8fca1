/*
 * Forks a child that simulates the board and rebuilds its result in the parent from messages read
 * off a pipe. In the child, run_here builds the board, hooks up console and watch and enters the
 * seam; console bytes and watch times go up during the run, the summary and optional history after
 * it. The parent splits the stream into messages, passes a stop request on and kills a child that
 * then stays silent too long. Once the pipe closes and the child is reaped, a clean exit with the
 * expected messages gives the full result; other endings give what had arrived, with a reason.
 */
#include "runners/host/host_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "runners/host/host_seam.h"
#include "sim/board/console_stream.h"
#include "sim/world/wire.h"

namespace sim {

namespace {

// Messages from the child: one type byte, a 4-byte little-endian length, the payload.
constexpr char kMsgConsole = 'c';  // 8-byte time (ns, little-endian) + the byte
constexpr char kMsgTime = 't';     // 8-byte virtual time reached at a watch point
constexpr char kMsgSummary = 's';  // encode_summary(): how the run ended, its warnings
constexpr char kMsgHistory = 'h';  // to_json(RunResult), only with keep_history

// After passing a stop request on, how long the child may take to end its run before it
// is killed (a firmware spinning without touching anything never reaches a watch point).
constexpr int kStopGraceMs = 5000;
// Also the unit in which the grace time is counted: 25 rounds without data make up the 5000 ms.
constexpr int kPollMs = 200;

// `bytes` may be at most 8, as a shift by 64 is undefined. 0x0102 in 4 bytes becomes 02 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        // Widened before the shift, since a byte promoted to int could not be shifted by 32 or
        // more.
        v |= std::uint64_t{in[i]} << (8 * i);
    }
    return v;
}

bool send(int fd, char type, const void* payload, std::uint32_t size) {
    return wire::send(fd, static_cast<std::uint8_t>(type),
                      std::string_view(static_cast<const char*>(payload), size));
}

void append_le(std::string& out, std::uint64_t v, int bytes) {
    std::uint8_t buffer[8];
    put_le(buffer, v, bytes);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(bytes));
}

// The length goes first, so the text may hold any byte, zeros included: "ok" becomes 02 00 00 00
// 6F 6B.
void append_text(std::string& out, const std::string& text) {
    append_le(out, text.size(), 4);
    out += text;
}

// The part of a RunResult the report needs, in a flat binary form: end, stop signal, end
// time, stack high-water mark, seed, reason, warnings.
std::string encode_summary(const RunResult& r) {
    // The fields carry no tags, so order and widths must match decode_summary exactly. With an
    // empty reason and no warnings the summary is 1+1+8+4+8+4+4 = 30 bytes.
    std::string out;
    append_le(out, static_cast<std::uint8_t>(r.end), 1);
    append_le(out, static_cast<std::uint64_t>(r.stop_signal), 1);
    append_le(out, r.end_time, 8);
    append_le(out, r.stack_high_water_bytes, 4);
    append_le(out, r.seed, 8);
    append_text(out, r.reason);
    append_le(out, r.warnings.size(), 4);
    for (const Warning& w : r.warnings) {
        append_le(out, w.time, 8);
        append_text(out, w.text);
    }
    return out;
}

// A cursor over bytes it does not own; they must outlive it. Each read checks the remaining length
// first and throws when too little is left.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::uint64_t le(int bytes) {
        need(static_cast<std::size_t>(bytes));
        const std::uint64_t v = get_le(p_, bytes);
        p_ += bytes;
        return v;
    }
    std::string text() {
        const std::size_t n = le(4);
        need(n);
        std::string t(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return t;
    }

  private:
    void need(std::size_t n) const {
        // Compares with what is left instead of computing p_ + n, which a huge length could carry
        // past the end of the buffer.
        if (static_cast<std::size_t>(end_ - p_) < n) {
            throw std::runtime_error("summary cut short");
        }
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

void decode_summary(const std::uint8_t* data, std::size_t size, RunResult& r) {
    Reader in(data, size);
    const auto end = in.le(1);
    // Relies on Failed having the highest value in End; an enumerator added after it would be
    // rejected here.
    if (end > static_cast<std::uint64_t>(RunResult::End::Failed)) {
        throw std::runtime_error("unknown end " + std::to_string(end));
    }
    r.end = static_cast<RunResult::End>(end);
    r.stop_signal = static_cast<int>(in.le(1));
    r.end_time = in.le(8);
    r.stack_high_water_bytes = static_cast<std::uint32_t>(in.le(4));
    r.seed = in.le(8);
    r.reason = in.text();
    r.warnings.resize(in.le(4));
    for (Warning& w : r.warnings) {
        w.time = in.le(8);
        w.text = in.text();
    }
}

// Set before the board is built, so a run that throws uses up the one allowed too. Fork copies the
// flag: after a run in the calling process, a forked child also refuses to run.
bool g_ran_in_this_process = false;

RunResult run_here(const BoardConfig& config, int report_fd) {
    if (g_ran_in_this_process) {
        throw std::logic_error(
            "the firmware already ran in this process; its statics are no longer as after reset");
    }
    g_ran_in_this_process = true;
    Board board(config);
    ConsoleStream stream(config.stream_console_fd, config.stream_timestamps);
    // Without keep_history no console bytes go up, and a run that crashes then returns an empty
    // console.
    const bool report_console = report_fd >= 0 && config.keep_history;
    board.on_console([&stream, report_fd, report_console](std::uint8_t byte, Nanos when) {
        stream.put(byte, when);
        if (report_console) {
            std::uint8_t msg[9];
            put_le(msg, when, 8);
            msg[8] = byte;
            send(report_fd, kMsgConsole, msg, sizeof msg);
        }
    });
    if (config.setup) {
        config.setup(board);
    }
    // Stays empty without config.watch; the seam then has no watch points, so no time messages are
    // sent and on_time is not called.
    std::function<WatchStep(Nanos)> watch;
    if (config.watch) {
        // The parent learns how far the run has come at each watch point.
        watch = [&config, report_fd](Nanos now) {
            WatchStep step = config.watch(now);
            // With a pipe, on_time is left to the parent, which calls it when the message arrives,
            // so its effects land in the caller's process and not in the child's copy.
            if (report_fd >= 0) {
                std::uint8_t msg[8];
                put_le(msg, now, 8);
                send(report_fd, kMsgTime, msg, sizeof msg);
            } else if (config.on_time) {
                config.on_time(now);
            }
            return step;
        };
    }
    const host::SeamOutcome outcome =
        host::run(board, config.until, config.skip_idle_ticks, std::move(watch));
    // Taken after the seam returns, then completed with how the run ended, which the seam's
    // outcome holds.
    RunResult result = board.snapshot();
    result.end = outcome.end;
    result.reason = outcome.reason;
    result.stop_signal = outcome.stop_signal;
    return result;
}

std::string describe_signal(int sig) {
    const char* text = ::strsignal(sig);
    return "crashed: signal " + std::to_string(sig) + " (" + (text ? text : "unknown") + ")";
}

}  // namespace

RunResult run_firmware_in_this_process(const BoardConfig& config) {
    return run_here(config, -1);
}

namespace {

// The child: dies with its parent (a parent killed outright takes its run with it), runs
// the board, and hands the result up.
[[noreturn]] void child_main(const BoardConfig& config, int report_fd, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(1);  // the parent died before the line above took effect
    }
    // Exit status: 0 when the results were sent, 1 when the parent was already gone, 2 after an
    // exception, 3 when sending a result failed. The parent accepts a full result with 0 alone.
    int status = 0;
    try {
        const RunResult result = run_here(config, report_fd);
        const std::string summary = encode_summary(result);
        bool sent = send(report_fd, kMsgSummary, summary.data(),
                         static_cast<std::uint32_t>(summary.size()));
        if (config.keep_history) {
            const std::string json = to_json(result);
            sent = sent && send(report_fd, kMsgHistory, json.data(),
                                static_cast<std::uint32_t>(json.size()));
        }
        status = sent ? 0 : 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board run failed: %s\n", e.what());
        status = 2;
    }
    ::close(report_fd);
    ::_exit(status);
}

// What the parent gathers from the child's messages.
struct Gathered {
    RunResult partial;  // console so far, last time reached
    std::optional<RunResult> summary;
    std::optional<RunResult> history;
    // The latest failure to handle a message. It does not stop the reading; it serves as the
    // reason if no full result comes together.
    std::string error;
};

// `body` points into the parent's receive buffer and is valid during this call only. Unknown types
// and console or time messages of the wrong size are ignored; an exception, also one from on_time,
// ends up in g.error.
void take_message(char type, const std::uint8_t* body, std::size_t size, Gathered& g,
                  const BoardConfig& config) {
    try {
        if (type == kMsgConsole && size == 9) {
            g.partial.console_times.push_back(get_le(body, 8));
            g.partial.console.push_back(static_cast<char>(body[8]));
            g.partial.end_time = g.partial.console_times.back();
        } else if (type == kMsgTime && size == 8) {
            // The maximum keeps a watch time from moving the end back behind a console byte
            // already received.
            g.partial.end_time = std::max(g.partial.end_time, get_le(body, 8));
            if (config.on_time) {
                config.on_time(g.partial.end_time);
            }
        } else if (type == kMsgSummary) {
            // Decoded into a local first, so a summary that throws halfway leaves g.summary unset.
            RunResult r;
            decode_summary(body, size, r);
            g.summary = std::move(r);
        } else if (type == kMsgHistory) {
            g.history =
                run_result_from_json(std::string(reinterpret_cast<const char*>(body), size));
        }
    } catch (const std::exception& e) {
        g.error = e.what();
    }
}

}  // namespace

RunResult run_firmware_on_host(const BoardConfig& config) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);  // nothing buffered may be written twice
    // Read before the fork, so the child can compare it with getppid() and notice a parent that
    // has already died.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::close(fds[0]);
        child_main(config, fds[1], parent);
    }

    ::close(fds[1]);
    Gathered g;
    std::string buffer;
    char chunk[65536];
    int forwarded = 0;  // the stop signal passed on to the child
    int waited_ms = 0;
    bool killed = false;
    for (;;) {
        // Looked at again each round; the poll's time-out bounds how long a request can go
        // unnoticed while the child is silent.
        const int wanted = config.interrupt != nullptr ? *config.interrupt : 0;
        if (wanted != 0 && forwarded == 0) {
            forwarded = wanted;
            ::kill(pid, wanted);
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kPollMs);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            // Counts rounds without data as kPollMs each, also those a signal cut short. Rounds
            // that bring data add nothing.
            if (forwarded != 0 && !killed && (waited_ms += kPollMs) >= kStopGraceMs) {
                ::kill(pid, SIGKILL);
                // The loop goes on after the kill, so messages still in the pipe are read before
                // end of file ends it.
                killed = true;
            }
            continue;
        }
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file: the child's write end is closed. This works because the parent
        // closed its own copy after the fork.
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        // A read may end inside a message. With 20 bytes buffered, a 14-byte console message (5 +
        // 9) is taken; the 6 left are fewer than the next one's 14 and wait for more data.
        while (buffer.size() - pos >= 5) {
            const auto* head = reinterpret_cast<const std::uint8_t*>(buffer.data() + pos);
            const std::size_t size = get_le(head + 1, 4);
            if (buffer.size() - pos < 5 + size) {
                break;
            }
            take_message(static_cast<char>(head[0]), head + 5, size, g, config);
            pos += 5 + size;
        }
        buffer.erase(0, pos);
    }
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A history that was asked for but is missing or unreadable also rules out the full result,
    // even with exit status 0.
    if (clean_exit && g.summary && (g.history || !config.keep_history)) {
        // Without a history, the fields not copied from the summary below keep their defaults.
        RunResult result = g.history ? std::move(*g.history) : RunResult{};
        const RunResult& s = *g.summary;
        result.end = s.end;
        result.reason = s.reason;
        result.stop_signal = s.stop_signal;
        result.end_time = s.end_time;
        result.stack_high_water_bytes = s.stack_high_water_bytes;
        result.seed = s.seed;
        result.warnings = s.warnings;
        return result;
    }
    RunResult& partial = g.partial;
    partial.seed = config.seed;
    // Tested before WIFSIGNALED, or the parent's own SIGKILL would be reported as a crash by
    // signal 9.
    if (killed) {
        partial.end = RunResult::End::Stopped;
        partial.stop_signal = forwarded;
        // sigabbrev_np gives the name without its prefix: SIGTERM reads "stopped by TERM".
        partial.reason = std::string("stopped by ") + sigabbrev_np(forwarded) +
                         "; the run did not end within " + std::to_string(kStopGraceMs / 1000) +
                         " s and was killed";
        return partial;
    }
    partial.end = RunResult::End::Failed;
    if (WIFSIGNALED(status)) {
        partial.reason = describe_signal(WTERMSIG(status));
    } else if (!g.error.empty()) {
        partial.reason = "crashed: unreadable result from the run (" + g.error + ")";
    } else {
        // Sanitizer reports (and their own handling of SIGSEGV) end the run this way; the
        // report is on stderr.
        partial.reason = "crashed: run process exited with status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                         " (see its report on stderr)";
    }
    return partial;
}

}  // namespace sim
