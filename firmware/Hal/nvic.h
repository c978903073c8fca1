// NVIC and SCB register maps (Cortex-M3 technical reference / PM0056 sections 4.3, 4.4).
// The STM32F103 implements 4 priority bits: the upper nibble of each priority byte.
#pragma once

#include <cstdint>

#include "reg.h"

namespace nvic {

inline constexpr std::uint32_t kBase = 0xE000E100u;

struct IserTag {};
struct IcerTag {};
struct IsprTag {};
struct IcprTag {};
struct IprTag {};

// Registers hold 32 interrupts each (ISER/ICER/ISPR/ICPR) or 4 priorities (IPR).
inline constexpr std::uint32_t kIrqPerWord = 32;
inline constexpr std::uint32_t kPrioritiesPerWord = 4;
inline constexpr std::uint32_t kPriorityFieldWidth = 8;
inline constexpr std::uint32_t kPriorityBits = 4;  // implemented bits, STM32F1
inline constexpr std::uint32_t kPriorityShift = kPriorityFieldWidth - kPriorityBits;

// (PM0056: writing 1 enables / disables / pends / unpends; writing 0 has no effect.)
inline constexpr reg::Reg<IserTag> NVIC_ISER(std::uint32_t irq) {
    return {kBase + 0x000u + (irq / kIrqPerWord) * 4u};
}
inline constexpr reg::Reg<IcerTag> NVIC_ICER(std::uint32_t irq) {
    return {kBase + 0x080u + (irq / kIrqPerWord) * 4u};
}
inline constexpr reg::Reg<IsprTag> NVIC_ISPR(std::uint32_t irq) {
    return {kBase + 0x100u + (irq / kIrqPerWord) * 4u};
}
inline constexpr reg::Reg<IcprTag> NVIC_ICPR(std::uint32_t irq) {
    return {kBase + 0x180u + (irq / kIrqPerWord) * 4u};
}
inline constexpr reg::Reg<IprTag> NVIC_IPR(std::uint32_t irq) {
    return {kBase + 0x300u + (irq / kPrioritiesPerWord) * 4u};
}

inline constexpr reg::Field<IserTag> SETENA(std::uint32_t irq) {
    return {irq % kIrqPerWord, 1};
}
inline constexpr reg::Field<IcerTag> CLRENA(std::uint32_t irq) {
    return {irq % kIrqPerWord, 1};
}
inline constexpr reg::Field<IsprTag> SETPEND(std::uint32_t irq) {
    return {irq % kIrqPerWord, 1};
}
inline constexpr reg::Field<IcprTag> CLRPEND(std::uint32_t irq) {
    return {irq % kIrqPerWord, 1};
}
// Only the implemented upper bits of the priority byte.
inline constexpr reg::Field<IprTag> PRI(std::uint32_t irq) {
    return {(irq % kPrioritiesPerWord) * kPriorityFieldWidth + kPriorityShift, kPriorityBits};
}

}  // namespace nvic

namespace scb {

struct IcsrTag {};
struct VtorTag {};
struct AircrTag {};
struct ShprTag {};

// (PM0056, ICSR) VECTACTIVE: the exception number being served, 0 in thread mode.
inline constexpr reg::Reg<IcsrTag> SCB_ICSR{0xE000ED04u};
inline constexpr reg::Field<IcsrTag> VECTACTIVE{0, 9};

inline constexpr reg::Reg<VtorTag> SCB_VTOR{0xE000ED08u};
inline constexpr reg::Reg<AircrTag> SCB_AIRCR{0xE000ED0Cu};

// SHPR1..3 hold the priorities of the system exceptions 4..15, one byte each, starting
// with exception 4 (memory-management fault) in the low byte of SHPR1.
inline constexpr std::uint32_t kShprBase = 0xE000ED18u;
inline constexpr std::uint32_t kFirstShprException = 4;
inline constexpr reg::Reg<ShprTag> SCB_SHPR(std::uint32_t exception) {
    return {kShprBase + ((exception - kFirstShprException) / nvic::kPrioritiesPerWord) * 4u};
}
inline constexpr reg::Field<ShprTag> PRI_N(std::uint32_t exception) {
    return {
        ((exception - kFirstShprException) % nvic::kPrioritiesPerWord) * nvic::kPriorityFieldWidth +
            nvic::kPriorityShift,
        nvic::kPriorityBits};
}

// AIRCR writes are ignored unless VECTKEY holds this key.
inline constexpr reg::Field<AircrTag> VECTKEY{16, 16};
inline constexpr std::uint32_t kVectKey = 0x05FAu;
inline constexpr reg::Field<AircrTag> PRIGROUP{8, 3};
inline constexpr reg::Field<AircrTag> SYSRESETREQ{2, 1};

}  // namespace scb
