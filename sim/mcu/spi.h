// An SPI block in master mode (reference manual RM0008, 25.3): CR1, CR2, SR, DR.
//
// A frame written to DR moves to the shift register when it is idle and is clocked out at
// SCK = PCLK / prescaler; 8 (or 16) SCK periods later the SpiDevice has answered, the
// received frame is in the RX buffer (RXNE) and a waiting TX frame starts. TXE, RXNE, BSY
// and OVR follow the hardware: an RX frame arriving while RXNE is set is lost (OVR), and
// OVR clears by reading DR then SR. A master with SSM = 1 and SSI = 0 gets a mode fault
// (MODF; MSTR and SPE clear); MODF clears by an SR access, then a CR1 write.
// Interrupt request (25.3.11): asserted while TXEIE and TXE, RXNEIE and RXNE, or ERRIE and
// OVR or MODF are both set, so enabling one while its flag is set interrupts at once; the
// board samples it through irq_asserted() whenever on_irq_change fires.
// Not modelled, reported as a warning when the firmware turns it on (kUnmodelled): slave
// mode, CRC, bidirectional/receive-only modes, LSB-first frames, the NSS output, I2S, DMA
// requests; likewise reserved bits and addresses written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"
#include "sim/mcu/spi_device.h"
#include "sim/time/scheduler.h"

namespace sim::mcu {

class Spi final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase1 = 0x4001'3000;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr std::uint32_t CR1 = 0x00;
    static constexpr std::uint32_t CR2 = 0x04;
    static constexpr std::uint32_t SR = 0x08;
    static constexpr std::uint32_t DR = 0x0C;
    static constexpr std::uint32_t CRCPR = 0x10;
    static constexpr std::uint32_t RXCRCR = 0x14;
    static constexpr std::uint32_t TXCRCR = 0x18;
    static constexpr std::uint32_t I2SCFGR = 0x1C;
    static constexpr std::uint32_t I2SPR = 0x20;

    static constexpr Field CR1_CPHA = bit(0);
    static constexpr Field CR1_CPOL = bit(1);
    static constexpr Field CR1_MSTR = bit(2);
    static constexpr Field CR1_BR = {3, 3};
    static constexpr Field CR1_SPE = bit(6);
    static constexpr Field CR1_LSBFIRST = bit(7);
    static constexpr Field CR1_SSI = bit(8);
    static constexpr Field CR1_SSM = bit(9);
    static constexpr Field CR1_RXONLY = bit(10);
    static constexpr Field CR1_DFF = bit(11);
    static constexpr Field CR1_CRCEN = bit(13);
    static constexpr Field CR1_BIDIMODE = bit(15);
    static constexpr Field CR2_RXDMAEN = bit(0);
    static constexpr Field CR2_TXDMAEN = bit(1);
    static constexpr Field CR2_SSOE = bit(2);
    static constexpr Field CR2_ERRIE = bit(5);
    static constexpr Field CR2_RXNEIE = bit(6);
    static constexpr Field CR2_TXEIE = bit(7);
    static constexpr Field I2SCFGR_I2SMOD = bit(11);
    static constexpr Field SR_RXNE = bit(0);
    static constexpr Field SR_TXE = bit(1);
    static constexpr Field SR_MODF = bit(5);
    static constexpr Field SR_OVR = bit(6);
    static constexpr Field SR_BSY = bit(7);
    // Bits the reference manual defines in each control register; the rest are reserved.
    static constexpr std::uint32_t kCr1Defined = 0xFFFF;
    static constexpr std::uint32_t kCr2Defined = 0x00E7;
    static constexpr std::uint32_t kI2scfgrDefined = 0x0FBF;
    static constexpr std::uint32_t kI2sprDefined = 0x03FF;
    static constexpr std::array<Unmodelled, 8> kUnmodelled = {{
        {CR1, CR1_LSBFIRST, "CR1.LSBFIRST", "frames sent LSB first"},
        {CR1, CR1_RXONLY, "CR1.RXONLY", "receive-only mode"},
        {CR1, CR1_CRCEN, "CR1.CRCEN", "hardware CRC"},
        {CR1, CR1_BIDIMODE, "CR1.BIDIMODE", "bidirectional data mode"},
        {CR2, CR2_RXDMAEN, "CR2.RXDMAEN", "DMA request on RXNE"},
        {CR2, CR2_TXDMAEN, "CR2.TXDMAEN", "DMA request on TXE"},
        {CR2, CR2_SSOE, "CR2.SSOE", "NSS driven by the block"},
        {I2SCFGR, I2SCFGR_I2SMOD, "I2SCFGR.I2SMOD", "I2S mode"},
    }};

    Spi(Scheduler& scheduler, std::function<std::uint32_t()> pclk_hz);
    ~Spi();

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool lane_sensitive(std::uint32_t offset) const override {
        return offset == DR || offset == SR;
    }
    void attach(SpiDevice* device) { device_ = device; }
    // Called after every change of SR or CR2 that may move the interrupt request.
    void on_irq_change(std::function<void()> observer) { irq_observer_ = std::move(observer); }
    bool irq_asserted() const {
        return (CR2_TXEIE.get(cr2_) && SR_TXE.get(sr_)) ||
               (CR2_RXNEIE.get(cr2_) && SR_RXNE.get(sr_)) ||
               (CR2_ERRIE.get(cr2_) && (SR_OVR.get(sr_) || SR_MODF.get(sr_)));
    }

    // Duration of one frame at the current clock and prescaler.
    Nanos frame_time() const;

  private:
    void start_next();
    void finish();
    std::uint16_t exchange(std::uint16_t mosi);
    void write_cr1(std::uint32_t value);
    void irq_changed() {
        if (irq_observer_) {
            irq_observer_();
        }
    }

    Scheduler& scheduler_;
    std::function<std::uint32_t()> pclk_hz_;
    SpiDevice* device_ = nullptr;
    std::function<void()> irq_observer_;
    std::uint32_t cr1_ = 0;
    std::uint32_t cr2_ = 0;
    std::uint32_t sr_ = 0x0002;  // TXE
    std::uint16_t rx_ = 0;
    std::optional<std::uint16_t> tx_buffer_;
    std::optional<std::uint16_t> shifting_;
    std::uint32_t crcpr_ = 7;
    std::uint32_t i2scfgr_ = 0;
    std::uint32_t i2spr_ = 0x0002;
    bool ovr_dr_read_ = false;   // first half of the OVR clearing sequence done
    bool modf_sr_seen_ = false;  // first half of the MODF clearing sequence (SR access) done
    Event event_;
};

}  // namespace sim::mcu
