// A minimal microcontroller for the emulator core tests: an NVIC with pending bits,
// 4-bit group priorities and PRIMASK, a SysTick that pends every N us, and a test device
// at 0x4000_0000 through which the test image logs values and pends exceptions
// (images/test_device.h), and the SCB registers the fault model uses (CCR, SHCSR, AIRCR,
// the fault status registers, with the Nvic's field definitions). It exists to check the CPU side
// (stacking, EXC_RETURN, faults) independently of the STM32 models, which are tested with the real
// image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "runners/emu/machine.h"
#include "sim/mcu/nvic.h"

namespace emu::test {

class TestMachine final : public Machine {
  public:
    static constexpr std::uint32_t kBase = 0x4000'0000;

    explicit TestMachine(std::uint32_t scenario, std::uint32_t hclk = 8'000'000)
        : scenario_(scenario), hclk_(hclk) {}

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

    std::uint32_t read(std::uint32_t address, unsigned) override {
        if (const auto scb = scb_.find(address); scb != scb_.end()) {
            return scb->second;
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

    void write(std::uint32_t address, std::uint32_t value, unsigned) override {
        using sim::mcu::Nvic;
        switch (address) {
            case Nvic::CCR:
            case Nvic::SHCSR:
            case Nvic::BFAR:
            case Nvic::MMFAR:
                scb_[address] = value;
                break;
            case Nvic::CFSR:
            case Nvic::HFSR:
                scb_[address] &= ~value;
                break;
            case Nvic::AIRCR:
                reset_request_ = Nvic::AIRCR_VECTKEY.get(value) == Nvic::kVectKey &&
                                 Nvic::AIRCR_SYSRESETREQ.get(value) != 0;
                break;
            case kBase + 0x00:
                set_pending(static_cast<int>(value));
                break;
            case kBase + 0x04:
                prio_[static_cast<int>(value >> 8)] = value & 0xFF;
                break;
            case kBase + 0x08:
                log_.push_back({sched_.now(), value});
                break;
            case kBase + 0x14: {
                const int exc = static_cast<int>(value & 0xFF);
                sched_.post(sched_.now() + (value >> 8) * sim::kNsPerUs,
                            [this, exc] { set_pending(exc); });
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

    void set_primask(bool masked) override { primask_ = masked; }

    std::optional<int> exception_to_take() const override {
        int limit = 256;
        for (int e : active_) {
            limit = std::min(limit, group_priority(e));
        }
        if (primask_) {
            limit = std::min(limit, 0);
        }
        std::optional<int> best;
        for (int e : pending_) {
            if (group_priority(e) < limit && (!best || group_priority(e) < group_priority(*best))) {
                best = e;  // pending_ is ordered, so ties keep the lowest number
            }
        }
        return best;
    }

    void exception_enter(int exception) override {
        pending_.erase(std::remove(pending_.begin(), pending_.end(), exception), pending_.end());
        active_.push_back(exception);
        entered_.push_back(exception);
    }
    void exception_return(int exception) override {
        active_.erase(std::find(active_.begin(), active_.end(), exception));
    }
    int current_exception() const override { return active_.empty() ? 0 : active_.back(); }
    void set_pending(int exception) override {
        if (std::find(pending_.begin(), pending_.end(), exception) == pending_.end()) {
            pending_.push_back(exception);
            std::sort(pending_.begin(), pending_.end());
        }
    }
    int group_priority(int exception) const override {
        if (exception == sim::exc::kNmi)
            return -2;
        if (exception == sim::exc::kHardFault)
            return -1;
        auto it = prio_.find(exception);
        return it == prio_.end() ? 0 : static_cast<int>(it->second >> 4);
    }
    std::uint32_t hclk_hz() const override { return hclk_; }
    void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits,
                      std::uint32_t address) override {
        using sim::mcu::Nvic;
        scb_[Nvic::CFSR] |= cfsr_bits;
        scb_[Nvic::HFSR] |= hfsr_bits;
        if (Nvic::CFSR_BFARVALID.get(cfsr_bits)) {
            scb_[Nvic::BFAR] = address;
        }
        if (Nvic::CFSR_MMARVALID.get(cfsr_bits)) {
            scb_[Nvic::MMFAR] = address;
        }
    }
    bool take_reset_request() override { return std::exchange(reset_request_, false); }

    const std::vector<int>& entered() const { return entered_; }

  private:
    void start_tick(sim::Nanos period) {
        if (period == 0)
            return;
        sched_.post(sched_.now() + period, [this, period] {
            set_pending(sim::exc::kSysTick);
            start_tick(period);
        });
    }

    sim::Scheduler sched_;
    std::uint32_t scenario_;
    std::uint32_t hclk_;
    bool primask_ = false;
    std::vector<int> pending_;
    std::vector<int> active_;
    std::vector<int> entered_;
    std::map<int, std::uint32_t> prio_;
    std::vector<LogEntry> log_;
    std::optional<std::uint32_t> bus_error_;
    std::map<std::uint32_t, std::uint32_t> scb_{
        {sim::mcu::Nvic::CCR, 0},  {sim::mcu::Nvic::SHCSR, 0}, {sim::mcu::Nvic::CFSR, 0},
        {sim::mcu::Nvic::HFSR, 0}, {sim::mcu::Nvic::MMFAR, 0}, {sim::mcu::Nvic::BFAR, 0}};
    bool reset_request_ = false;
};

}  // namespace emu::test
