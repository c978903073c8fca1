#include "runners/emu/core_target.h"

#include <unicorn/unicorn.h>

#include <cstdio>

namespace emu {

namespace {

using sim::probe::PointKind;
using sim::probe::PointResult;
using sim::probe::Register;
using sim::probe::Stop;

constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrIpsrMask = 0x1FF;

// Unicorn's id of a register the core keeps in Unicorn (all but PC and xPSR). The masks
// written here reach the exception model when the core next takes exceptions.
int uc_register(Register reg) {
    switch (reg) {
        case Register::Sp:
            return UC_ARM_REG_SP;
        case Register::Lr:
            return UC_ARM_REG_LR;
        case Register::Msp:
            return UC_ARM_REG_MSP;
        case Register::Psp:
            return UC_ARM_REG_PSP;
        case Register::Primask:
            return UC_ARM_REG_PRIMASK;
        case Register::Basepri:
            return UC_ARM_REG_BASEPRI;
        case Register::Faultmask:
            return UC_ARM_REG_FAULTMASK;
        case Register::Control:
            return UC_ARM_REG_CONTROL;
        default:
            return UC_ARM_REG_R0 + static_cast<int>(reg);  // r0..r12 are consecutive
    }
}

bool is_breakpoint(PointKind kind) {
    return kind == PointKind::Software || kind == PointKind::Hardware;
}

}  // namespace

CoreTarget::CoreTarget(Core& core, sim::Nanos until) : core_(core), until_(until) {
    core_.enable_debugging();
}

CoreTarget::~CoreTarget() {
    for (std::uint32_t address : breakpoints_) {
        core_.remove_breakpoint(address);
    }
    core_.disable_debugging();
}

std::uint32_t CoreTarget::read_register(Register reg) {
    switch (reg) {
        case Register::Pc:
            return core_.pc();
        case Register::Xpsr:
            // The flags and the IT state as Unicorn holds them (exact wherever the core
            // pauses); the core keeps the exception number itself; the T bit is always set.
            return (core_.reg(UC_ARM_REG_XPSR) & ~kXpsrIpsrMask) | kXpsrThumb |
                   (static_cast<std::uint32_t>(core_.current_exception()) & kXpsrIpsrMask);
        default:
            return core_.reg(uc_register(reg));
    }
}

void CoreTarget::write_register(Register reg, std::uint32_t value) {
    switch (reg) {
        case Register::Pc:
            core_.set_pc(value);
            break;
        case Register::Xpsr:
            // The flags and the IT state change; the exception number belongs to the
            // exception model and the core cannot leave Thumb state.
            core_.set_reg(UC_ARM_REG_XPSR, (value & ~(kXpsrIpsrMask | kXpsrThumb)) | kXpsrThumb);
            break;
        default:
            core_.set_reg(uc_register(reg), value);
            break;
    }
}

bool CoreTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
    return core_.read_memory(address, out);
}

bool CoreTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    return core_.write_memory(address, bytes);
}

Stop CoreTarget::step() {
    return go(1, true);
}

Stop CoreTarget::run(std::uint32_t max_instructions) {
    return go(max_instructions, false);
}

Stop CoreTarget::go(std::uint32_t max_instructions, bool single_step) {
    if (finished_) {
        return Stop{.kind = Stop::Kind::Exited, .code = static_cast<int>(finished_->kind)};
    }
    const CoreStop stop = core_.debug_run(until_, max_instructions, single_step);
    switch (stop.kind) {
        case CoreStop::Kind::Paused:
            if (single_step) {
                return Stop{.kind = Stop::Kind::Step, .address = core_.pc()};
            }
            if (breakpoints_.contains(core_.pc())) {
                return Stop{.kind = Stop::Kind::Breakpoint, .address = core_.pc()};
            }
            return Stop{.kind = Stop::Kind::Running};
        case CoreStop::Kind::TimeReached:
        case CoreStop::Kind::Halted:
        case CoreStop::Kind::Crashed:
            break;
    }
    finished_ = stop;
    return Stop{.kind = Stop::Kind::Exited, .code = static_cast<int>(stop.kind)};
}

// The part as the core maps it: flash (also at 0, the boot alias) is read-only to gdb, so
// it sets hardware break points there; SRAM with its bit-band alias, the peripherals and
// the private peripheral bus are readable and writable.
std::string CoreTarget::memory_map_xml() const {
    struct Region {
        const char* type;
        std::uint32_t start;
        std::uint32_t length;
    };
    const Region regions[] = {
        {"rom", 0, kFlashSize},
        {"rom", kFlashBase, kFlashSize},
        {"ram", kSramBase, kPeriphBase - kSramBase},
        {"ram", kPeriphBase, kPeriphSize},
        {"ram", kPpbBase, kPpbSize},
    };
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    for (const Region& r : regions) {
        char line[96];
        std::snprintf(line, sizeof line, "  <memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"/>\n",
                      r.type, r.start, r.length);
        xml += line;
    }
    return xml + "</memory-map>\n";
}

PointResult CoreTarget::insert_point(PointKind kind, std::uint32_t address, std::uint32_t) {
    if (!is_breakpoint(kind)) {
        return PointResult::Unsupported;
    }
    breakpoints_.insert(address & ~1u);
    core_.insert_breakpoint(address);
    return PointResult::Ok;
}

PointResult CoreTarget::remove_point(PointKind kind, std::uint32_t address, std::uint32_t) {
    if (!is_breakpoint(kind)) {
        return PointResult::Unsupported;
    }
    breakpoints_.erase(address & ~1u);
    return core_.remove_breakpoint(address) ? PointResult::Ok : PointResult::Failed;
}

}  // namespace emu
