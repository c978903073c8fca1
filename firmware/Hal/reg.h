// Typed register and field definitions over the mmio seam.
//
// Every register is a `Reg<Tag>` and every field a `Field<Tag>` with the same tag, so a
// field can only be applied to the register it belongs to (a mismatch does not compile).
// Field values are built with `Field::value(v)` and combined with `|` into one write.
// Every helper is forced inline: a field is a constant, so its mask folds into the one
// load-and-store the access needs instead of a call with masks worked out at run time.
// Needs: mmio.h. Does not: cache, batch or reorder accesses; each helper is exactly the
// accesses it names (read-modify-write helpers are one read and one write, not atomic).
#pragma once

#include <cstdint>

#include "mmio.h"

namespace reg {

template <typename Tag>
struct Value {
    std::uint32_t mask;
    std::uint32_t bits;

    [[gnu::always_inline]] constexpr Value operator|(Value other) const {
        return {mask | other.mask, bits | other.bits};
    }
};

template <typename Tag>
struct Field {
    std::uint32_t shift;
    std::uint32_t width;

    [[gnu::always_inline]] constexpr std::uint32_t mask() const {
        return (width >= 32u ? ~0u : ((1u << width) - 1u)) << shift;
    }
    // The field holding `v` (truncated to the field width).
    [[gnu::always_inline]] constexpr Value<Tag> value(std::uint32_t v) const {
        return {mask(), (v << shift) & mask()};
    }
    // Every bit of the field set (a one-bit field: the flag itself).
    [[gnu::always_inline]] constexpr Value<Tag> all() const { return {mask(), mask()}; }
    [[gnu::always_inline]] constexpr std::uint32_t extract(std::uint32_t word) const {
        return (word & mask()) >> shift;
    }
};

template <typename Tag>
struct Reg {
    std::uint32_t address;
};

template <typename Tag>
[[gnu::always_inline]] inline std::uint32_t read(Reg<Tag> r) {
    return mmio::read32(r.address);
}

// Writes the whole register: bits outside `v` are written as 0.
template <typename Tag>
[[gnu::always_inline]] inline void write(Reg<Tag> r, Value<Tag> v) {
    mmio::write32(r.address, v.bits);
}

// Writes a raw word (data registers, bit masks built from pin numbers).
template <typename Tag>
[[gnu::always_inline]] inline void write_raw(Reg<Tag> r, std::uint32_t word) {
    mmio::write32(r.address, word);
}

// Read-modify-write: the fields in `v` take its bits, everything else is kept.
template <typename Tag>
[[gnu::always_inline]] inline void modify(Reg<Tag> r, Value<Tag> v) {
    mmio::write32(r.address, (mmio::read32(r.address) & ~v.mask) | v.bits);
}

template <typename Tag>
[[gnu::always_inline]] inline void set(Reg<Tag> r, Field<Tag> f) {
    modify(r, f.all());
}

template <typename Tag>
[[gnu::always_inline]] inline void clear(Reg<Tag> r, Field<Tag> f) {
    modify(r, f.value(0));
}

template <typename Tag>
[[gnu::always_inline]] inline std::uint32_t get(Reg<Tag> r, Field<Tag> f) {
    return f.extract(read(r));
}

template <typename Tag>
[[gnu::always_inline]] inline bool is_set(Reg<Tag> r, Field<Tag> f) {
    return (read(r) & f.mask()) != 0;
}

}  // namespace reg
