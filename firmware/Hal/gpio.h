// GPIO and AFIO register maps (reference manual RM0008, sections 9.2 and 9.4).
//
// A port's registers are reached from its base address; the per-pin configuration
// fields of CRL/CRH (4 bits per pin: MODE then CNF) are computed from the pin number.
#pragma once

#include <cstdint>

#include "reg.h"

namespace gpio {

inline constexpr std::uint32_t kPortABase = 0x40010800u;
inline constexpr std::uint32_t kPortBBase = 0x40010C00u;
inline constexpr std::uint32_t kPortCBase = 0x40011000u;
inline constexpr std::uint32_t kPortDBase = 0x40011400u;
inline constexpr std::uint32_t kPortEBase = 0x40011800u;
inline constexpr std::uint32_t kPortFBase = 0x40011C00u;
inline constexpr std::uint32_t kPortGBase = 0x40012000u;
// Ports are laid out 0x400 apart from port A; EXTICR selects a port by this index.
inline constexpr std::uint32_t kPortStride = 0x400u;

inline constexpr std::uint32_t kPinsPerPort = 16;
inline constexpr std::uint32_t kPinsPerCr = 8;

struct CrTag {};  // CRL and CRH share the layout
struct IdrTag {};
struct OdrTag {};
struct BsrrTag {};
struct BrrTag {};

inline constexpr reg::Reg<CrTag> GPIOx_CRL(std::uint32_t base) {
    return {base + 0x00u};
}
inline constexpr reg::Reg<CrTag> GPIOx_CRH(std::uint32_t base) {
    return {base + 0x04u};
}
inline constexpr reg::Reg<IdrTag> GPIOx_IDR(std::uint32_t base) {
    return {base + 0x08u};
}
inline constexpr reg::Reg<OdrTag> GPIOx_ODR(std::uint32_t base) {
    return {base + 0x0Cu};
}
inline constexpr reg::Reg<BsrrTag> GPIOx_BSRR(std::uint32_t base) {
    return {base + 0x10u};
}
inline constexpr reg::Reg<BrrTag> GPIOx_BRR(std::uint32_t base) {
    return {base + 0x14u};
}

// CRL holds pins 0..7, CRH pins 8..15; `index` is the pin number modulo 8.
inline constexpr reg::Field<CrTag> MODE(std::uint32_t index) {
    return {index * 4u, 2};
}
inline constexpr reg::Field<CrTag> CNF(std::uint32_t index) {
    return {index * 4u + 2u, 2};
}
// MODE and CNF of one pin together, as config() builds them.
inline constexpr reg::Field<CrTag> PIN(std::uint32_t index) {
    return {index * 4u, 4};
}

// MODE codes
inline constexpr std::uint32_t kModeInput = 0b00;
inline constexpr std::uint32_t kModeOutput10MHz = 0b01;
inline constexpr std::uint32_t kModeOutput2MHz = 0b10;
inline constexpr std::uint32_t kModeOutput50MHz = 0b11;
// CNF codes in input mode
inline constexpr std::uint32_t kCnfInAnalog = 0b00;
inline constexpr std::uint32_t kCnfInFloating = 0b01;
inline constexpr std::uint32_t kCnfInPull = 0b10;  // ODR bit selects up (1) or down (0)
// CNF codes in output mode
inline constexpr std::uint32_t kCnfOutPushPull = 0b00;
inline constexpr std::uint32_t kCnfOutOpenDrain = 0b01;
inline constexpr std::uint32_t kCnfAfPushPull = 0b10;
inline constexpr std::uint32_t kCnfAfOpenDrain = 0b11;

// The MODE and CNF codes of a pin as its 4-bit group in CRL/CRH (the PIN field).
inline constexpr std::uint32_t config(std::uint32_t mode, std::uint32_t cnf) {
    return MODE(0).value(mode).bits | CNF(0).value(cnf).bits;
}

// (reference manual: BSRR bits 15..0 set, bits 31..16 reset; one write, no read-modify
// -write, so an interrupt between two pin writes cannot undo either.)
inline constexpr std::uint32_t kBsrrResetShift = 16;

}  // namespace gpio

namespace afio {

inline constexpr std::uint32_t kBase = 0x40010000u;

struct MaprTag {};
struct ExticrTag {};

inline constexpr reg::Reg<MaprTag> AFIO_MAPR{kBase + 0x04u};
// EXTICR1..4 at 0x08..0x14; each holds the port selection of four EXTI lines.
inline constexpr reg::Reg<ExticrTag> AFIO_EXTICR(std::uint32_t line) {
    return {kBase + 0x08u + (line / 4u) * 4u};
}
inline constexpr reg::Field<ExticrTag> EXTIx(std::uint32_t line) {
    return {(line % 4u) * 4u, 4};
}

// (reference manual: SWJ_CFG is write-only and reads back undefined; a read-modify-write
// that sets the whole field does not depend on what it reads there.)
inline constexpr reg::Field<MaprTag> SWJ_CFG{24, 3};
// SWJ_CFG codes
inline constexpr std::uint32_t kSwjFull = 0b000;
inline constexpr std::uint32_t kSwjNoNjtrst = 0b001;
inline constexpr std::uint32_t kSwjJtagDisable = 0b010;  // SW-DP on, JTAG-DP off
inline constexpr std::uint32_t kSwjDisable = 0b100;

}  // namespace afio
