// idle_bench: how much virtual time the host build of the firmware covers per wall-clock
// second on the default board (no peer). Each case is one run in a fresh child process,
// timed from fork to result. The firmware takes one SysTick exception per millisecond,
// so "cpu_ns/tick" is the CPU time the run took per millisecond of virtual time (the wall
// time also counts whatever else the machine is doing).
//
// Usage: idle_bench [DURATION_S ...]   (default: 60 and 65560, the whole continuous wave
//                                       of 65535 s and the reception that follows)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runners/host/host_runner.h"

namespace {

// CPU time (user + system) of the waited-for child processes so far: unlike the wall
// time it does not depend on what else the machine is doing.
double children_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

const char* end_name(sim::RunResult::End e) {
    return sim::to_string(e);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> durations;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const double s = std::strtod(argv[i], &end);
        if (end == argv[i] || *end != '\0' || s <= 0) {
            std::fprintf(stderr, "idle_bench: not a duration in seconds: %s\n", argv[i]);
            return 2;
        }
        durations.push_back(s);
    }
    if (durations.empty()) {
        durations = {60, 65560};
    }
    std::printf("%10s %9s %9s %13s %12s  %s\n", "virtual_s", "wall_s", "cpu_s", "virtual/wall",
                "cpu_ns/tick", "end, last console line");
    int status = 0;
    for (const double s : durations) {
        sim::BoardConfig config;
        config.until = static_cast<sim::Nanos>(s * 1e9);
        const double cpu0 = children_cpu_s();
        const auto t0 = std::chrono::steady_clock::now();
        const sim::RunResult r = sim::run_firmware_on_host(config);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = children_cpu_s() - cpu0;
        std::string last = r.console;
        while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) {
            last.pop_back();
        }
        if (const auto nl = last.find_last_of('\n'); nl != std::string::npos) {
            last = last.substr(nl + 1);
        }
        std::printf("%10.0f %9.3f %9.3f %13.0f %12.1f  %s, \"%s\"\n", s, wall, cpu, s / wall,
                    cpu * 1e9 / (s * 1e3), end_name(r.end), last.c_str());
        if (r.end != sim::RunResult::End::TimeReached) {
            std::fprintf(stderr, "idle_bench: run of %.0f s ended early: %s\n", s,
                         r.reason.c_str());
            status = 1;
        }
    }
    return status;
}
