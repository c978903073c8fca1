/*
 * Keeps the registers of one port and the board's drive state, and derives the level of its 16
 * pins from them. Register writes, drive() and release() change those inputs and then call
 * update(), which recomputes the levels through compute_levels() and mode(), stores them and
 * reports the pins that differ. levels_ is thus a cache, and IDR reads return it: code that
 * changes a mode, an ODR bit or a drive bit must call update(), or the observer misses the edge.
 */
#include "sim/mcu/gpio.h"

namespace sim::mcu {

GpioPort::Mode GpioPort::mode(int pin) const {
    // Pins 0 to 7 sit in crl_ and 8 to 15 in crh_, four bits each: pin 10 reads crh_ >> 8, and a
    // nibble of 0x8 gives MODE 0 and CNF 2, InputPull.
    const std::uint32_t nibble = ((pin < 8 ? crl_ : crh_) >> (4 * (pin % 8))) & 0xF;
    const std::uint32_t mode = CR_MODE.get(nibble);
    const std::uint32_t cnf = CR_CNF.get(nibble);
    if (mode == 0) {
        static constexpr Mode kInput[4] = {Mode::Analog, Mode::InputFloating, Mode::InputPull,
                                           Mode::Reserved};
        return kInput[cnf];
    }
    static constexpr Mode kOutput[4] = {Mode::OutputPushPull, Mode::OutputOpenDrain,
                                        Mode::AltPushPull, Mode::AltOpenDrain};
    return kOutput[cnf];
}

std::uint16_t GpioPort::compute_levels() const {
    std::uint16_t out = 0;
    for (int pin = 0; pin < 16; ++pin) {
        const bool driven = (driven_ >> pin) & 1u;
        const bool ext = (driven_level_ >> pin) & 1u;
        bool level = false;
        switch (mode(pin)) {
            case Mode::OutputPushPull:
                level = odr_bit(pin);
                break;
            case Mode::OutputOpenDrain:
                level = odr_bit(pin) && (!driven || ext);
                break;
            case Mode::AltPushPull:
            case Mode::AltOpenDrain:
            case Mode::InputFloating:
            case Mode::Reserved:
                // release() leaves the old bit in driven_level_, so ext counts only together with
                // driven.
                level = driven && ext;
                break;
            case Mode::InputPull:
                level = driven ? ext : odr_bit(pin);
                break;
            case Mode::Analog:
                level = false;
                break;  // Schmitt trigger off: IDR reads 0
        }
        out |= static_cast<std::uint16_t>(level ? 1u << pin : 0u);
    }
    return out;
}

void GpioPort::update() {
    const std::uint16_t next = compute_levels();
    const std::uint16_t changed = next ^ levels_;
    // Stored before the callbacks, so an observer that reads another pin of the port sees the new
    // levels.
    levels_ = next;
    if (changed == 0 || !observer_) {
        return;
    }
    for (int pin = 0; pin < 16; ++pin) {
        if ((changed >> pin) & 1u) {
            observer_(pin, !level(pin), level(pin));
        }
    }
}

std::uint32_t GpioPort::read(std::uint32_t offset) {
    switch (offset) {
        case CRL:
            return crl_;
        case CRH:
            return crh_;
        case IDR:
            return levels_;
        case ODR:
            return odr_;
        case LCKR:
            return lckr_;
        default:
            return 0;  // BSRR and BRR are write-only
    }
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case CRL:
            crl_ = value;
            break;
        case CRH:
            crh_ = value;
            break;
        case ODR:
            odr_ = static_cast<std::uint16_t>(value);
            break;
        case BSRR: {
            // (reference manual: BSRR sets and resets atomically; BSx wins over BRx)
            const auto set = static_cast<std::uint16_t>(value);
            const auto reset = static_cast<std::uint16_t>(value >> 16);
            // Clearing before setting decides a clash: 0x00010001 leaves bit 0 at 1.
            odr_ = static_cast<std::uint16_t>((odr_ & ~reset) | set);
            break;
        }
        case BRR:
            odr_ = static_cast<std::uint16_t>(odr_ & ~value);
            break;
        case LCKR:
            // Warns only when LCKK goes from 0 to 1 in the stored value, so writing it as 1, 0, 1
            // warns twice.
            if ((value & kLckrLckk) != 0 && (lckr_ & kLckrLckk) == 0) {
                warn(mcu_rule::kNotModelled,
                     "LCKR.LCKK (the lock sequence: the port stays writable)");
            }
            lckr_ = value & 0x1'FFFF;
            break;
        default:
            if (offset != IDR) {  // read-only
                report_reserved_address(offset, value);
            }
            return;
    }
    update();
}

void GpioPort::drive(int pin, bool level) {
    // On a push-pull output the drive is stored but changes no level until the pin's mode changes.
    driven_ = static_cast<std::uint16_t>(driven_ | (1u << pin));
    driven_level_ = static_cast<std::uint16_t>(level ? driven_level_ | (1u << pin)
                                                     : driven_level_ & ~(1u << pin));
    update();
}

void GpioPort::release(int pin) {
    driven_ = static_cast<std::uint16_t>(driven_ & ~(1u << pin));
    update();
}

}  // namespace sim::mcu
