// Flash interface register map (reference manual RM0008, section 3.3.3, FLASH_ACR).
#pragma once

#include <cstdint>

#include "reg.h"

namespace flash {

inline constexpr std::uint32_t kBase = 0x40022000u;

struct AcrTag {};

inline constexpr reg::Reg<AcrTag> FLASH_ACR{kBase + 0x00u};

inline constexpr reg::Field<AcrTag> LATENCY{0, 3};
inline constexpr reg::Field<AcrTag> HLFCYA{3, 1};
inline constexpr reg::Field<AcrTag> PRFTBE{4, 1};
inline constexpr reg::Field<AcrTag> PRFTBS{5, 1};

}  // namespace flash
