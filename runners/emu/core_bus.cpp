// Memory and the bus as the core sees them: peripheral and private-bus accesses go to the
// Machine after time is brought up to date, and ask the run loop to look for a takeable
// exception; bit-band aliases become read-modify-writes of the word; unmapped and
// read-only accesses become bus faults. Debugger access reaches SRAM and flash only.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runners/emu/core_impl.h"

namespace emu {

bool Core::Impl::mem_read32(std::uint32_t addr, std::uint32_t& v) const {
    return uc_mem_read(uc, addr, &v, 4) == UC_ERR_OK;
}

bool Core::Impl::mem_write32(std::uint32_t addr, std::uint32_t v) {
    if (addr < kSramBase || addr + 4 > kSramBase + kSramSize) {
        return false;  // exception frames live in SRAM; anything else is a stacking error
    }
    std::memcpy(sram.data() + (addr - kSramBase), &v, 4);
    return true;
}

// Peripheral accesses: bring time up to date first, so a busy-wait loop sees the
// peripheral progress; then ask for a check at the next block boundary, since the
// access may have pended, enabled or unmasked an exception, or scheduled an event.
std::uint32_t Core::Impl::bus_read(std::uint32_t addr, unsigned size) {
    std::uint32_t v = 0;
    if (tick_replay(addr, size, false, v)) {
        return v;
    }
    sync_time();
    v = m.read(addr, size);
    after_access(addr, "read of");
    tick_record(addr, size, false, v);
    return v;
}

void Core::Impl::bus_write(std::uint32_t addr, std::uint32_t v, unsigned size) {
    if (tick_replay(addr, size, true, v)) {
        return;
    }
    sync_time();
    m.write(addr, v, size);
    after_access(addr, "write to");
    tick_record(addr, size, true, v);
    if ((addr & ~3u) == Nvic::CCR) {
        refresh_ccr();
        // The alignment trap's hooks change between blocks: an ISB, which the architecture
        // asks for before a change of CCR is sure to apply, ends Unicorn's block.
        check_requested = true;
    }
}

void Core::Impl::after_access(std::uint32_t addr, const char* what) {
    ++mmio_seq;
    masked_wfi.reset();
    if (m.take_bus_error()) {
        // Reported as a precise bus fault at the next block boundary.
        if (cause != Cause::Fault) {
            set_fault(FaultKind::Bus,
                      std::string(what) + " unanswered peripheral address " + hex(addr),
                      kPreciseBusError, addr);
        }
    }
    if (m.take_reset_request()) {
        // The part resets; the run ends here the way the host build ends it.
        stop = CoreStop{CoreStop::Kind::Halted,
                        "halted: system reset requested (AIRCR SYSRESETREQ)", now()};
        cause = Cause::Stop;
        uc_emu_stop(uc);
        return;
    }
    rebase_if_clock_changed();
    // Stopping costs a restart of the emulator: only when the access made an exception
    // takeable (or wakes a masked wait); a sooner event just moves the deadline.
    if (auto next = m.scheduler().next_event_time()) {
        deadline_cycles = std::min(deadline_cycles, std::max(cycles_at(*next), cycles + 1));
    }
    sync_masks();
    if (cause == Cause::Fault || nvic.exception_to_take()) {
        check_requested = true;
    }
}

std::uint64_t Core::Impl::periph_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->access_aborted()) {
        return 0;
    }
    const auto addr = kPeriphBase + static_cast<std::uint32_t>(off);
    if (addr >= kPeriphBitBand && addr < kPeriphBitBand + kBitBandSize) {
        const auto [word, bit] = bit_band(addr, kPeriphBase, kPeriphBitBand);
        return (self->bus_read(word, 4) >> bit) & 1u;
    }
    return self->bus_read(addr, size);
}

void Core::Impl::periph_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v,
                              void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->access_aborted()) {
        return;
    }
    const auto addr = kPeriphBase + static_cast<std::uint32_t>(off);
    if (addr >= kPeriphBitBand && addr < kPeriphBitBand + kBitBandSize) {
        // (architecture manual: a bit-band write is a read-modify-write of the word)
        const auto [word, bit] = bit_band(addr, kPeriphBase, kPeriphBitBand);
        std::uint32_t w = self->bus_read(word, 4);
        w = (v & 1u) ? (w | (1u << bit)) : (w & ~(1u << bit));
        self->bus_write(word, w, 4);
        return;
    }
    self->bus_write(addr, static_cast<std::uint32_t>(v), size);
}

std::uint64_t Core::Impl::ppb_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
    auto* self = static_cast<Impl*>(user);
    return self->access_aborted()
               ? 0
               : self->bus_read(kPpbBase + static_cast<std::uint32_t>(off), size);
}

void Core::Impl::ppb_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v,
                           void* user) {
    auto* self = static_cast<Impl*>(user);
    if (!self->access_aborted()) {
        self->bus_write(kPpbBase + static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(v),
                        size);
    }
}

std::pair<std::uint32_t, unsigned> Core::Impl::bit_band(std::uint32_t alias, std::uint32_t region,
                                                        std::uint32_t alias_base) {
    const std::uint32_t off = alias - alias_base;
    const std::uint32_t byte = off / 32;
    const unsigned bit = (off % 32) / 4 + (byte & 3u) * 8;
    return {region + (byte & ~3u), bit};
}

std::uint64_t Core::Impl::sram_bb_read(uc_engine*, std::uint64_t off, unsigned, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->access_aborted()) {
        return 0;
    }
    const auto [word, bit] =
        bit_band(kSramBitBand + static_cast<std::uint32_t>(off), kSramBase, kSramBitBand);
    if (word - kSramBase + 4 > kSramSize) {
        return 0;
    }
    std::uint32_t w;
    std::memcpy(&w, self->sram.data() + (word - kSramBase), 4);
    return (w >> bit) & 1u;
}

void Core::Impl::sram_bb_write(uc_engine*, std::uint64_t off, unsigned, std::uint64_t v,
                               void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->access_aborted()) {
        return;
    }
    const auto [word, bit] =
        bit_band(kSramBitBand + static_cast<std::uint32_t>(off), kSramBase, kSramBitBand);
    if (word - kSramBase + 4 > kSramSize) {
        return;
    }
    std::uint32_t w;
    std::memcpy(&w, self->sram.data() + (word - kSramBase), 4);
    w = (v & 1u) ? (w | (1u << bit)) : (w & ~(1u << bit));
    std::memcpy(self->sram.data() + (word - kSramBase), &w, 4);
}

bool Core::Impl::invalid_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    switch (type) {
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT:
            if (a >= kPpbBase) {  // (architecture: the system region is execute-never)
                self->set_fault(FaultKind::MemManage, "instruction fetch from " + hex(a),
                                Nvic::CFSR_IACCVIOL.mask());
            } else {
                self->set_fault(FaultKind::Bus, "instruction fetch from " + hex(a),
                                Nvic::CFSR_IBUSERR.mask());
            }
            break;
        case UC_MEM_WRITE_PROT:
            self->set_fault(FaultKind::Bus,
                            std::to_string(size) + "-byte write to read-only " + hex(a),
                            kPreciseBusError, a);
            break;
        case UC_MEM_WRITE_UNMAPPED:
            self->set_fault(FaultKind::Bus,
                            std::to_string(size) + "-byte write to unmapped " + hex(a),
                            kPreciseBusError, a);
            break;
        default:
            self->set_fault(FaultKind::Bus,
                            std::to_string(size) + "-byte read of unmapped " + hex(a),
                            kPreciseBusError, a);
            break;
    }
    return false;
}

bool Core::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
    const std::uint64_t end = std::uint64_t{address} + out.size();
    const bool in_flash =
        (address >= kFlashBase && end <= std::uint64_t{kFlashBase} + kFlashSize) ||
        end <= kFlashSize;
    const bool in_sram = address >= kSramBase && end <= std::uint64_t{kSramBase} + kSramSize;
    if (!in_flash && !in_sram) {
        return false;
    }
    return out.empty() || uc_mem_read(impl_->uc, address, out.data(), out.size()) == UC_ERR_OK;
}

bool Core::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = std::uint64_t{address} + bytes.size();
    if (address < kSramBase || end > std::uint64_t{kSramBase} + kSramSize) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), impl_->sram.begin() + (address - kSramBase));
    return true;
}

std::uint32_t Core::read32(std::uint32_t address) const {
    std::uint32_t v = 0;
    if (!impl_->mem_read32(address, v)) {
        throw std::out_of_range("emulator: no memory at " + hex(address));
    }
    return v;
}

}  // namespace emu
