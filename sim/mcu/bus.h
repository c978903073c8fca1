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
#include <vector>

namespace sim::mcu {

// One block's registers as seen from the bus; offsets are from the row's base.
class BusDevice {
  public:
    virtual ~BusDevice() = default;
    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
    // True for a register where a byte or halfword write must reach the model as it is:
    // writing back the other byte lanes would set, clear or transmit something (set/clear
    // pairs, write-1-to-clear bits, data registers, reads with side effects).
    virtual bool lane_sensitive(std::uint32_t /*offset*/) const { return false; }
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
