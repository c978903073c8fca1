// The program's output files, kept from destroying anything the user owns.
//
// Checks first, before anything is opened for writing: an output that is the same file as
// another output or as an input (same path after resolving links and "..", or the same
// device and inode) is refused with a UsageError naming both options.
//
// Then one scheme for every output: the run streams into a new file beside the target,
// "<target>.partial-XXXXXX" (same directory, so the final step is a rename), created here
// with the mode the target has (or 0666 less the umask). commit() renames each one over
// its target, whatever ended the run; until then an existing target keeps its old
// contents, and a process killed outright (SIGKILL) leaves the old file as it was and the
// .partial file beside it. A target that is not a regular file (a terminal, a pipe,
// /dev/null, /dev/full) is written directly: there is nothing to keep and nothing to
// rename. A symbolic link is followed: its target is replaced, the link stays.
//
// Assumes: targets in a directory the user may create files in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim::cli {

struct NamedPath {
    std::string option;  // "--spi-trace", "--image", ...
    std::string path;    // as the user gave it; empty: not requested
};

class StagedOutputs {
  public:
    // Throws UsageError for an aliased path, std::runtime_error (one line naming the option
    // and the path) when a file cannot be created.
    StagedOutputs(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs);
    // Removes the .partial files of a run that never committed (a failed start).
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    // Where the writer of `option` writes (the .partial file or the target itself); empty
    // when the option was not given.
    std::string write_path(std::string_view option) const;
    // Moves every .partial file over its target. Returns one line per failure (the
    // .partial file is then left where it is, and the line names it).
    std::vector<std::string> commit();

  private:
    struct Output {
        std::string option;
        std::string target;  // resolved
        std::string write_path;
        bool staged = false;  // write_path is a .partial file to rename
    };
    std::vector<Output> outputs_;
    bool committed_ = false;
};

}  // namespace sim::cli
