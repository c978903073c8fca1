// FLASH interface: ACR wait states and prefetch buffer (reference manual RM0008, 3.3.3).
// The programming registers (KEYR, SR, CR, AR, OBR, WRPR) read their reset values; flash
// programming is not modelled (a write to KEYR, OPTKEYR, CR or AR is reported as a
// warning). The Mcu checks LATENCY against SYSCLK on every clock change.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"

namespace sim::mcu {

class Flash final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase = 0x4002'2000;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr std::uint32_t ACR = 0x00;
    static constexpr std::uint32_t KEYR = 0x04;
    static constexpr std::uint32_t OPTKEYR = 0x08;
    static constexpr std::uint32_t SR = 0x0C;
    static constexpr std::uint32_t CR = 0x10;
    static constexpr std::uint32_t AR = 0x14;
    static constexpr std::uint32_t OBR = 0x1C;
    static constexpr std::uint32_t WRPR = 0x20;

    static constexpr Field ACR_LATENCY = {0, 3};
    static constexpr Field ACR_HLFCYA = bit(3);
    static constexpr Field ACR_PRFTBE = bit(4);
    static constexpr Field ACR_PRFTBS = bit(5);

    std::uint32_t read(std::uint32_t offset) override {
        switch (offset) {
            case ACR:
                return acr_;
            case CR:
                return 0x80;  // LOCK
            case OBR:
                return 0x03FF'FFFC;
            case WRPR:
                return 0xFFFF'FFFF;
            default:
                return 0;
        }
    }

    void write(std::uint32_t offset, std::uint32_t value) override {
        switch (offset) {
            case ACR:
                break;
            case KEYR:
                return warn(mcu_rule::kNotModelled, "KEYR (flash programming)");
            case OPTKEYR:
                return warn(mcu_rule::kNotModelled, "OPTKEYR (option byte programming)");
            case CR:
                return warn(mcu_rule::kNotModelled, "CR (flash programming)");
            case AR:
                return warn(mcu_rule::kNotModelled, "AR (flash programming)");
            case SR:
            case OBR:
            case WRPR:
                return;  // nothing to clear; read-only
            default:
                return report_reserved_address(offset, value);
        }
        acr_ = value & (ACR_LATENCY.mask() | ACR_HLFCYA.mask() | ACR_PRFTBE.mask());
        // The prefetch status follows the enable once the buffer has switched.
        acr_ = ACR_PRFTBS.put(acr_, ACR_PRFTBE.get(acr_));
        if (on_latency_write_) {
            on_latency_write_();
        }
    }

    // Called after every write of ACR (the Mcu checks the wait states against SYSCLK).
    void on_latency_write(std::function<void()> fn) { on_latency_write_ = std::move(fn); }

    unsigned latency() const { return ACR_LATENCY.get(acr_); }

    // Highest SYSCLK the configured wait states allow (reference manual: 0 WS up to 24 MHz,
    // 1 WS up to 48 MHz, 2 WS up to 72 MHz).
    std::uint32_t max_sysclk_hz() const {
        const unsigned ws = latency();
        return ws == 0 ? 24'000'000u : ws == 1 ? 48'000'000u : 72'000'000u;
    }

  private:
    std::uint32_t acr_ = 0x30;  // PRFTBE, PRFTBS after reset
    std::function<void()> on_latency_write_;
};

}  // namespace sim::mcu
