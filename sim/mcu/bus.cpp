/*
 * Keeps the address map as a list of rows sorted by base and looks addresses up in it by binary
 * search; it also words the reports devices make about writes they do not fully honour. The checks
 * made when a row is added are what allow a lookup to examine a single row. Reports go through
 * warn(), which drops them while no handler is set.
 */
#include "sim/mcu/bus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim::mcu {

void BusDevice::report_unmodelled(std::span<const Unmodelled> table, std::uint32_t offset,
                                  std::uint32_t before, std::uint32_t after) const {
    for (const Unmodelled& row : table) {
        // Only a change from zero to nonzero is reported, so rewriting a field that is already on
        // stays silent. The loop goes on after a match because one write can turn on several
        // fields.
        if (row.offset == offset && row.field.get(after) != 0 && row.field.get(before) == 0) {
            warn(mcu_rule::kNotModelled, std::string(row.name) + " (" + row.what + ")");
        }
    }
}

void BusDevice::report_reserved_bits(const char* name, std::uint32_t value,
                                     std::uint32_t defined) const {
    if ((value & ~defined) != 0) {
        char bits[16];
        std::snprintf(bits, sizeof bits, "0x%08X", static_cast<unsigned>(value & ~defined));
        warn(mcu_rule::kReservedBits, std::string(name) + " " + bits);
    }
}

void BusDevice::report_reserved_address(std::uint32_t offset, std::uint32_t value) const {
    char text[40];
    std::snprintf(text, sizeof text, "offset 0x%03X = 0x%08X", static_cast<unsigned>(offset),
                  static_cast<unsigned>(value));
    warn(mcu_rule::kReservedAddress, text);
}

namespace {
std::uint64_t end_of(const BusRow& r) {
    // Widened to 64 bits because a row ending at the top of the address space ends at 2^32, which
    // would wrap to 0 in 32 bits.
    return std::uint64_t{r.base} + r.size;
}
}  // namespace

void Bus::map(const BusRow& row) {
    if (row.size == 0 || row.device == nullptr || end_of(row) > (std::uint64_t{1} << 32)) {
        throw std::logic_error(std::string("bus: malformed row ") + row.name);
    }
    // Finds the first row with a higher base. Existing rows are disjoint, so only the two
    // neighbours can overlap; a row with an equal base is the previous one.
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), row.base,
                                     [](std::uint32_t a, const BusRow& r) { return a < r.base; });
    const bool overlaps_next = at != rows_.end() && end_of(row) > at->base;
    const bool overlaps_prev = at != rows_.begin() && end_of(*(at - 1)) > row.base;
    if (overlaps_next || overlaps_prev) {
        throw std::logic_error(std::string("bus: row ") + row.name + " overlaps " +
                               (overlaps_next ? at->name : (at - 1)->name));
    }
    // Inserting here keeps the order find() depends on, but may move the rows, so pointers it
    // returned earlier must not be used afterwards.
    rows_.insert(at, row);
}

const BusRow* Bus::find(std::uint32_t address) const {
    // The last row starting at or below the address, if the address is inside it.
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), address,
                                     [](std::uint32_t a, const BusRow& r) { return a < r.base; });
    if (at == rows_.begin()) {
        return nullptr;
    }
    const BusRow& r = *(at - 1);
    // The base is not above the address, so the subtraction cannot wrap. With base 0x40010000 and
    // size 0x400, 0x400103FF is inside and 0x40010400 is not.
    return address - r.base < r.size ? &r : nullptr;
}

}  // namespace sim::mcu
