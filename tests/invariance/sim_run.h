// Runs a corpus run through the simulator program as a user would (a child process, its
// own directory), with its SPI trace and air log, and hands back everything it left.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "invariance/corpus.h"
#include "support/command.h"

namespace invariance {

struct Outcome {
    int status = -1;
    std::string console;                       // stdout
    std::map<std::string, std::string> files;  // output file name -> bytes (spi.a.jsonl, air.jsonl)
    std::vector<std::string> err;              // stderr, line by line
    // The virtual time the summary line gives ("... at 30.000000 s virtual; ..."); empty
    // when there is none.
    std::string end_time;
};

// One invocation of the program: its directory (the scenario file and the outputs) and its
// command line. Destroying it removes the directory.
class Invocation {
  public:
    // `extra` options go after the run's own.
    explicit Invocation(const Run& run, const std::vector<std::string>& extra = {});

    const std::vector<std::string>& argv() const { return argv_; }
    std::string stdout_path() const { return dir_.file("stdout"); }
    std::string stderr_path() const { return dir_.file("stderr"); }

    // Runs the program to its end.
    Outcome run() const;
    // What a run that ended with `status` left.
    Outcome collect(int status) const;

  private:
    test_support::TempDir dir_;
    std::vector<std::string> argv_;
};

// The program's --help text (read once).
const std::string& program_help();

// Where two outcomes first differ, one line each ("console line 12: ... / ..."); empty
// when they are the same byte for byte.
std::string first_difference(const std::string& what, const std::string& a, const std::string& b);

std::string read_file(const std::string& path);

}  // namespace invariance
