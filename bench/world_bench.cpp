// Several boards of this firmware on one air for a stretch of virtual time: wall time, CPU
// time and peak memory, whole and per board. Not a test: run it by hand, from the release
// build (build/host-release/bench/world_bench).
//
//   world_bench BOARDS SECONDS host|emu [IMAGE]
//
// Boards power up 100 ms apart (their sends spread over the air and collide now and then);
// host boards run one process each, emulated boards in this process. Prints one line:
// "boards=N virtual_s=S wall_s=W cpu_s=C peak_rss_mib=M (self M1, largest board process M2)
// per_board_mib=P".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runners/emu/emulator.h"
#include "runners/host/host_world.h"
#include "sim/world/world.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s BOARDS SECONDS host|emu [IMAGE]\n", argv[0]);
        return 2;
    }
    const std::size_t boards = std::strtoul(argv[1], nullptr, 10);
    const sim::Nanos until = std::strtoull(argv[2], nullptr, 10) * sim::kNsPerS;
    const bool host = std::string(argv[3]) == "host";
    const std::string image = argc > 4 ? argv[4] : LORAPROBE_TARGET_ELF;
    if (boards == 0 || until == 0 || (!host && std::string(argv[3]) != "emu")) {
        std::fprintf(stderr, "usage: %s BOARDS SECONDS host|emu [IMAGE]\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    sim::World world(1, {});
    std::vector<std::unique_ptr<emu::EmulatedBoard>> emulated;
    std::vector<std::unique_ptr<sim::HostBoard>> hosted;
    std::vector<sim::BoardRunner*> runners;
    for (std::size_t i = 0; i < boards; ++i) {
        sim::WorldBoardConfig c;
        // (concatenating std::strings here trips a false -Wrestrict in GCC 12)
        char name[24];
        std::snprintf(name, sizeof name, "b%zu", i);
        c.name = name;
        c.power_on = i * 100 * sim::kNsPerMs;
        c.config.seed = i + 1;
        c.config.until = until;
        if (host) {
            hosted.push_back(std::make_unique<sim::HostBoard>(world, c));
            runners.push_back(hosted.back()->runner());
        } else {
            emulated.push_back(std::make_unique<emu::EmulatedBoard>(world.add_board(c), image));
            runners.push_back(emulated.back().get());
        }
    }
    world.run(until, runners);
    std::size_t console_bytes = 0;
    for (auto& h : hosted) {
        console_bytes += h->finish(world, until).console.size();
    }
    for (std::size_t i = 0; i < emulated.size(); ++i) {
        console_bytes += emulated[i]->result(world, i, until).console.size();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double cpu = seconds(self.ru_utime) + seconds(self.ru_stime) +
                       seconds(children.ru_utime) + seconds(children.ru_stime);
    const double self_mib = double(self.ru_maxrss) / 1024.0;
    const double child_mib = double(children.ru_maxrss) / 1024.0;
    // Host boards: each process holds one board (its peak is per board); emulated boards
    // share this process.
    const double per_board = host ? child_mib : self_mib / double(boards);
    std::printf(
        "boards=%zu kind=%s virtual_s=%.0f wall_s=%.2f cpu_s=%.2f peak_rss_mib=%.1f (self %.1f, "
        "largest board process %.1f) per_board_mib=%.1f air_packets=%zu console_bytes=%zu\n",
        boards, host ? "host" : "emu", double(until) / double(sim::kNsPerS), wall, cpu,
        host ? self_mib + child_mib * double(boards) : self_mib, self_mib, child_mib, per_board,
        world.air().log().size(), console_bytes);
    return 0;
}
