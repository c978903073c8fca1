// EXTI register map (reference manual RM0008, section 10.3). One bit per line in every
// register; lines 0..15 follow the pins of the port selected in AFIO_EXTICR.
#pragma once

#include <cstdint>

#include "reg.h"

namespace exti {

inline constexpr std::uint32_t kBase = 0x40010400u;

struct ImrTag {};
struct EmrTag {};
struct RtsrTag {};
struct FtsrTag {};
struct SwierTag {};
struct PrTag {};

inline constexpr reg::Reg<ImrTag> EXTI_IMR{kBase + 0x00u};
inline constexpr reg::Reg<EmrTag> EXTI_EMR{kBase + 0x04u};
inline constexpr reg::Reg<RtsrTag> EXTI_RTSR{kBase + 0x08u};
inline constexpr reg::Reg<FtsrTag> EXTI_FTSR{kBase + 0x0Cu};
inline constexpr reg::Reg<SwierTag> EXTI_SWIER{kBase + 0x10u};
// (reference manual: PR bits are cleared by writing 1; writing 0 has no effect.)
inline constexpr reg::Reg<PrTag> EXTI_PR{kBase + 0x14u};

inline constexpr std::uint32_t kLineCount = 19;

// The bit of one line in each register.
inline constexpr reg::Field<ImrTag> MR(std::uint32_t line) {
    return {line, 1};
}
inline constexpr reg::Field<EmrTag> EMR_MR(std::uint32_t line) {
    return {line, 1};
}
inline constexpr reg::Field<RtsrTag> RTSR_TR(std::uint32_t line) {
    return {line, 1};
}
inline constexpr reg::Field<FtsrTag> FTSR_TR(std::uint32_t line) {
    return {line, 1};
}
inline constexpr reg::Field<PrTag> PR(std::uint32_t line) {
    return {line, 1};
}

// The bits of a set of lines (bit n: line n) in one register, all set (`on`) or all
// clear, as one read-modify-write value.
template <typename Tag>
constexpr reg::Value<Tag> lines(std::uint32_t mask, bool on) {
    return {mask, on ? mask : 0u};
}

}  // namespace exti
