// The emulated core as the debug probe sees it: registers, SRAM and flash, execution and
// break points, so gdb can debug the real image on the virtual board.
//
// Virtual time moves only while the probe lets the core run or step; between commands the
// whole board stands still, as it would behind a halted core with its clocks frozen.
// Offers software and hardware break points alike (any number); no watch points, for which
// gdb falls back to stepping. Its memory map marks flash read-only, so gdb sets hardware
// break points there. The program's end (time reached, halt, crash) is reported to
// gdb as an exit whose code is the RunResult::End value (0 time reached, 1 halted,
// 2 crashed); finished() then holds how the core stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "runners/emu/core.h"
#include "sim/probe/target.h"

namespace emu {

class CoreTarget final : public sim::probe::Target {
  public:
    // Turns on the core's debugging (before its first run). `until`: the run's end.
    CoreTarget(Core& core, sim::Nanos until);
    // Leaves no break point behind and the core at full speed again.
    ~CoreTarget() override;
    CoreTarget(const CoreTarget&) = delete;
    CoreTarget& operator=(const CoreTarget&) = delete;

    std::uint32_t read_register(sim::probe::Register reg) override;
    void write_register(sim::probe::Register reg, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
    sim::probe::Stop step() override;
    sim::probe::Stop run(std::uint32_t max_instructions) override;
    sim::probe::PointResult insert_point(sim::probe::PointKind kind, std::uint32_t address,
                                         std::uint32_t length) override;
    sim::probe::PointResult remove_point(sim::probe::PointKind kind, std::uint32_t address,
                                         std::uint32_t length) override;
    std::string memory_map_xml() const override;

    // Set once the run has ended under the debugger.
    const std::optional<CoreStop>& finished() const { return finished_; }

  private:
    sim::probe::Stop go(std::uint32_t max_instructions, bool single_step);

    Core& core_;
    sim::Nanos until_;
    std::set<std::uint32_t> breakpoints_;
    std::optional<CoreStop> finished_;
};

}  // namespace emu
