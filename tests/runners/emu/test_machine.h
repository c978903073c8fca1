// A minimal microcontroller for the emulator core tests: the NVIC/SCB model the STM32
// board uses (sim::mcu::Nvic, on the bus at 0xE000_E000 with every interrupt enabled), a
// SysTick that pends every N us, and a test device at 0x4000_0000 through which the test
// image logs values, sets priorities and pends exceptions (images/test_device.h). It
// exists to check the CPU side (stacking, EXC_RETURN, masks, faults) independently of the
// STM32 peripheral models, which are tested with the real image.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runners/emu/machine.h"
#include "sim/mcu/nvic.h"

namespace emu::test {

class TestMachine final : public Machine {
  public:
    static constexpr std::uint32_t kBase = 0x4000'0000;
    static constexpr std::uint32_t kScsBase = 0xE000'E000, kScsEnd = 0xE000'F000;

    explicit TestMachine(std::uint32_t scenario, std::uint32_t hclk = 8'000'000)
        : scenario_(scenario), hclk_(hclk) {
        using sim::mcu::Nvic;
        nvic_.write(Nvic::ISER, 0xFFFF'FFFF);
        nvic_.write(Nvic::ISER + 4, 0xFFFF'FFFF);
    }

    struct LogEntry {
        sim::Nanos time;
        std::uint32_t value;
    };
    const std::vector<LogEntry>& log() const { return log_; }
    std::vector<std::uint32_t> values() const {
        std::vector<std::uint32_t> v;
        for (const auto& e : log_) {
            v.push_back(e.value);
        }
        return v;
    }

    sim::Scheduler& scheduler() override { return sched_; }
    sim::mcu::Nvic& nvic() override { return nvic_; }

    std::uint32_t read(std::uint32_t address, unsigned size) override {
        if (address >= kScsBase && address < kScsEnd) {
            const unsigned shift = 8 * (address & 3u);
            const std::uint32_t word = nvic_.read(address & ~3u) >> shift;
            return size >= 4 ? word : word & ((1u << (8 * size)) - 1);
        }
        switch (address) {
            case kBase + 0x0C:
                return scenario_;
            case kBase + 0x10:
                return sched_.now() >= 5 * sim::kNsPerMs ? 1 : 0;
            default:
                bus_error_ = address;
                return 0;
        }
    }

    void write(std::uint32_t address, std::uint32_t value, unsigned size) override {
        if (address >= kScsBase && address < kScsEnd) {
            if (size < 4) {  // the test image writes bytes only to priority registers
                const unsigned shift = 8 * (address & 3u);
                const std::uint32_t mask = ((1u << (8 * size)) - 1) << shift;
                const std::uint32_t old = nvic_.read(address & ~3u);
                value = (old & ~mask) | ((value << shift) & mask);
            }
            nvic_.write(address & ~3u, value);
            return;
        }
        switch (address) {
            case kBase + 0x00:
                nvic_.set_pending(static_cast<int>(value));
                break;
            case kBase + 0x04:
                set_priority(static_cast<int>(value >> 8), value & 0xFF);
                break;
            case kBase + 0x08:
                log_.push_back({sched_.now(), value});
                break;
            case kBase + 0x14: {
                const int exc = static_cast<int>(value & 0xFF);
                sched_.post(sched_.now() + (value >> 8) * sim::kNsPerUs,
                            [this, exc] { nvic_.set_pending(exc); });
                break;
            }
            case kBase + 0x18:
                start_tick(value * sim::kNsPerUs);
                break;
            default:
                bus_error_ = address;
                break;
        }
    }

    std::optional<std::uint32_t> take_bus_error() override {
        auto e = bus_error_;
        bus_error_.reset();
        return e;
    }
    bool take_reset_request() override { return nvic_.take_reset_request(); }
    std::uint32_t hclk_hz() const override { return hclk_; }

  private:
    // The priority byte of exception n (SHPR1..3 for system exceptions, IPR for IRQs).
    void set_priority(int exception, std::uint32_t priority) {
        using sim::mcu::Nvic;
        const std::uint32_t byte = exception >= sim::exc::kIrq0
                                       ? Nvic::IPR + static_cast<std::uint32_t>(exception - 16)
                                       : Nvic::SHPR1 + static_cast<std::uint32_t>(exception - 4);
        write(byte, priority, 1);
    }

    void start_tick(sim::Nanos period) {
        if (period == 0)
            return;
        sched_.post(sched_.now() + period, [this, period] {
            nvic_.set_pending(sim::exc::kSysTick);
            start_tick(period);
        });
    }

    sim::Scheduler sched_;
    sim::mcu::Nvic nvic_;
    std::uint32_t scenario_;
    std::uint32_t hclk_;
    std::vector<LogEntry> log_;
    std::optional<std::uint32_t> bus_error_;
};

}  // namespace emu::test
