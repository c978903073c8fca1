// The Cortex-M3 of the STM32F103xE running an ARM image: Unicorn executes the Thumb-2
// instructions; the exception model around it is ours (reset, stacking, EXC_RETURN,
// preemption, tail of pending exceptions, faults, WFI), because Unicorn has no NVIC. What
// runs is decided by the machine's NVIC model (sim/mcu/nvic.h), the same one the host
// build uses: the core mirrors PRIMASK, BASEPRI and FAULTMASK into it (an MSR or CPS is
// applied by the model's rules before the next instruction, so a lowered mask lets a
// pending exception in at once) and keeps no exception state of its own.
//
// Needs: a Machine (peripherals, NVIC model, clock, scheduler) and a loaded ELF image.
// Memory: 512 KiB flash at 0x0800_0000, aliased at 0x0000_0000 (BOOT0 low), 64 KiB SRAM
// at 0x2000_0000 with its bit-band alias, peripherals 0x4000_0000..0x5FFF_FFFF (with the
// bit-band alias at 0x4200_0000) and the private peripheral bus 0xE000_0000..0xE00F_FFFF
// forwarded to the Machine.
//
// Time: one core cycle per instruction at the current HCLK (flat CPI of 1, flash wait
// states and exception entry/exit cycles not counted). Virtual time advances at basic
// block granularity; scheduler events are delivered before the block that crosses them.
// Exceptions are taken at block boundaries: when an event is due, after an instruction
// block that touched a peripheral or wrote a mask, and on return from an exception.
//
// Faults: UsageFaults are precise wherever the code runs (flash or SRAM): the faulting
// instruction has no effect and its address is the stacked PC. CCR.UNALIGN_TRP applies
// from the end of the block holding the CCR write (an ISB, which the architecture asks
// for before the change is sure to apply, ends the block). Bus and MemManage faults have
// precise addresses, but their stacked PC is the start of the basic block holding the
// faulting instruction (Unicorn does not restore the exact PC on memory faults).
// Does not: model the process stack (PSP; thread mode must use MSP), the MPU, lazy
// stacking or debug; a checked instruction (LDM, SDIV, MSR, ...) right after an IT
// instruction is not seen (Unicorn calls no hook for it), and later ones in an IT block
// are checked whatever their condition.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runners/emu/elf_image.h"
#include "runners/emu/machine.h"

namespace emu {

constexpr std::uint32_t kFlashBase = 0x0800'0000;
constexpr std::uint32_t kFlashSize = 512 * 1024;
constexpr std::uint32_t kSramBase = 0x2000'0000;
constexpr std::uint32_t kSramSize = 64 * 1024;
constexpr std::uint32_t kPeriphBase = 0x4000'0000;
constexpr std::uint32_t kPeriphSize = 0x2000'0000;
constexpr std::uint32_t kPpbBase = 0xE000'0000;
constexpr std::uint32_t kPpbSize = 0x0010'0000;
constexpr std::uint8_t kStackPaint = 0xA5;

struct CoreStop {
    // Paused: a debug run ended early (see Core::debug_run), the core can go on.
    enum class Kind : std::uint8_t { TimeReached, Halted, Crashed, Paused };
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
    // again with a later time after TimeReached. With `pause_at` before `until`, it also
    // returns Paused at the first block boundary at or after `pause_at` (or after a skip
    // that passed it) to let the caller look around, and may be called again with the same
    // `until`: everything the core does, its skips and the instructions it emulates
    // included, is as without the pause, which bounds no skip.
    CoreStop run_until(sim::Nanos until, std::optional<sim::Nanos> pause_at = std::nullopt);

    sim::Nanos now() const;
    std::uint64_t cycles() const;                 // core cycles since reset, idle included
    std::uint64_t instructions_executed() const;  // emulated, idle loops skipped excluded
    std::uint64_t tick_periods_skipped() const;   // SysTick periods passed at once
    // While thread mode only waits for the tick (as the tick skipping found at its last
    // entry): when the first period that may do more than count begins. Until then the
    // code touches no peripheral unless an interrupt other than the tick comes. Only with
    // wait reporting on (off by default: finding it costs a longer search at each skip).
    void set_wait_reporting(bool on);
    std::optional<sim::Nanos> waits_until() const;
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

    // Debugging (a debug probe drives the core). enable_debugging() adds a check before
    // every instruction, which costs speed, so only a debugged run pays for it. Break points
    // are instruction addresses (either flash alias). A pause, wherever it falls (inside an
    // IT block, between LDREX and STREX, in the middle of a basic block), changes nothing
    // the run does afterwards: see core_pause.cpp.
    void enable_debugging();
    // Back to full speed; break points are forgotten.
    void disable_debugging();
    void insert_breakpoint(std::uint32_t address);
    // False if there was none at `address`.
    bool remove_breakpoint(std::uint32_t address);
    // Like run_until, but also pauses (Kind::Paused) before an instruction at a break point
    // other than the first one run, after `max_instructions` instructions, or after one
    // instruction when `single_step` (an exception taken instead ends the step at the
    // handler's first instruction, as on the part). Time passes only inside this call.
    CoreStop debug_run(sim::Nanos until, std::uint32_t max_instructions, bool single_step);
    // A check mode: the core is stopped and at once resumed before every k-th instruction
    // (k = 0: off), or, with a seed other than 0, after a pseudo-random 1..k instructions
    // drawn from it, through the same pauses the debugger uses; every result stays as
    // without it. Costs a hook per instruction while on.
    void pause_every(std::uint32_t k, std::uint64_t seed = 0);
    // Pauses taken so far (pause_every's and the debugger's).
    std::uint64_t pauses() const;
    // The address the core resumes at (the PC while it does not run).
    std::uint32_t pc() const;
    void set_pc(std::uint32_t address);
    void set_reg(int uc_reg, std::uint32_t value);
    // IPSR: the active exception's number, 0 in thread mode.
    int current_exception() const;
    // SRAM and flash only (a debugger's read of a peripheral would change its state); false
    // if any byte is elsewhere. Writes reach SRAM only: flash is not written by stores.
    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) const;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);

    // Idle-loop skipping (on by default): a loop that touches no peripheral and comes back
    // to the same registers and SRAM is jumped over to just before the next event.
    void set_idle_skipping(bool on);
    // Tick skipping (on by default, needs idle skipping): while thread mode only waits for
    // the tick, SysTick periods that would repeat the last one exactly pass at once, the
    // handler's counting applied for each (see core_tick_skip.cpp).
    void set_tick_skipping(bool on);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
