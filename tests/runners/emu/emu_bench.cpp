// Speed of the emulator on the real image (emulated seconds per wall-clock second for
// the default scenario) and cycle figures of the image:
//   - cycles from reset to the first instruction of printf (the start line begins), and
//     to the first instruction of LoRa_Init (the start line has been handed to USART1),
//   - cycles from the EXTI0 entry (the DIO0 edge is taken at the next block boundary) to
//     the first instruction of OnTxDone,
//   - cycles of one TimerService call (entry to return), without and with a list scan.
// Cycles are instructions at one cycle each (the emulator's time model).
//
// Usage: emu_bench [image.elf] [seconds] [console]  (with a third argument: print the
// console of the speed run and stop)
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runners/emu/emulator.h"
#include "support/link.h"

namespace {

sim::BoardConfig default_scenario(sim::Nanos until) {
    sim::BoardConfig config;
    config.until = until;
    sim::PeerConfig echo = test_support::link_peer();
    echo.name = "echo";
    echo.echo = true;
    config.peers.push_back(echo);
    return config;
}

std::optional<std::uint32_t> find(const emu::ElfImage& image, const char* name) {
    auto v = image.symbol(name);
    if (!v) {
        std::fprintf(stderr, "emu_bench: symbol %s not in the image\n", name);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string elf = argc > 1 ? argv[1] : LORAPROBE_TARGET_ELF;
    const double seconds = argc > 2 ? std::stod(argv[2]) : 60.0;
    const auto until = static_cast<sim::Nanos>(seconds * 1e9);
    try {
        // Speed, with idle skipping as the simulator runs.
        emu::EmuStats stats;
        const auto t0 = std::chrono::steady_clock::now();
        const sim::RunResult r = emu::run_image_on_emulator(default_scenario(until), elf, stats);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double emulated = static_cast<double>(r.end_time) / 1e9;
        std::printf("default scenario: %.1f s emulated in %.2f s wall: %.1fx real time\n", emulated,
                    wall, emulated / wall);
        std::printf("  %s\n  end: %s\n", emu::summary_line(stats).c_str(), r.reason.c_str());
        if (argc > 3) {
            std::fwrite(r.console.data(), 1, r.console.size(), stdout);
            return 0;
        }

        // Cycle figures, every instruction emulated (no idle skipping) over 6 s.
        std::optional<std::uint64_t> to_printf;
        std::optional<std::uint64_t> to_init;
        std::optional<std::uint64_t> last_exti0;
        std::vector<std::uint64_t> exti0_to_txdone;
        std::map<std::uint64_t, unsigned> service_cycles;  // duration -> how often
        std::uint64_t exceptions = 0;
        emu::EmuRunOptions options;
        options.idle_skipping = false;
        options.prepare = [&](emu::Core& core, const emu::ElfImage& image) {
            core.on_exception_entry([&](int exc, std::uint64_t cycles) {
                ++exceptions;
                if (exc == 16 + 6) {
                    last_exti0 = cycles;
                }
            });
            if (auto a = find(image, "printf")) {
                core.on_block_at(*a, [&](std::uint64_t c) {
                    if (!to_printf)
                        to_printf = c;
                });
            }
            if (auto a = find(image, "LoRa_Init")) {
                core.on_block_at(*a, [&](std::uint64_t c) {
                    if (!to_init)
                        to_init = c;
                });
            }
            if (auto a = find(image, "OnTxDone")) {
                core.on_block_at(*a, [&](std::uint64_t c) {
                    if (last_exti0)
                        exti0_to_txdone.push_back(c - *last_exti0);
                    last_exti0.reset();
                });
            }
            if (auto a = find(image, "TimerService")) {
                auto* corep = &core;
                auto state = std::make_shared<std::pair<std::uint64_t, std::uint64_t>>();
                auto ret_watched = std::make_shared<bool>(false);
                core.on_block_at(*a, [&, corep, state, ret_watched](std::uint64_t c) {
                    *state = {c, exceptions};
                    if (!*ret_watched) {
                        *ret_watched = true;
                        const std::uint32_t ret = corep->reg(UC_ARM_REG_LR) & ~1u;
                        corep->on_block_at(ret, [&, state](std::uint64_t c2) {
                            if (state->first != 0 && state->second == exceptions) {
                                ++service_cycles[c2 - state->first];
                            }
                            state->first = 0;
                        });
                    }
                });
            }
        };
        emu::EmuStats s2;
        emu::run_image_on_emulator(default_scenario(6 * sim::kNsPerS), elf, s2, options);
        if (to_printf) {
            std::printf("reset to the printf of \"system start.\": %llu cycles\n",
                        static_cast<unsigned long long>(*to_printf));
        }
        if (to_init) {
            std::printf("reset to LoRa_Init (after \"system start.\"): %llu cycles\n",
                        static_cast<unsigned long long>(*to_init));
        }
        for (auto c : exti0_to_txdone) {
            std::printf("EXTI0 entry (DIO0 edge) to OnTxDone: %llu cycles\n",
                        static_cast<unsigned long long>(c));
        }
        if (!service_cycles.empty()) {
            std::printf("TimerService call, cycles entry to return (count):");
            for (const auto& [c, n] : service_cycles) {
                std::printf(" %llu(%u)", static_cast<unsigned long long>(c), n);
            }
            std::printf("\n");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emu_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
