/*
 * Turns register accesses into timed characters without shifting single bits: a frame is one
 * scheduled event, char_time() ahead. A DR write fills tdr_, start_next() moves it to shifting_
 * and schedules finish(), which gives the byte to the observer and then starts the waiting
 * character or sets TC. The idle frame uses the same event_, so it and a character are never in
 * flight together. Reception needs no event here, since receive() is called when the frame has
 * already ended. Changes to sr_ or cr1_ are followed by irq_changed(), so that the request is
 * sampled on settled flags.
 */
#include "sim/mcu/usart.h"

namespace sim::mcu {

Usart::Usart(Scheduler& scheduler, std::function<std::uint32_t()> pclk_hz)
    : scheduler_(scheduler), pclk_hz_(std::move(pclk_hz)) {}

Usart::~Usart() = default;

Nanos Usart::char_time() const {
    // Stop bits in half bits: 00 = 1, 01 = 0.5, 10 = 2, 11 = 1.5.
    static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};
    // Counting in half bits keeps 0.5 and 1.5 stop bits whole. With 8 data bits and 1 stop bit
    // this is 2 * 9 + 2 = 20; at BRR = 625 and 72 MHz, 12500 cycles of the doubled clock last
    // about 86.8 us.
    const unsigned half_bits =
        2 * (1 + (CR1_M.get(cr1_) ? 9 : 8)) + kStopHalfBits[CR2_STOP.get(cr2_)];
    // (reference manual: baud = fPCLK / USARTDIV with BRR = USARTDIV * 16, so one bit lasts
    // BRR PCLK cycles)
    const std::uint32_t brr = brr_ == 0 ? 16 : brr_;
    return cycles_to_ns(std::uint64_t{half_bits} * brr, pclk_hz_() * 2);
}

std::uint32_t Usart::baud() const {
    // BRR is 0 until the firmware sets it; 16, a divider of 1, stands in and keeps the division
    // defined.
    const std::uint32_t brr = brr_ == 0 ? 16 : brr_;
    return pclk_hz_() / brr;
}

bool Usart::receive(std::uint8_t byte) {
    if (!CR1_UE.get(cr1_) || !CR1_RE.get(cr1_)) {
        return false;
    }
    if (SR_RXNE.get(sr_)) {
        sr_ = SR_ORE.put(sr_, 1);
        irq_changed();
        return false;
    }
    rdr_ = byte;
    sr_ = SR_RXNE.put(sr_, 1);
    irq_changed();
    return true;
}

std::uint32_t Usart::read(std::uint32_t offset) {
    switch (offset) {
        case SR:
            // One SR read arms both clearing sequences. They need separate flags because a DR
            // write uses up one and a DR read the other.
            sr_read_ = true;
            ore_sr_read_ = true;
            return sr_;
        case DR: {
            // Without an SR read since the last DR read, ORE survives and, with RXNEIE set, keeps
            // the interrupt asserted although RXNE clears.
            if (ore_sr_read_) {
                sr_ = SR_ORE.put(sr_, 0);
            }
            ore_sr_read_ = false;
            sr_ = SR_RXNE.put(sr_, 0);
            irq_changed();
            return rdr_;
        }
        case BRR:
            return brr_;
        case CR1:
            return cr1_;
        case CR2:
            return cr2_;
        case CR3:
            return cr3_;
        case GTPR:
            return gtpr_;
        default:
            return 0;
    }
}

void Usart::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case SR:
            // (reference manual: TC and RXNE are cleared by writing 0; other bits ignore writes)
            sr_ &= value | ~(SR_TC.mask() | SR_RXNE.mask());
            irq_changed();
            return;
        case DR:
            if (sr_read_) {
                sr_ = SR_TC.put(sr_, 0);
            }
            sr_read_ = false;
            tdr_ = static_cast<std::uint16_t>(value & 0x1FF);
            // TXE has to clear before start_next(), which sets it again when the character can
            // move on at once.
            sr_ = SR_TXE.put(sr_, 0);
            start_next();
            irq_changed();
            return;
        case BRR:
            report_reserved_bits("BRR", value, kBrrDefined);
            brr_ = value & kBrrDefined;
            return;
        case CR1: {
            report_reserved_bits("CR1", value, kCr1Defined);
            // Taken before cr1_ changes, because the idle frame belongs to the moment UE and TE
            // become set together.
            const bool te_before = transmitter_on();
            report_unmodelled(kUnmodelled, CR1, cr1_, value & kCr1Defined);
            cr1_ = value & kCr1Defined;
            if (transmitter_on() && !te_before && !shifting_ && !idle_frame_) {
                idle_frame_ = true;
                event_ = scheduler_.after(char_time(), [this] { finish(); });
            }
            if (!CR1_UE.get(cr1_)) {
                // Disabling the USART stops the transfer at once; TXE/TC show idle.
                event_.cancel();
                shifting_.reset();
                tdr_.reset();
                idle_frame_ = false;
                sr_ = SR_TXE.put(SR_TC.put(sr_, 1), 1);
            }
            start_next();
            irq_changed();
            return;
        }
        case CR2:
            report_reserved_bits("CR2", value, kCr2Defined);
            report_unmodelled(kUnmodelled, CR2, cr2_, value & kCr2Defined);
            cr2_ = value & kCr2Defined;
            return;
        case CR3:
            report_reserved_bits("CR3", value, kCr3Defined);
            report_unmodelled(kUnmodelled, CR3, cr3_, value & kCr3Defined);
            cr3_ = value & kCr3Defined;
            return;
        case GTPR:
            report_reserved_bits("GTPR", value, kGtprDefined);
            gtpr_ = value & kGtprDefined;
            return;
        default:
            report_reserved_address(offset, value);
            return;
    }
}

void Usart::start_next() {
    // A character that cannot start yet stays in tdr_; finish() tries again when the current frame
    // ends.
    if (shifting_ || idle_frame_ || !tdr_ || !transmitter_on()) {
        return;
    }
    shifting_ = tdr_;
    tdr_.reset();
    sr_ = SR_TXE.put(SR_TC.put(sr_, 0), 1);
    event_ = scheduler_.after(char_time(), [this] { finish(); });
}

void Usart::finish() {
    if (idle_frame_) {
        idle_frame_ = false;
    } else if (shifting_) {
        const auto byte = static_cast<std::uint8_t>(*shifting_);
        shifting_.reset();
        if (observer_) {
            observer_(byte, scheduler_.now());
        }
    }
    // With a character waiting TC stays clear, so back-to-back characters show no gap.
    if (tdr_) {
        start_next();
    } else {
        sr_ = SR_TC.put(sr_, 1);
    }
    irq_changed();
}

}  // namespace sim::mcu
