// A file written with one write(2) per call, no user-space buffer.
//
// Every append() has reached the kernel when it returns, so whatever the process does next
// (a crash, SIGKILL, an exception unwinding past the owner) the file holds every byte
// appended so far. It does not fsync: a power cut may still lose the tail.
#pragma once

#include <string>
#include <string_view>

namespace sim::trace {

class OutputFile {
  public:
    // Creates or truncates `path`; throws std::system_error naming the path on failure.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of `bytes` (retrying short writes and EINTR); throws std::system_error.
    void append(std::string_view bytes);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_;
};

}  // namespace sim::trace
