/*
 * Refuses outputs that would collide, then gives each remaining one a place to write and moves the
 * results into place at the end. The constructor works in two passes: the first identifies each
 * requested path and compares it with stdout, the inputs and the earlier outputs, the second fills
 * outputs_ and creates the temporary files. Writers then ask write_path() for their file by option
 * name, and commit() renames what was staged. The committed_ flag decides whether the destructor
 * deletes the temporary files or leaves them alone.
 */
#include "tools/loraprobe-sim/staged_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "tools/loraprobe-sim/cli_options.h"

namespace sim::cli {

namespace {

namespace fs = std::filesystem;

struct Identity {
    std::string resolved;
    std::optional<std::pair<dev_t, ino_t>> file;  // when it exists
    bool null_device = false;
};

Identity identify(const std::string& path) {
    Identity id;
    std::error_code ec;
    // weakly_canonical() resolves the part of the path that exists and normalises the rest, so an
    // output not created yet can still be compared. On an error the path is compared as given.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    id.resolved = ec ? path : resolved.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.file = std::pair{st.st_dev, st.st_ino};
        struct stat null_st {};
        // Compared by device and inode, so a link that leads to /dev/null counts as well.
        id.null_device = S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_st) == 0 &&
                         null_st.st_dev == st.st_dev && null_st.st_ino == st.st_ino;
    }
    return id;
}

// Standard output by what it is open on (the console goes there): a path that names
// the same file, /dev/stdout included, would overwrite or interleave it.
std::optional<std::pair<dev_t, ino_t>> stdout_file() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) {
        return std::nullopt;
    }
    return std::pair{st.st_dev, st.st_ino};
}

bool same_file(const Identity& a, const Identity& b) {
    // Either test is enough: equal paths catch two outputs that do not exist yet, equal inodes
    // catch hard links, whose paths differ.
    return a.resolved == b.resolved || (a.file && b.file && *a.file == *b.file);
}

std::string quoted(const NamedPath& p) {
    return p.option + " \"" + p.path + "\"";
}

mode_t new_file_mode() {
    // umask() can only be read by setting it, so the old value is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A umask of 022 gives 0644.
    return 0666 & ~mask;
}

}  // namespace

StagedOutputs::StagedOutputs(const std::vector<NamedPath>& outputs,
                             const std::vector<NamedPath>& inputs) {
    std::vector<std::pair<const NamedPath*, Identity>> seen;
    for (const NamedPath& input : inputs) {
        if (!input.path.empty()) {
            seen.emplace_back(&input, identify(input.path));
        }
    }
    // Entries of `seen` below this index are inputs, the rest outputs; the messages and the second
    // pass rely on that order.
    const std::size_t input_count = seen.size();
    const auto console = stdout_file();
    for (const NamedPath& output : outputs) {
        if (output.path.empty()) {
            continue;
        }
        Identity id = identify(output.path);
        if (console && id.file == console && !id.null_device) {
            throw UsageError(quoted(output) +
                             " is the same file as stdout, which carries the console; give "
                             "each output a file of its own");
        }
        // The /dev/null exception covers pairs of outputs only: an output there is still refused
        // when an input names it too.
        for (std::size_t i = 0; i < seen.size(); i++) {
            const auto& [other, other_id] = seen[i];
            // Several outputs may all go to /dev/null; nothing there can be lost.
            if (!same_file(id, other_id) || (i >= input_count && id.null_device)) {
                continue;
            }
            if (i < input_count) {
                throw UsageError(quoted(output) + " is the same file as the input " +
                                 quoted(*other) + "; refusing to overwrite an input");
            }
            throw UsageError(quoted(output) + " and " + quoted(*other) +
                             " are the same file; give each output a file of its own");
        }
        seen.emplace_back(&output, std::move(id));
    }

    // Starts only after every output has passed the checks, so a UsageError leaves no temporary
    // file behind.
    for (std::size_t i = input_count; i < seen.size(); i++) {
        const NamedPath& request = *seen[i].first;
        const Identity& id = seen[i].second;
        // The target is the resolved path because rename() onto a symbolic link would replace the
        // link itself.
        Output out{request.option, id.resolved, id.resolved, false};
        struct stat st {};
        const bool exists = ::stat(request.path.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            // access() tests the permission without opening the target; opening a FIFO could block
            // until it has a reader.
            if (::access(request.path.c_str(), W_OK) != 0) {
                throw std::runtime_error(request.option + ": cannot write \"" + request.path +
                                         "\": " + std::strerror(errno));
            }
            out.write_path = request.path;
            outputs_.push_back(std::move(out));
            continue;
        }
        std::string partial = id.resolved + ".partial-XXXXXX";
        // Replaces the X's in `partial` with the name it chose, and creates the file with mode
        // 0600, hence the fchmod() below.
        const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(request.option + ": cannot create a file beside \"" +
                                     request.path + "\": " + std::strerror(errno));
        }
        ::fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode());
        ::close(fd);
        out.write_path = partial;
        out.staged = true;
        outputs_.push_back(std::move(out));
    }
}

StagedOutputs::~StagedOutputs() {
    if (committed_) {
        return;
    }
    for (const Output& out : outputs_) {
        if (out.staged) {
            ::unlink(out.write_path.c_str());
        }
    }
}

std::string StagedOutputs::write_path(std::string_view option) const {
    for (const Output& out : outputs_) {
        if (out.option == option) {
            return out.write_path;
        }
    }
    // run_world() takes an empty path as "not requested" and skips the row.
    return {};
}

std::vector<std::string> StagedOutputs::commit() {
    std::vector<std::string> failures;
    if (committed_) {
        return failures;
    }
    // Set before the renames, so the destructor keeps a file whose rename failed, and a second
    // call does nothing.
    committed_ = true;
    for (const Output& out : outputs_) {
        if (out.staged && std::rename(out.write_path.c_str(), out.target.c_str()) != 0) {
            failures.push_back(out.option + ": cannot move \"" + out.write_path + "\" to \"" +
                               out.target + "\": " + std::strerror(errno) +
                               " (the output is left in the first)");
        }
    }
    return failures;
}

}  // namespace sim::cli
