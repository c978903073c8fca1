// A USART (reference manual RM0008, 27.3.2 and 27.6): SR, DR, BRR, CR1..CR3, GTPR.
//
// A character written to DR moves to the shift register when it is idle (TXE stays set,
// TC clears) and leaves after start bit + 8 or 9 data bits + stop bits at
// baud = PCLK2 / BRR; then TC sets if nothing waits. Setting TE first sends an idle frame.
// TC clears by reading SR then writing DR, or by writing 0 to it. Each finished character
// goes to the observer with the time its stop bit ended.
// Interrupt request (27.4): asserted while TXEIE and TXE, or TCIE and TC, are both set; the
// board samples it through irq_asserted() whenever on_irq_change fires.
// Reception (27.3.3): a character whose stop bit ends (receive()) lands in DR and sets
// RXNE while UE and RE are set; one arriving while RXNE is still set is lost and sets ORE
// (DR keeps the older one). Reading DR clears RXNE; reading SR then DR clears ORE. RXNEIE
// asserts the interrupt on RXNE or ORE.
// Not modelled, reported as a warning when the firmware turns it on (kUnmodelled): parity,
// break, mute mode, noise and framing errors and their interrupt, IDLE and LBD detection,
// DMA, hardware flow control, synchronous, IrDA, smartcard, half-duplex and LIN modes;
// likewise reserved bits and addresses written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"
#include "sim/time/scheduler.h"

namespace sim::mcu {

class Usart final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase1 = 0x4001'3800;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr std::uint32_t SR = 0x00;
    static constexpr std::uint32_t DR = 0x04;
    static constexpr std::uint32_t BRR = 0x08;
    static constexpr std::uint32_t CR1 = 0x0C;
    static constexpr std::uint32_t CR2 = 0x10;
    static constexpr std::uint32_t CR3 = 0x14;
    static constexpr std::uint32_t GTPR = 0x18;

    static constexpr Field SR_ORE = bit(3);
    static constexpr Field SR_RXNE = bit(5);
    static constexpr Field SR_TC = bit(6);
    static constexpr Field SR_TXE = bit(7);
    static constexpr Field CR1_SBK = bit(0);
    static constexpr Field CR1_RWU = bit(1);
    static constexpr Field CR1_RE = bit(2);
    static constexpr Field CR1_TE = bit(3);
    static constexpr Field CR1_IDLEIE = bit(4);
    static constexpr Field CR1_RXNEIE = bit(5);
    static constexpr Field CR1_TCIE = bit(6);
    static constexpr Field CR1_TXEIE = bit(7);
    static constexpr Field CR1_PEIE = bit(8);
    static constexpr Field CR1_PCE = bit(10);
    static constexpr Field CR1_M = bit(12);
    static constexpr Field CR1_UE = bit(13);
    static constexpr Field CR2_LBDIE = bit(6);
    static constexpr Field CR2_CLKEN = bit(11);
    static constexpr Field CR2_STOP = {12, 2};
    static constexpr Field CR2_LINEN = bit(14);
    static constexpr Field CR3_EIE = bit(0);
    static constexpr Field CR3_IREN = bit(1);
    static constexpr Field CR3_HDSEL = bit(3);
    static constexpr Field CR3_NACK = bit(4);
    static constexpr Field CR3_SCEN = bit(5);
    static constexpr Field CR3_DMAR = bit(6);
    static constexpr Field CR3_DMAT = bit(7);
    static constexpr Field CR3_RTSE = bit(8);
    static constexpr Field CR3_CTSE = bit(9);
    static constexpr Field CR3_CTSIE = bit(10);
    // Bits the reference manual defines in each register; the rest are reserved.
    static constexpr std::uint32_t kBrrDefined = 0xFFFF;
    static constexpr std::uint32_t kCr1Defined = 0x3FFF;
    static constexpr std::uint32_t kCr2Defined = 0x7F6F;
    static constexpr std::uint32_t kCr3Defined = 0x07FF;
    static constexpr std::uint32_t kGtprDefined = 0xFFFF;
    static constexpr std::array<Unmodelled, 18> kUnmodelled = {{
        {CR1, CR1_SBK, "CR1.SBK", "break character"},
        {CR1, CR1_RWU, "CR1.RWU", "mute mode"},
        {CR1, CR1_IDLEIE, "CR1.IDLEIE", "interrupt on an idle line"},
        {CR1, CR1_PEIE, "CR1.PEIE", "interrupt on a parity error"},
        {CR1, CR1_PCE, "CR1.PCE", "parity bit"},
        {CR2, CR2_LBDIE, "CR2.LBDIE", "interrupt on a LIN break"},
        {CR2, CR2_CLKEN, "CR2.CLKEN", "synchronous mode (CK pin)"},
        {CR2, CR2_LINEN, "CR2.LINEN", "LIN mode"},
        {CR3, CR3_EIE, "CR3.EIE", "interrupt on framing, noise or overrun errors with DMA"},
        {CR3, CR3_IREN, "CR3.IREN", "IrDA mode"},
        {CR3, CR3_HDSEL, "CR3.HDSEL", "half-duplex mode"},
        {CR3, CR3_NACK, "CR3.NACK", "smartcard NACK"},
        {CR3, CR3_SCEN, "CR3.SCEN", "smartcard mode"},
        {CR3, CR3_DMAR, "CR3.DMAR", "DMA request on reception"},
        {CR3, CR3_DMAT, "CR3.DMAT", "DMA request on transmission"},
        {CR3, CR3_RTSE, "CR3.RTSE", "RTS flow control"},
        {CR3, CR3_CTSE, "CR3.CTSE", "CTS flow control"},
        {CR3, CR3_CTSIE, "CR3.CTSIE", "interrupt on a CTS change"},
    }};

    using Observer = std::function<void(std::uint8_t byte, Nanos when)>;

    Usart(Scheduler& scheduler, std::function<std::uint32_t()> pclk_hz);
    ~Usart();

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool lane_sensitive(std::uint32_t offset) const override {
        return offset == DR || offset == SR;
    }
    void on_tx(Observer observer) { observer_ = std::move(observer); }
    // Called after every change of SR or CR1 that may move the interrupt request.
    void on_irq_change(std::function<void()> observer) { irq_observer_ = std::move(observer); }
    bool irq_asserted() const {
        return (CR1_TXEIE.get(cr1_) && SR_TXE.get(sr_)) || (CR1_TCIE.get(cr1_) && SR_TC.get(sr_)) ||
               (CR1_RXNEIE.get(cr1_) && (SR_RXNE.get(sr_) || SR_ORE.get(sr_)));
    }

    // A character whose stop bit on RX ends now. False when it was not taken: the
    // receiver is off, or the previous character was not read yet (overrun).
    bool receive(std::uint8_t byte);

    // Duration of one character frame at the current clock, BRR and format.
    Nanos char_time() const;
    // Bit rate at the current clock and BRR (PCLK / BRR), in bit/s.
    std::uint32_t baud() const;

  private:
    bool transmitter_on() const { return CR1_UE.get(cr1_) && CR1_TE.get(cr1_); }
    void start_next();
    void finish();
    void irq_changed() {
        if (irq_observer_) {
            irq_observer_();
        }
    }

    Scheduler& scheduler_;
    std::function<std::uint32_t()> pclk_hz_;
    Observer observer_;
    std::function<void()> irq_observer_;
    std::uint32_t sr_ = 0x00C0;  // TXE, TC
    std::uint32_t brr_ = 0;
    std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    std::optional<std::uint16_t> tdr_;
    std::uint16_t rdr_ = 0;
    std::optional<std::uint16_t> shifting_;
    bool idle_frame_ = false;   // the shift register sends the idle frame of TE
    bool sr_read_ = false;      // first half of the TC clearing sequence (SR read, DR write)
    bool ore_sr_read_ = false;  // first half of the ORE clearing sequence (SR read, DR read)
    Event event_;
};

}  // namespace sim::mcu
