// SysTick register map (PM0056 section 4.5).
#pragma once

#include <cstdint>

#include "reg.h"

namespace systick {

// Gives the core timer's registers and bit fields as constants typed by per-register tags, so each
// field is paired with its register.
struct CtrlTag {};
struct LoadTag {};
struct ValTag {};

inline constexpr reg::Reg<CtrlTag> STK_CTRL{0xE000E010u};
inline constexpr reg::Reg<LoadTag> STK_LOAD{0xE000E014u};
inline constexpr reg::Reg<ValTag> STK_VAL{0xE000E018u};

inline constexpr reg::Field<CtrlTag> ENABLE{0, 1};
inline constexpr reg::Field<CtrlTag> TICKINT{1, 1};
inline constexpr reg::Field<CtrlTag> CLKSOURCE{2, 1};  // 1: processor clock (HCLK)
inline constexpr reg::Field<CtrlTag> COUNTFLAG{16, 1};
// Counting includes zero, so a period of N clocks takes N - 1 here.
inline constexpr reg::Field<LoadTag> RELOAD{0, 24};
inline constexpr reg::Field<ValTag> CURRENT{0, 24};

}  // namespace systick
