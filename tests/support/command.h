// Runs an outside tool (sigrok-cli, tshark, gdb-multiarch) the way a user would, without a
// shell in between, and hands back its exit status and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
    int exit_status = -1;  // -1: did not start or did not exit normally
    std::string out;       // standard output
    std::string err;       // standard error
};

// True if `program` is found on PATH.
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

namespace detail {
inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return text;
}
// argv as exec wants it; points into `argv`, which must outlive the result.
inline std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}
// Waits for `pid` (if still unreaped) and keeps its exit status in `exit_status` (-1 if it
// did not exit normally); `pid` is -1 afterwards. Returns the exit status.
inline int reap(pid_t& pid, int& exit_status) {
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid = -1;
    }
    return exit_status;
}

}  // namespace detail

// Runs argv[0] (searched on PATH) with stdin from /dev/null. Standard error goes to a
// temporary file so that neither pipe can fill up while the other is being read.
inline CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) {
        return result;
    }
    char err_path[] = "/tmp/loraprobe-cmd-XXXXXX";
    const int err_fd = ::mkstemp(err_path);
    std::vector<char*> args = detail::c_args(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (spawned == 0) {
        result.out = detail::drain(out_pipe[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out_pipe[0]);
    ::lseek(err_fd, 0, SEEK_SET);
    result.err = detail::drain(err_fd);
    ::close(err_fd);
    ::unlink(err_path);
    return result;
}

// A tool running beside the test with its standard input and output on pipes, for
// interactive tools (picocom). The destructor closes its input and reaps it.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args = detail::c_args(argv);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        close_stdin();
        wait();
        if (stdout_ >= 0) {
            ::close(stdout_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void write_stdin(const std::string& bytes) {
        [[maybe_unused]] const auto n = ::write(stdin_, bytes.data(), bytes.size());
    }
    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }
    // Reads its output until it contains `text`, it ends, or `limit_ms` pass (a safety
    // net against a hung tool, not a timing check); returns everything read so far.
    std::string read_until(const std::string& text, int limit_ms) {
        while (output_.find(text) == std::string::npos) {
            pollfd pfd{stdout_, POLLIN, 0};
            if (::poll(&pfd, 1, limit_ms) <= 0) {
                break;
            }
            char buffer[512];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_;
    }
    void signal(int sig) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
        }
    }
    // Exit status once it has ended; -1 if it did not exit normally.
    int wait() { return detail::reap(pid_, exit_status_); }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int exit_status_ = -1;
    std::string output_;
};

// A program running beside the test with stdin from /dev/null and its standard output and
// error written to files, which the test may read while it runs (a port it announces) and
// compare afterwards byte for byte. The destructor kills what is still running and reaps it.
class Background {
  public:
    Background(const std::vector<std::string>& argv, const std::string& out_path,
               const std::string& err_path) {
        std::vector<char*> args = detail::c_args(argv);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    // Exit status once it has ended; -1 if it did not exit normally.
    int wait() { return detail::reap(pid_, exit_status_); }

  private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

// A fresh directory for one test's files, removed with everything in it afterwards.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "loraprobe-XXXXXX");
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace test_support
