// The Cortex-M3 of the STM32F103xE running an ARM image: Unicorn executes the Thumb-2
// instructions; the exception model around it is ours (reset, stacking, EXC_RETURN,
// preemption, tail of pending exceptions, faults, WFI), because the NVIC lives in the
// machine's models and Unicorn has none.
//
// Needs: a Machine (peripherals, NVIC bookkeeping, clock, scheduler) and a loaded ELF
// image. Memory: 512 KiB flash at 0x0800_0000, aliased at 0x0000_0000 (BOOT0 low),
// 64 KiB SRAM at 0x2000_0000 with its bit-band alias, peripherals 0x4000_0000..0x5FFF_FFFF
// (with the bit-band alias at 0x4200_0000) and the private peripheral bus 0xE000_0000..
// 0xE00F_FFFF forwarded to the Machine.
//
// Time: one core cycle per instruction at the current HCLK (flat CPI of 1, flash wait
// states and exception entry/exit cycles not counted). Virtual time advances at basic
// block granularity; scheduler events are delivered before the block that crosses them.
// Exceptions are taken at block boundaries: when an event is due, after an instruction
// block that touched a peripheral, and on return from an exception.
//
// Does not: model the process stack (PSP; thread mode must use MSP), the MPU, BASEPRI or
// FAULTMASK, lazy stacking or debug. Fault addresses are precise, the stacked PC of a
// synchronous fault is the start of the basic block holding the faulting instruction
// (Unicorn does not restore the exact PC on memory faults).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/elf_image.h"
#include "emu/machine.h"

namespace emu {

constexpr std::uint32_t kFlashBase = 0x0800'0000;
constexpr std::uint32_t kFlashSize = 512 * 1024;
constexpr std::uint32_t kSramBase = 0x2000'0000;
constexpr std::uint32_t kSramSize = 64 * 1024;
constexpr std::uint8_t kStackPaint = 0xA5;

struct CoreStop {
    enum class Kind : std::uint8_t { TimeReached, Halted, Crashed };
    Kind kind = Kind::TimeReached;
    std::string reason;
    sim::Nanos time = 0;  // when the core stopped doing anything observable
};

struct StackReport {
    std::uint32_t top = 0;     // initial SP (vector 0)
    std::uint32_t bottom = 0;  // lowest address of the painted region
    std::uint32_t high_water_bytes = 0;
    bool reached_bottom = false;  // every painted byte was overwritten: likely overflow
};

class Core {
  public:
    Core(Machine& machine, const ElfImage& image);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Loads the image, paints the stack, fetches SP and PC from the vector table.
    void reset();
    // Runs until virtual time `until`, or until the core halts or crashes. May be called
    // again with a later time after TimeReached.
    CoreStop run_until(sim::Nanos until);

    sim::Nanos now() const;
    std::uint64_t cycles() const;                 // core cycles since reset, idle included
    std::uint64_t instructions_executed() const;  // emulated, idle loops skipped excluded
    StackReport stack() const;
    // Faults taken so far, one line each, oldest first.
    const std::vector<std::string>& faults() const;
    // "name+0xoff" for an address in the image, or the bare address.
    std::string describe(std::uint32_t address) const;

    // Observation hooks for measurements: first instruction of a block at `address`
    // (function entries are block starts), and every exception entry.
    void on_block_at(std::uint32_t address, std::function<void(std::uint64_t cycles)> fn);
    void on_exception_entry(std::function<void(int exception, std::uint64_t cycles)> fn);

    // Register and memory access for tests and the front end (Unicorn register ids).
    std::uint32_t reg(int uc_reg) const;
    std::uint32_t read32(std::uint32_t address) const;

    // Idle-loop skipping (on by default): a loop that touches no peripheral and comes back
    // to the same registers and SRAM is jumped over to just before the next event.
    void set_idle_skipping(bool on);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
