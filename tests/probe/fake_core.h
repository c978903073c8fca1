// A core small enough to check by eye, for driving the gdb server: every instruction is
// two bytes long and adds 1 to r0; the one at kStoreAt also stores r0 to kCounter (so a
// write watch point has something to see). Execution wraps from kLoopEnd to kFlash, and
// the program exits after `exit_after` instructions if that is set.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sim/probe/target.h"

namespace sim::probe::testing_support {

// Implements Target without decoding anything: execute() applies the fixed effect of one
// instruction, step() turns the outcome into a stop reason, and run() repeats step() while
// checking breakpoints. Flash contents never influence execution, so writing to flash changes only
// what a later read returns.
class FakeCore : public Target {
  public:
    static constexpr std::uint32_t kFlash = 0x0800'0000;
    static constexpr std::uint32_t kFlashSize = 0x1000;
    static constexpr std::uint32_t kRam = 0x2000'0000;
    static constexpr std::uint32_t kRamSize = 0x1000;
    // 0x100 bytes are 128 instructions per lap. The store at offset 0x20 is the 17th, so after a
    // fresh start it first writes 17.
    static constexpr std::uint32_t kLoopEnd = kFlash + 0x100;
    static constexpr std::uint32_t kStoreAt = kFlash + 0x20;
    static constexpr std::uint32_t kCounter = kRam;
    static constexpr std::uint16_t kThumbNop = 0xBF00;

    FakeCore() {
        for (std::size_t r = 0; r < kRegisterCount; ++r) {
            // Gives each register its own value, so a mix-up of register numbers shows in a dump.
            // The special ones are overwritten below.
            regs_[r] = 0x1000 + static_cast<std::uint32_t>(r);
        }
        regs_[idx(Register::R0)] = 0;
        regs_[idx(Register::Pc)] = kFlash;
        // One past the last RAM byte, the usual start of a stack that grows downwards.
        regs_[idx(Register::Sp)] = regs_[idx(Register::Msp)] = kRam + kRamSize;
        regs_[idx(Register::Xpsr)] = 0x0100'0000;  // Thumb state
        for (std::size_t i = 0; i < flash_.size(); i += 2) {
            // Low byte first, as a little-endian core stores it: 00 BF.
            flash_[i] = kThumbNop & 0xFF;
            flash_[i + 1] = kThumbNop >> 8;
        }
        for (std::size_t i = 0; i < ram_.size(); ++i) {
            // The pattern repeats every 256 bytes. It also covers kCounter, which reads 0x03020100
            // until the first store.
            ram_[i] = static_cast<std::uint8_t>(i);
        }
    }

    // Empty means the program never exits. The limit is compared with executed, which counts over
    // all step() and run() calls together.
    std::optional<std::uint64_t> exit_after;
    std::uint64_t executed = 0;

    std::uint32_t read_register(Register r) override { return regs_[idx(r)]; }
    void write_register(Register r, std::uint32_t v) override { regs_[idx(r)] = v; }

    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
        // The whole range must lie in one region; otherwise nothing is copied and out keeps its
        // contents.
        std::uint8_t* p = locate(address, out.size());
        if (p == nullptr) {
            return false;
        }
        std::memcpy(out.data(), p, out.size());
        return true;
    }
    // Flash is as writable as RAM here. Such writes don't trigger watch points, which only
    // execute() looks at.
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in) override {
        std::uint8_t* p = locate(address, in.size());
        if (p == nullptr) {
            return false;
        }
        std::memcpy(p, in.data(), in.size());
        return true;
    }

    Stop step() override {
        const auto watched = execute();
        // Checked before the watch result, so an exit on the storing instruction is reported as an
        // exit. Further steps keep reporting it, because executed never goes down.
        if (exited()) {
            return {Stop::Kind::Exited, 0, PointKind::Software, 3};
        }
        if (watched) {
            return *watched;
        }
        return {Stop::Kind::Step, 0, PointKind::Software, 0};
    }

    Stop run(std::uint32_t max_instructions) override {
        for (std::uint32_t i = 0; i < max_instructions; ++i) {
            // The check comes before the instruction runs, and skips the first one so that
            // resuming from a breakpoint can get past it. With a breakpoint at kFlash + 4, a run
            // from kFlash executes two instructions and stops with pc on the third.
            if (i > 0 && breakpoints_.contains(pc())) {
                return {Stop::Kind::Breakpoint, pc(), PointKind::Software, 0};
            }
            const auto stop = step();
            if (stop.kind != Stop::Kind::Step) {
                return stop;
            }
        }
        // The budget ran out, or was zero, without a reason to stop: a default Stop says so.
        return {};
    }

    // The length argument is ignored. Kinds other than the watch points share one set of
    // addresses, and inserting a point twice still returns Ok but keeps one entry.
    PointResult insert_point(PointKind kind, std::uint32_t address, std::uint32_t) override {
        if (kind == PointKind::ReadWatch) {
            return PointResult::Unsupported;
        }
        if (kind == PointKind::WriteWatch || kind == PointKind::AccessWatch) {
            watches_.insert({address, kind});
        } else {
            breakpoints_.insert(address);
        }
        return PointResult::Ok;
    }
    PointResult remove_point(PointKind kind, std::uint32_t address, std::uint32_t) override {
        if (kind == PointKind::ReadWatch) {
            return PointResult::Unsupported;
        }
        // Fails if the point isn't there. A watch point must be removed with the kind it was
        // inserted with, since the kind is part of its key.
        const bool removed = kind == PointKind::WriteWatch || kind == PointKind::AccessWatch
                                 ? watches_.erase({address, kind}) > 0
                                 : breakpoints_.erase(address) > 0;
        return removed ? PointResult::Ok : PointResult::Failed;
    }

    std::size_t points() const { return breakpoints_.size() + watches_.size(); }

  private:
    static std::size_t idx(Register r) { return static_cast<std::size_t>(r); }
    std::uint32_t pc() const { return regs_[idx(Register::Pc)]; }
    bool exited() const { return exit_after && executed >= *exit_after; }

    std::optional<Stop> execute() {
        const std::uint32_t at = pc();
        ++executed;
        ++regs_[idx(Register::R0)];
        // The last instruction, at kFlash + 0xFE, leads back to kFlash. The pc moves before the
        // store, so a watch stop is reported with pc already on the next instruction.
        regs_[idx(Register::Pc)] = at + 2 >= kLoopEnd ? kFlash : at + 2;
        if (at != kStoreAt) {
            return std::nullopt;
        }
        // Read after the increment, so the counter in RAM equals the r0 seen at the stop.
        const std::uint32_t value = regs_[idx(Register::R0)];
        std::memcpy(locate(kCounter, 4), &value, 4);
        for (const auto& [address, kind] : watches_) {
            // A watch matches if its start address lies in the four stored bytes. The set is
            // ordered by address, so the lowest match is the one reported.
            if (address >= kCounter && address < kCounter + 4) {
                return Stop{Stop::Kind::Watchpoint, address, kind, 0};
            }
        }
        return std::nullopt;
    }

    std::uint8_t* locate(std::uint32_t address, std::size_t length) {
        const auto inside = [&](std::uint32_t base, std::size_t size) {
            // Testing address >= base first keeps the unsigned subtraction from wrapping. Four
            // bytes at kRam + 0xFFE give 0xFFE + 4 = 0x1002, more than 0x1000, and are refused.
            return address >= base && address - base + length <= size;
        };
        if (inside(kFlash, flash_.size())) {
            return flash_.data() + (address - kFlash);
        }
        if (inside(kRam, ram_.size())) {
            return ram_.data() + (address - kRam);
        }
        return nullptr;
    }

    std::array<std::uint32_t, kRegisterCount> regs_{};
    std::array<std::uint8_t, kFlashSize> flash_{};
    std::array<std::uint8_t, kRamSize> ram_{};
    std::set<std::uint32_t> breakpoints_;
    std::set<std::pair<std::uint32_t, PointKind>> watches_;
};

}  // namespace sim::probe::testing_support
