// AFIO: debug-port remap (MAPR SWJ_CFG) and the EXTI line port selection (EXTICR1..4)
// (reference manual RM0008, 9.4). Needs the AFIO clock for writes (checked by the Mcu).
#pragma once

#include <array>
#include <cstdint>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"

namespace sim::mcu {

class Afio final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase = 0x4001'0000;
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr std::uint32_t EVCR = 0x00;
    static constexpr std::uint32_t MAPR = 0x04;
    static constexpr std::uint32_t EXTICR1 = 0x08;  // EXTICR2..4 follow, 4 bytes apart
    static constexpr std::uint32_t MAPR2 = 0x1C;

    static constexpr Field MAPR_SWJ_CFG = {24, 3};

    std::uint32_t read(std::uint32_t offset) override {
        switch (offset) {
            case EVCR:
                return evcr_;
            // (reference manual: SWJ_CFG is write-only; reads return 0)
            case MAPR:
                return mapr_ & ~MAPR_SWJ_CFG.mask();
            case MAPR2:
                return mapr2_;
            default:
                if (offset >= EXTICR1 && offset < EXTICR1 + 16) {
                    return exticr_[(offset - EXTICR1) / 4];
                }
                return 0;
        }
    }

    void write(std::uint32_t offset, std::uint32_t value) override {
        switch (offset) {
            case EVCR:
                evcr_ = value & 0xFF;
                return;
            case MAPR:
                mapr_ = value & 0x071F'FFFF;
                return;
            case MAPR2:
                mapr2_ = value & 0x0000'07E0;
                return;
            default:
                if (offset >= EXTICR1 && offset < EXTICR1 + 16) {
                    exticr_[(offset - EXTICR1) / 4] = value & 0xFFFF;
                } else {
                    report_reserved_address(offset, value);
                }
                return;
        }
    }

    // Port index (0 = A .. 6 = G) connected to EXTI line 0..15.
    int exti_port(int line) const {
        return static_cast<int>((exticr_[line / 4] >> (4 * (line % 4))) & 0xF);
    }
    unsigned swj_cfg() const { return MAPR_SWJ_CFG.get(mapr_); }

  private:
    std::uint32_t evcr_ = 0;
    std::uint32_t mapr_ = 0;
    std::uint32_t mapr2_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
};

// PWR: only storage for CR and CSR; the firmware enables its clock and nothing else.
class Pwr final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase = 0x4000'7000;
    static constexpr std::uint32_t kSize = 0x400;
    std::uint32_t read(std::uint32_t offset) override { return offset == 0 ? cr_ : 0; }
    void write(std::uint32_t offset, std::uint32_t value) override {
        if (offset == 0) {
            cr_ = value & 0x1FF;
        }
    }

  private:
    std::uint32_t cr_ = 0;
};

}  // namespace sim::mcu
