// The microcontroller's register bus: one table of {base, size, device, clock gate} rows
// over one device interface. A new peripheral is a model implementing BusDevice and a
// row in the Mcu's table; nothing else decodes addresses.
//
// Needs: devices that outlive the bus. Assumes: word-aligned 32-bit accesses reach the
// devices (the Mcu narrows and widens byte and halfword accesses around them), rows never
// overlap (checked when a row is added).
// Does not: answer addresses no row covers; the caller turns those into bus faults.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/mcu/regs.h"

namespace sim::mcu {

// What a model reports when the firmware asks for something it does not do as the
// silicon would; the model keeps running as configured.
namespace mcu_rule {
// Not a reference-manual rule: the firmware used a feature this model does not simulate.
constexpr std::string_view kNotModelled = "feature not modelled";
// (reference manual: reserved bits must be kept at their reset value)
constexpr std::string_view kReservedBits = "reserved bits written";
// (reference manual: the block's register map ends below this offset)
constexpr std::string_view kReservedAddress = "write to a reserved address";
}  // namespace mcu_rule

// A register field the model stores but does not act on (QEMU's LOG_UNIMP): a write
// that turns it on is reported, naming the register and bit.
struct Unmodelled {
    std::uint32_t offset;
    Field field;
    const char* name;  // "CR2.TXDMAEN": the register and bit as the reference manual names them
    const char* what;  // what the silicon would do with it
};

// One block's registers as seen from the bus; offsets are from the row's base.
class BusDevice {
  public:
    // (rule, detail naming the register and bit); the bus's owner adds the block's name.
    using Warn = std::function<void(std::string_view rule, const std::string& detail)>;

    virtual ~BusDevice() = default;
    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
    // True for a register where a byte or halfword write must reach the model as it is:
    // writing back the other byte lanes would set, clear or transmit something (set/clear
    // pairs, write-1-to-clear bits, data registers, reads with side effects).
    virtual bool lane_sensitive(std::uint32_t /*offset*/) const { return false; }
    // Where the model reports writes it does not act on as the silicon would. Unset:
    // nothing is reported.
    void on_warning(Warn warn) { warn_ = std::move(warn); }

  protected:
    void warn(std::string_view rule, const std::string& detail) const {
        if (warn_) {
            warn_(rule, detail);
        }
    }
    // Reports each row of `table` at `offset` whose field the write turns on.
    void report_unmodelled(std::span<const Unmodelled> table, std::uint32_t offset,
                           std::uint32_t before, std::uint32_t after) const;
    // Reports a write to register `name` that sets bits outside `defined`.
    void report_reserved_bits(const char* name, std::uint32_t value, std::uint32_t defined) const;
    // Reports a write to an offset where the block has no register.
    void report_reserved_address(std::uint32_t offset, std::uint32_t value) const;

  private:
    Warn warn_;
};

// Which enable bit of the RCC feeds a block's bus clock (none: always clocked).
struct ClockGate {
    enum class Enable : std::uint8_t { None, Ahb, Apb1, Apb2 };
    Enable reg = Enable::None;
    unsigned bit = 0;

    static constexpr ClockGate always() { return {}; }
    static constexpr ClockGate ahb(unsigned b) { return {Enable::Ahb, b}; }
    static constexpr ClockGate apb1(unsigned b) { return {Enable::Apb1, b}; }
    static constexpr ClockGate apb2(unsigned b) { return {Enable::Apb2, b}; }
};

struct BusRow {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    BusDevice* device = nullptr;
    ClockGate gate;
    const char* name = "";
};

class Bus {
  public:
    // Adds a row; throws std::logic_error when it overlaps one already there (a wiring
    // mistake in the table, not a run-time condition).
    void map(const BusRow& row);
    // The row covering `address`, or nullptr.
    const BusRow* find(std::uint32_t address) const;
    const std::vector<BusRow>& rows() const { return rows_; }

  private:
    std::vector<BusRow> rows_;  // sorted by base
};

}  // namespace sim::mcu
