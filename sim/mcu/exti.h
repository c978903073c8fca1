// EXTI: edge detection, masks and pending bits of the external interrupt lines
// (reference manual RM0008, 10.3). Lines 0..15 follow the GPIO pin the AFIO selects (the
// Mcu feeds their level changes here); lines 16..18 (PVD, RTC alarm, USB wake-up) exist as
// register bits only.
//
// A selected edge on an unmasked line sets its pending bit; a masked line latches nothing
// (reference manual: the interrupt mask gates the pending request). The interrupt request
// of a line stays asserted while its pending bit is set.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"

namespace sim::mcu {

class Exti final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase = 0x4001'0400;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr std::uint32_t IMR = 0x00;
    static constexpr std::uint32_t EMR = 0x04;
    static constexpr std::uint32_t RTSR = 0x08;
    static constexpr std::uint32_t FTSR = 0x0C;
    static constexpr std::uint32_t SWIER = 0x10;
    static constexpr std::uint32_t PR = 0x14;
    static constexpr std::uint32_t kLines = 0x7'FFFF;  // 19 lines on the STM32F103xE

    bool lane_sensitive(std::uint32_t offset) const override {
        return offset == PR || offset == SWIER;
    }

    // NVIC interrupt number of an EXTI line's request.
    static int irq_of_line(int line) {
        if (line <= 4) {
            return 6 + line;  // EXTI0..EXTI4
        }
        if (line <= 9) {
            return 23;  // EXTI9_5
        }
        if (line <= 15) {
            return 40;  // EXTI15_10
        }
        return line == 16 ? 1 : line == 17 ? 41 : 42;  // PVD, RTCAlarm, USBWakeUp
    }

    std::uint32_t read(std::uint32_t offset) override {
        switch (offset) {
            case IMR:
                return imr_;
            case EMR:
                return emr_;
            case RTSR:
                return rtsr_;
            case FTSR:
                return ftsr_;
            case SWIER:
                return swier_;
            case PR:
                return pr_;
            default:
                return 0;
        }
    }

    void write(std::uint32_t offset, std::uint32_t value) override {
        value &= kLines;
        switch (offset) {
            case IMR:
                imr_ = value;
                return;
            case EMR:
                emr_ = value;
                return;
            case RTSR:
                rtsr_ = value;
                return;
            case FTSR:
                ftsr_ = value;
                return;
            case SWIER: {
                // (reference manual: writing 1 where SWIER is 0 sets the pending bit of an
                // unmasked line; SWIER clears with the pending bit)
                const std::uint32_t rising = value & ~swier_;
                swier_ |= value;
                raise(rising & imr_);
                return;
            }
            case PR:
                // Write 1 to clear; clearing also clears the software request.
                pr_ &= ~value;
                swier_ &= ~value;
                changed();
                return;
            default:
                report_reserved_address(offset, value);
                return;
        }
    }

    void line_level(int line, bool old_level, bool new_level) {
        const std::uint32_t bitmask = 1u << line;
        const bool rising = !old_level && new_level && (rtsr_ & bitmask);
        const bool falling = old_level && !new_level && (ftsr_ & bitmask);
        if ((rising || falling) && (imr_ & bitmask)) {
            raise(bitmask);
        }
    }

    bool irq_asserted(int irq) const {
        for (int line = 0; line < 19; ++line) {
            if (irq_of_line(line) == irq && ((pr_ >> line) & 1u)) {
                return true;
            }
        }
        return false;
    }

    // Every interrupt with an asserted request line, bit n for interrupt n.
    std::uint64_t asserted_irqs() const {
        std::uint64_t irqs = 0;
        for (std::uint32_t lines = pr_ & kLines; lines != 0; lines &= lines - 1) {
            const int irq = irq_of_line(std::countr_zero(lines));
            if (irq >= 0) {
                irqs |= std::uint64_t{1} << irq;
            }
        }
        return irqs;
    }

    // Called whenever pending bits change.
    void on_change(std::function<void()> observer) { observer_ = std::move(observer); }

  private:
    void raise(std::uint32_t lines) {
        if (lines == 0) {
            return;
        }
        pr_ |= lines;
        changed();
    }
    void changed() {
        if (observer_) {
            observer_();
        }
    }

    std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
    std::function<void()> observer_;
};

}  // namespace sim::mcu
