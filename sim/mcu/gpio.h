// GPIO ports A..G (reference manual RM0008, 9.2): CRL/CRH mode decoding, IDR, ODR,
// BSRR/BRR, LCKR storage (the lock sequence is not modelled: a warning when LCKK is set).
//
// Pin level: a push-pull output drives ODR; an open-drain output pulls low on ODR = 0 and
// otherwise shows what the board drives (high when nothing does); an input shows what the
// board drives, else its pull (ODR selects up/down), else 0 (floating, analog). Alternate
// function outputs show what the board drives (the peripheral's own line is not modelled).
// Every level change is reported to the port's observer (the Mcu routes it to EXTI and the
// board).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"

namespace sim::mcu {

class GpioPort final : public BusDevice {
  public:
    static constexpr std::uint32_t kBaseA = 0x4001'0800;
    static constexpr std::uint32_t kStride = 0x400;  // GPIOB..GPIOG follow
    static constexpr std::uint32_t CRL = 0x00;
    static constexpr std::uint32_t CRH = 0x04;
    static constexpr std::uint32_t IDR = 0x08;
    static constexpr std::uint32_t ODR = 0x0C;
    static constexpr std::uint32_t BSRR = 0x10;
    static constexpr std::uint32_t BRR = 0x14;
    static constexpr std::uint32_t LCKR = 0x18;
    static constexpr std::uint32_t kLckrLckk = 1u << 16;

    // One 4-bit configuration nibble per pin: MODE[1:0], CNF[1:0].
    static constexpr Field CR_MODE = {0, 2};
    static constexpr Field CR_CNF = {2, 2};

    enum class Mode : std::uint8_t {
        Analog,
        InputFloating,
        InputPull,  // pull-up when ODR = 1, pull-down when ODR = 0
        OutputPushPull,
        OutputOpenDrain,
        AltPushPull,
        AltOpenDrain,
        Reserved,  // input with CNF = 11
    };

    using Observer = std::function<void(int pin, bool old_level, bool new_level)>;

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool lane_sensitive(std::uint32_t offset) const override {
        return offset == BSRR || offset == BRR;
    }

    Mode mode(int pin) const;
    bool is_output(int pin) const {
        const Mode m = mode(pin);
        return m == Mode::OutputPushPull || m == Mode::OutputOpenDrain;
    }
    bool level(int pin) const { return (levels_ >> pin) & 1u; }
    bool odr_bit(int pin) const { return (odr_ >> pin) & 1u; }

    // Drive a pin from outside (the board), or release it.
    void drive(int pin, bool level);
    void release(int pin);

    void on_level_change(Observer observer) { observer_ = std::move(observer); }

  private:
    std::uint16_t compute_levels() const;
    void update();

    std::uint32_t crl_ = 0x4444'4444;  // every pin a floating input after reset
    std::uint32_t crh_ = 0x4444'4444;
    std::uint16_t odr_ = 0;
    std::uint32_t lckr_ = 0;
    std::uint16_t driven_ = 0;        // pins the board drives
    std::uint16_t driven_level_ = 0;  // and their levels
    std::uint16_t levels_ = 0;
    Observer observer_;
};

}  // namespace sim::mcu
