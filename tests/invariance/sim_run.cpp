/*
 * Turns a corpus run into a command line for the simulator, runs it as a child process and reads
 * back what it left. The constructor writes the scenario and fixes the argument list, run() waits
 * for the child, and collect() gathers the outputs from the invocation's own directory. A caller
 * may also start argv() itself, but must let the program end before calling collect().
 * first_difference() then puts two such texts side by side.
 */
#include "invariance/sim_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace invariance {

namespace {

const char* image_path(Firmware firmware) {
    switch (firmware) {
        case Firmware::Host:
            break;
        case Firmware::Image:
            return LORAPROBE_TARGET_ELF;
        case Firmware::FskImage:
            return LORAPROBE_FSK_ELF;
    }
    return "";
}

// getline drops the newline, so "a" and "a\n" give the same single line; first_difference() has to
// allow for that.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Invocation::Invocation(const Run& run, const std::vector<std::string>& extra) {
    argv_ = {LORAPROBE_SIM_PATH};
    if (!run.scenario.is_null()) {
        const std::string path = dir_.file("scenario.json");
        // The temporary stream closes at the end of this statement, so the scenario is complete on
        // disk before any child opens it.
        std::ofstream(path) << run.scenario.dump(2) << "\n";
        argv_.insert(argv_.end(), {"--scenario", path});
    }
    for (const std::string& peer : run.peers) {
        argv_.insert(argv_.end(), {"--peer", peer});
    }
    for (const std::string& board : run.boards) {
        argv_.insert(argv_.end(), {"--board", board});
    }
    if (run.firmware != Firmware::Host) {
        argv_.insert(argv_.end(), {"--image", image_path(run.firmware)});
    }
    argv_.insert(argv_.end(), run.options.begin(), run.options.end());
    argv_.insert(argv_.end(),
                 {"--spi-trace", dir_.file("spi.jsonl"), "--air-log", dir_.file("air.jsonl")});
    argv_.insert(argv_.end(), extra.begin(), extra.end());
}

Outcome Invocation::run() const {
    test_support::Background program(argv_, stdout_path(), stderr_path());
    return collect(program.wait());
}

Outcome Invocation::collect(int status) const {
    Outcome outcome;
    outcome.status = status;
    outcome.console = read_file(stdout_path());
    outcome.err = lines_of(read_file(stderr_path()));
    const std::filesystem::path dir = std::filesystem::path(stdout_path()).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Matching the extension picks up per-board names such as spi.a.jsonl and leaves out
        // scenario.json, stdout and stderr.
        if (name.ends_with(".jsonl")) {
            outcome.files[name] = read_file(entry.path().string());
        }
    }
    // "loraprobe-sim: [name] time reached at 30.000000 s virtual; ..." (a world names the
    // board); the last such line counts.
    for (const std::string& line : outcome.err) {
        const std::size_t at = line.find(" s virtual;");
        // Searching backwards from the marker finds the nearest " at ": "reached at 30.000000 s
        // virtual;" yields "30.000000". Without the marker the search runs from the line's end,
        // and the check on `at` below rejects the result.
        const std::size_t from = line.rfind(" at ", at);
        if (line.starts_with("loraprobe-sim: ") && at != std::string::npos &&
            from != std::string::npos) {
            outcome.end_time = line.substr(from + 4, at - from - 4);
        }
    }
    return outcome;
}

const std::string& program_help() {
    static const std::string help = test_support::run_command({LORAPROBE_SIM_PATH, "--help"}).out;
    return help;
}

std::string first_difference(const std::string& what, const std::string& a, const std::string& b) {
    if (a == b) {
        return "";
    }
    const std::vector<std::string> la = lines_of(a);
    const std::vector<std::string> lb = lines_of(b);
    std::size_t i = 0;
    while (i < la.size() && i < lb.size() && la[i] == lb[i]) {
        ++i;
    }
    const auto line = [](const std::vector<std::string>& lines, std::size_t n) {
        return n < lines.size() ? "\"" + lines[n] + "\"" : std::string("(end)");
    };
    // The texts differ but all their lines match, as when one lacks the final newline.
    if (i == la.size() && i == lb.size()) {
        return what + ": the same lines, different bytes (line ends?)";
    }
    return what + " line " + std::to_string(i + 1) + ": " + line(la, i) + " became " + line(lb, i);
}

}  // namespace invariance
