// Runs the real ARM image of the firmware on a virtual board: the Cortex-M3 core of
// core.h, wired to the board's STM32F103 models, transceiver model and air.
//
// Needs: the linked target image (ELF with symbols). Assumes: the image boots from flash
// with its vector table at 0x0800_0000, as the part does with BOOT0 low.
// Does not: fork. Every call builds a fresh board and a fresh core, so runs in one
// process are independent (the image's statics live in the emulated SRAM).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runners/emu/core.h"
#include "sim/board/board.h"
#include "sim/probe/gdb_server.h"
#include "sim/world/world.h"

namespace emu {

struct EmuStats {
    std::uint64_t cycles = 0;                 // core cycles, idle time included
    std::uint64_t instructions_executed = 0;  // actually emulated
    StackReport stack;
    std::vector<std::string> faults;
    // How the debugger's session ended, when there was one.
    std::optional<sim::probe::GdbServer::Ending> gdb_ending;
};

// Core::pause_every's schedule (a check mode: the results stay the same).
struct EmuPauses {
    std::uint32_t every = 0;  // 0: no pauses
    std::uint64_t seed = 0;
};

struct EmuRunOptions {
    // Off, or off in the board's configuration (BoardConfig::skip_idle_ticks): every
    // instruction is emulated, idle loops and tick periods included.
    bool idle_skipping = true;
    EmuPauses pauses;
    // Runs after reset, before the first instruction (measurements install watches here).
    std::function<void(Core&, const ElfImage&)> prepare;
    // When set, the core stays halted at the reset vector until a debugger attaches to this
    // server, and runs under it until it detaches (the run then goes on to its end) or kills
    // the run (it ends there, halted). Virtual time stands still while the core is halted.
    sim::probe::GdbServer* gdb = nullptr;
};

// Throws std::runtime_error when the image cannot be read or does not fit the part.
sim::RunResult run_image_on_emulator(const sim::BoardConfig& config, const std::string& elf_path);
// The same, also reporting the core's figures (stack high-water mark, cycles).
sim::RunResult run_image_on_emulator(const sim::BoardConfig& config, const std::string& elf_path,
                                     EmuStats& stats, const EmuRunOptions& options = {});

// The image on one board of a world (sim/world/world.h): several emulated boards run in
// one process, each its own core and image, interleaved by the world in virtual time.
class EmulatedBoard final : public sim::BoardRunner {
  public:
    // Throws std::runtime_error when the image cannot be read or does not fit the part.
    EmulatedBoard(sim::Board& board, const std::string& elf_path, bool idle_skipping = true,
                  const EmuPauses& pauses = {});
    ~EmulatedBoard() override;
    EmulatedBoard(const EmulatedBoard&) = delete;
    EmulatedBoard& operator=(const EmulatedBoard&) = delete;

    void run_until(sim::Nanos until) override;
    std::optional<sim::Nanos> code_waits_until() const override;
    // The board's result: `until` reached, or how and when its code stopped.
    sim::RunResult result(const sim::World& world, std::size_t index, sim::Nanos until) const;
    EmuStats stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One line for the simulator's report, e.g.
// "stack: 412 of 1024 bytes used (high-water mark), 2882 M cycles, 31 M instructions emulated".
std::string summary_line(const EmuStats& stats);

}  // namespace emu
