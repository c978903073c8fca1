// SPI1 in master mode (reference manual RM0008, 25.3): CR1, CR2, SR, DR.
//
// A frame written to DR moves to the shift register when it is idle and is clocked out at
// SCK = PCLK2 / prescaler; 8 (or 16) SCK periods later the SpiDevice has answered, the
// received frame is in the RX buffer (RXNE) and a waiting TX frame starts. TXE, RXNE, BSY
// and OVR follow the hardware: an RX frame arriving while RXNE is set is lost (OVR), and
// OVR clears by reading DR then SR. A master with SSM = 1 and SSI = 0 gets a mode fault
// (MODF; MSTR and SPE clear).
// Not modelled: slave mode, CRC, bidirectional/receive-only modes, I2S, DMA requests,
// interrupts (TXEIE/RXNEIE/ERRIE are stored only).
#pragma once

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

    static constexpr Field CR1_CPHA = bit(0);
    static constexpr Field CR1_CPOL = bit(1);
    static constexpr Field CR1_MSTR = bit(2);
    static constexpr Field CR1_BR = {3, 3};
    static constexpr Field CR1_SPE = bit(6);
    static constexpr Field CR1_LSBFIRST = bit(7);
    static constexpr Field CR1_SSI = bit(8);
    static constexpr Field CR1_SSM = bit(9);
    static constexpr Field CR1_DFF = bit(11);
    static constexpr Field SR_RXNE = bit(0);
    static constexpr Field SR_TXE = bit(1);
    static constexpr Field SR_MODF = bit(5);
    static constexpr Field SR_OVR = bit(6);
    static constexpr Field SR_BSY = bit(7);

    Spi(Scheduler& scheduler, std::function<std::uint32_t()> pclk_hz);
    ~Spi();

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool lane_sensitive(std::uint32_t offset) const override {
        return offset == DR || offset == SR;
    }
    void attach(SpiDevice* device) { device_ = device; }

    // Duration of one frame at the current clock and prescaler.
    Nanos frame_time() const;

  private:
    void start_next();
    void finish();
    std::uint16_t exchange(std::uint16_t mosi);

    Scheduler& scheduler_;
    std::function<std::uint32_t()> pclk_hz_;
    SpiDevice* device_ = nullptr;
    std::uint32_t cr1_ = 0;
    std::uint32_t cr2_ = 0;
    std::uint32_t sr_ = 0x0002;  // TXE
    std::uint16_t rx_ = 0;
    std::optional<std::uint16_t> tx_buffer_;
    std::optional<std::uint16_t> shifting_;
    std::uint32_t crcpr_ = 7;
    bool ovr_dr_read_ = false;  // first half of the OVR clearing sequence done
    Event event_;
};

}  // namespace sim::mcu
