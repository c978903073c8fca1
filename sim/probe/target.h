// What the debug probe needs of a core: registers, memory, execution and break/watch points.
//
// The server drives execution: while the debugger lets the core run it calls run() in
// slices and looks for a Ctrl-C in between, so a core that is not running (halted, or
// between slices) does not move, and neither does anything it clocks (virtual time
// stands still while halted).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim::probe {

// ARMv7-M core registers in the order the target description numbers them.
enum class Register : std::uint8_t {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    Sp,
    Lr,
    Pc,
    Xpsr,
    Msp,
    Psp,
    Primask,
    Basepri,
    Faultmask,
    Control,
};
inline constexpr std::size_t kRegisterCount = 23;

// gdb's Z/z packet types 0..4.
enum class PointKind : std::uint8_t { Software, Hardware, WriteWatch, ReadWatch, AccessWatch };

enum class PointResult : std::uint8_t {
    Ok,
    Unsupported,  // this kind is not offered at all (gdb falls back, e.g. to stepping)
    Failed,       // offered, but not here (no comparator left, address not mapped)
};

struct Stop {
    enum class Kind : std::uint8_t {
        Running,     // run(): the slice ended with nothing to report
        Step,        // step() completed one instruction
        Breakpoint,  // about to execute an instruction at a break point
        Watchpoint,  // a data access matched a watch point at `address`
        Fault,       // the core cannot go on (locked up, unmapped fetch)
        Exited,      // the program is over (the run reached its end); `code` says how
    };
    Kind kind = Kind::Running;
    std::uint32_t address = 0;
    PointKind watch = PointKind::AccessWatch;
    int code = 0;
};

class Target {
  public:
    virtual ~Target() = default;
    virtual std::uint32_t read_register(Register reg) = 0;
    virtual void write_register(Register reg, std::uint32_t value) = 0;
    // False if any byte of the range is not mapped; then nothing is written.
    virtual bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
    virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
    // Executes exactly one instruction (break points at the current PC do not hold it).
    virtual Stop step() = 0;
    // Executes up to `max_instructions`; a break point at the starting PC does not stop
    // it before its first instruction (the debugger steps off break points itself).
    virtual Stop run(std::uint32_t max_instructions) = 0;
    virtual PointResult insert_point(PointKind kind, std::uint32_t address,
                                     std::uint32_t length) = 0;
    virtual PointResult remove_point(PointKind kind, std::uint32_t address,
                                     std::uint32_t length) = 0;
    // The memory map gdb reads (qXfer:memory-map:read; gdb's memory-map.dtd), or empty
    // when the target offers none. With a map, gdb touches nothing outside its regions and
    // sets hardware break points in "rom" regions.
    virtual std::string memory_map_xml() const { return {}; }
};

}  // namespace sim::probe
