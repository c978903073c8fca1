/*
 * Moves frames between DR and an attached device, with one scheduled event per frame. A DR write
 * fills tx_buffer_, start_next() moves it to shifting_ and schedules finish(), and finish() swaps
 * data with the device, updates the flags and calls start_next() again for a waiting frame.
 * Register accesses and these steps share the SR flags, and irq_changed() comes after the flags
 * are settled so that the observer samples the final state.
 */
#include "sim/mcu/spi.h"

namespace sim::mcu {

Spi::Spi(Scheduler& scheduler, std::function<std::uint32_t()> pclk_hz)
    : scheduler_(scheduler), pclk_hz_(std::move(pclk_hz)) {}

Spi::~Spi() = default;

// With BR = 010 and 8-bit frames at 36 MHz this is 8 * 8 = 64 clock periods, 1778 ns after
// rounding. The clock is asked for as each frame starts, so a later change does not move the end
// of a frame already under way.
Nanos Spi::frame_time() const {
    const std::uint64_t prescaler = 2u << CR1_BR.get(cr1_);  // BR: 000 = /2 .. 111 = /256
    const std::uint64_t bits = CR1_DFF.get(cr1_) ? 16 : 8;
    return cycles_to_ns(bits * prescaler, pclk_hz_());
}

std::uint32_t Spi::read(std::uint32_t offset) {
    switch (offset) {
        case CR1:
            return cr1_;
        case CR2:
            return cr2_;
        case SR: {
            // The copy is taken before OVR is cleared, so the read that completes the clearing
            // sequence still shows OVR set.
            const std::uint32_t v = sr_;
            modf_sr_seen_ = SR_MODF.get(sr_) != 0;
            if (ovr_dr_read_) {
                sr_ = SR_OVR.put(sr_, 0);
                ovr_dr_read_ = false;
                irq_changed();
            }
            return v;
        }
        case DR:
            sr_ = SR_RXNE.put(sr_, 0);
            ovr_dr_read_ = SR_OVR.get(sr_) != 0;
            irq_changed();
            return rx_;
        case CRCPR:
            return crcpr_;
        case I2SCFGR:
            return i2scfgr_;
        case I2SPR:
            return i2spr_;
        default:  // RXCRCR, TXCRCR: no CRC is computed
            return 0;
    }
}

void Spi::write_cr1(std::uint32_t value) {
    report_reserved_bits("CR1", value, kCr1Defined);
    const std::uint32_t before = cr1_;
    cr1_ = value & kCr1Defined;
    // (reference manual: MODF clears by an SR access while it is set, then a CR1 write)
    if (modf_sr_seen_) {
        // This comes before the fault test, so a CR1 write that still selects master mode with SSM
        // = 1 and SSI = 0 raises MODF again.
        sr_ = SR_MODF.put(sr_, 0);
        modf_sr_seen_ = false;
    }
    // (reference manual: a master whose internal NSS (SSI with SSM) is low sees a mode
    // fault; MSTR and SPE are cleared)
    if (CR1_MSTR.get(cr1_) && CR1_SSM.get(cr1_) && !CR1_SSI.get(cr1_)) {
        sr_ = SR_MODF.put(sr_, 1);
        cr1_ = CR1_MSTR.put(CR1_SPE.put(cr1_, 0), 0);
    }
    report_unmodelled(kUnmodelled, CR1, before, cr1_);
    if (CR1_SPE.get(cr1_) && !CR1_MSTR.get(cr1_) &&
        !(CR1_SPE.get(before) && !CR1_MSTR.get(before))) {
        warn(mcu_rule::kNotModelled, "CR1.SPE with CR1.MSTR = 0 (slave mode)");
    }
    // Setting SPE and MSTR here starts a frame that was written to DR earlier.
    start_next();
    irq_changed();
}

void Spi::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case CR1:
            write_cr1(value);
            return;
        case CR2: {
            report_reserved_bits("CR2", value, kCr2Defined);
            const std::uint32_t before = cr2_;
            cr2_ = value & kCr2Defined;
            report_unmodelled(kUnmodelled, CR2, before, cr2_);
            irq_changed();
            return;
        }
        case SR:
            // CRCERR is the only writable bit and CRC is not modelled
            modf_sr_seen_ = SR_MODF.get(sr_) != 0;
            return;
        case DR:
            // A frame written while TXE = 0 overwrites the waiting one.
            tx_buffer_ =
                static_cast<std::uint16_t>(CR1_DFF.get(cr1_) ? value & 0xFFFF : value & 0xFF);
            // When the block is enabled and the shifter idle, start_next() raises TXE again within
            // this same write, so firmware can queue a second frame at once. TXE then stays 0
            // until finish() frees the shifter.
            sr_ = SR_TXE.put(sr_, 0);
            start_next();
            irq_changed();
            return;
        case CRCPR:
            crcpr_ = value & 0xFFFF;
            return;
        case RXCRCR:
        case TXCRCR:
            return;  // read-only
        case I2SCFGR: {
            report_reserved_bits("I2SCFGR", value, kI2scfgrDefined);
            const std::uint32_t before = i2scfgr_;
            i2scfgr_ = value & kI2scfgrDefined;
            report_unmodelled(kUnmodelled, I2SCFGR, before, i2scfgr_);
            return;
        }
        case I2SPR:
            report_reserved_bits("I2SPR", value, kI2sprDefined);
            i2spr_ = value & kI2sprDefined;
            return;
        default:
            report_reserved_address(offset, value);
            return;
    }
}

void Spi::start_next() {
    if (shifting_ || !tx_buffer_ || !CR1_SPE.get(cr1_) || !CR1_MSTR.get(cr1_)) {
        return;
    }
    shifting_ = tx_buffer_;
    tx_buffer_.reset();
    sr_ = SR_TXE.put(SR_BSY.put(sr_, 1), 1);
    event_ = scheduler_.after(frame_time(), [this] { finish(); });
}

std::uint16_t Spi::exchange(std::uint16_t mosi) {
    if (device_ == nullptr) {
        return 0;  // nothing drives MISO
    }
    if (!CR1_DFF.get(cr1_)) {
        return device_->exchange(static_cast<std::uint8_t>(mosi));
    }
    // Separate statements fix the order, high byte first: 0xABCD goes out as 0xAB, then 0xCD.
    const std::uint8_t hi = device_->exchange(static_cast<std::uint8_t>(mosi >> 8));
    const std::uint8_t lo = device_->exchange(static_cast<std::uint8_t>(mosi));
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

void Spi::finish() {
    const std::uint16_t miso = exchange(*shifting_);
    // start_next() does nothing while shifting_ holds a frame, so it must be emptied before the
    // call below.
    shifting_.reset();
    if (SR_RXNE.get(sr_)) {
        sr_ = SR_OVR.put(sr_, 1);  // the received frame is lost
    } else {
        rx_ = miso;
        sr_ = SR_RXNE.put(sr_, 1);
    }
    sr_ = SR_BSY.put(sr_, 0);
    start_next();
    irq_changed();
}

}  // namespace sim::mcu
