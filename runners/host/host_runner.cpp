#include "runners/host/host_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runners/host/host_seam.h"
#include "sim/board/console_stream.h"

namespace sim {

namespace {

// Messages from the child: one type byte, a 4-byte little-endian length, the payload.
constexpr char kMsgConsole = 'c';  // 8-byte time (ns, little-endian) + the byte
constexpr char kMsgResult = 'r';   // to_json(RunResult)

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= std::uint64_t{in[i]} << (8 * i);
    }
    return v;
}

bool send(int fd, char type, const void* payload, std::uint32_t size) {
    std::uint8_t header[5];
    header[0] = static_cast<std::uint8_t>(type);
    put_le(header + 1, size, 4);
    return write_all(fd, header, sizeof header) && write_all(fd, payload, size);
}

bool g_ran_in_this_process = false;

RunResult run_here(const BoardConfig& config, int report_fd) {
    if (g_ran_in_this_process) {
        throw std::logic_error(
            "the firmware already ran in this process; its statics are no longer as after reset");
    }
    g_ran_in_this_process = true;
    Board board(config);
    ConsoleStream stream(config.stream_console_fd, config.stream_timestamps);
    board.on_console([&stream, report_fd](std::uint8_t byte, Nanos when) {
        stream.put(byte, when);
        if (report_fd >= 0) {
            std::uint8_t msg[9];
            put_le(msg, when, 8);
            msg[8] = byte;
            send(report_fd, kMsgConsole, msg, sizeof msg);
        }
    });
    if (config.setup) {
        config.setup(board);
    }
    const host::SeamOutcome outcome = host::run(board, config.until, config.skip_idle_ticks);
    RunResult result = board.snapshot();
    result.end = outcome.end;
    result.reason = outcome.reason;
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

RunResult run_firmware_on_host(const BoardConfig& config) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::close(fds[0]);
        int status = 0;
        try {
            const RunResult result = run_here(config, fds[1]);
            const std::string json = to_json(result);
            if (!send(fds[1], kMsgResult, json.data(), static_cast<std::uint32_t>(json.size()))) {
                status = 3;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "board run failed: %s\n", e.what());
            status = 2;
        }
        ::close(fds[1]);
        ::_exit(status);
    }

    ::close(fds[1]);
    RunResult partial;
    std::string buffer;
    std::optional<RunResult> final_result;
    std::string parse_error;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        while (buffer.size() - pos >= 5) {
            const auto* head = reinterpret_cast<const std::uint8_t*>(buffer.data() + pos);
            const std::size_t size = get_le(head + 1, 4);
            if (buffer.size() - pos < 5 + size) {
                break;
            }
            const auto* body = head + 5;
            if (head[0] == kMsgConsole && size == 9) {
                partial.console_times.push_back(get_le(body, 8));
                partial.console.push_back(static_cast<char>(body[8]));
            } else if (head[0] == kMsgResult) {
                try {
                    final_result = run_result_from_json(
                        std::string(reinterpret_cast<const char*>(body), size));
                } catch (const std::exception& e) {
                    parse_error = e.what();
                }
            }
            pos += 5 + size;
        }
        buffer.erase(0, pos);
    }
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (final_result && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return *final_result;
    }
    partial.end = RunResult::End::Crashed;
    partial.end_time = partial.console_times.empty() ? 0 : partial.console_times.back();
    if (WIFSIGNALED(status)) {
        partial.reason = describe_signal(WTERMSIG(status));
    } else if (!parse_error.empty()) {
        partial.reason = "crashed: unreadable result from the run (" + parse_error + ")";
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
