#include "sim/mcu/bus.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim::mcu {

namespace {
std::uint64_t end_of(const BusRow& r) {
    return std::uint64_t{r.base} + r.size;
}
}  // namespace

void Bus::map(const BusRow& row) {
    if (row.size == 0 || row.device == nullptr || end_of(row) > (std::uint64_t{1} << 32)) {
        throw std::logic_error(std::string("bus: malformed row ") + row.name);
    }
    const auto at = std::upper_bound(rows_.begin(), rows_.end(), row.base,
                                     [](std::uint32_t a, const BusRow& r) { return a < r.base; });
    const bool overlaps_next = at != rows_.end() && end_of(row) > at->base;
    const bool overlaps_prev = at != rows_.begin() && end_of(*(at - 1)) > row.base;
    if (overlaps_next || overlaps_prev) {
        throw std::logic_error(std::string("bus: row ") + row.name + " overlaps " +
                               (overlaps_next ? at->name : (at - 1)->name));
    }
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
    return address - r.base < r.size ? &r : nullptr;
}

}  // namespace sim::mcu
