// A stand-in for the transceiver on the SPI bus: 128 plain registers behind the chip's
// frame format (NSS low, address byte with bit 7 = write, then data bytes with the address
// incrementing and wrapping from 0x7F to 0x00). No modes, FIFO semantics or DIO activity.
//
// Used by board tests and by the board while no chip model is built in. Reset (line low)
// restores the power-on contents. The version register (0x42) reads 0x12 like the real chip.
#pragma once

#include <array>
#include <cstdint>

#include "sim/mcu/spi_device.h"

namespace sim {

class RegisterFileDevice : public SpiDevice {
  public:
    static constexpr std::uint8_t kWriteBit = 0x80;
    static constexpr std::uint8_t kAddressMask = 0x7F;
    static constexpr std::uint8_t kRegVersion = 0x42;
    static constexpr std::uint8_t kVersion = 0x12;

    RegisterFileDevice() { power_on(); }

    void set_nss(bool level) {
        selected_ = !level;
        expect_address_ = true;
    }
    void set_reset(bool level) {
        in_reset_ = !level;
        if (in_reset_) {
            power_on();
        }
    }

    std::uint8_t exchange(std::uint8_t mosi) override {
        if (!selected_ || in_reset_) {
            return 0x00;  // MISO not driven
        }
        if (expect_address_) {
            expect_address_ = false;
            write_ = (mosi & kWriteBit) != 0;
            address_ = mosi & kAddressMask;
            return 0x00;
        }
        const std::uint8_t out = regs_[address_];
        if (write_) {
            regs_[address_] = mosi;
        }
        address_ = static_cast<std::uint8_t>((address_ + 1) & kAddressMask);
        return out;
    }

    std::uint8_t reg(std::uint8_t address) const { return regs_[address & kAddressMask]; }
    void set_reg(std::uint8_t address, std::uint8_t value) {
        regs_[address & kAddressMask] = value;
    }
    bool in_reset() const { return in_reset_; }

  private:
    void power_on() {
        regs_.fill(0);
        regs_[kRegVersion] = kVersion;
    }

    std::array<std::uint8_t, 128> regs_{};
    bool selected_ = false;
    bool expect_address_ = true;
    bool write_ = false;
    bool in_reset_ = false;
    std::uint8_t address_ = 0;
};

}  // namespace sim
