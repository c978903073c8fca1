// RCC register map (reference manual RM0008, section 7.3, STM32F103 high density).
#pragma once

#include <cstdint>

#include "reg.h"

namespace rcc {

// Each register address is this base plus a fixed offset, so RCC_CFGR resolves to 0x40021004.
inline constexpr std::uint32_t kBase = 0x40021000u;

// The tags carry no data and exist only as template arguments. Passing HSEON (CrTag) together with
// RCC_CFGR (CfgrTag) to reg::set gives two conflicting deductions for Tag, so the call fails to
// compile.
struct CrTag {};
struct CfgrTag {};
struct CirTag {};
struct Apb2EnrTag {};
struct Apb1EnrTag {};
struct AhbEnrTag {};
struct CsrTag {};

inline constexpr reg::Reg<CrTag> RCC_CR{kBase + 0x00u};
inline constexpr reg::Reg<CfgrTag> RCC_CFGR{kBase + 0x04u};
inline constexpr reg::Reg<CirTag> RCC_CIR{kBase + 0x08u};
inline constexpr reg::Reg<AhbEnrTag> RCC_AHBENR{kBase + 0x14u};
inline constexpr reg::Reg<Apb2EnrTag> RCC_APB2ENR{kBase + 0x18u};
inline constexpr reg::Reg<Apb1EnrTag> RCC_APB1ENR{kBase + 0x1Cu};
inline constexpr reg::Reg<CsrTag> RCC_CSR{kBase + 0x24u};

// RCC_CR
inline constexpr reg::Field<CrTag> HSION{0, 1};
inline constexpr reg::Field<CrTag> HSIRDY{1, 1};
// Five bits from bit 3 give the mask 0xF8. Field::value drops higher bits, so a trim of 32 would
// be stored as 0.
inline constexpr reg::Field<CrTag> HSITRIM{3, 5};
inline constexpr reg::Field<CrTag> HSEON{16, 1};
inline constexpr reg::Field<CrTag> HSERDY{17, 1};
inline constexpr reg::Field<CrTag> HSEBYP{18, 1};
inline constexpr reg::Field<CrTag> CSSON{19, 1};
inline constexpr reg::Field<CrTag> PLLON{24, 1};
// The hardware sets this flag once the PLL has locked. PLLON only requests the start, so the flag
// must be seen before SW selects the PLL.
inline constexpr reg::Field<CrTag> PLLRDY{25, 1};

// RCC_CFGR
inline constexpr reg::Field<CfgrTag> SW{0, 2};
// Reports the clock actually in use, whereas SW holds the requested one. Both use the same codes,
// so a switch is complete when SWS reads back the code written to SW.
inline constexpr reg::Field<CfgrTag> SWS{2, 2};
inline constexpr reg::Field<CfgrTag> HPRE{4, 4};
inline constexpr reg::Field<CfgrTag> PPRE1{8, 3};
inline constexpr reg::Field<CfgrTag> PPRE2{11, 3};
inline constexpr reg::Field<CfgrTag> ADCPRE{14, 2};
inline constexpr reg::Field<CfgrTag> PLLSRC{16, 1};
inline constexpr reg::Field<CfgrTag> PLLXTPRE{17, 1};
// Holds the code, not the factor: x9 is code 7, which lands in the register as 7 << 18 = 0x1C0000.
// The PLL must be off while this field changes.
inline constexpr reg::Field<CfgrTag> PLLMUL{18, 4};
inline constexpr reg::Field<CfgrTag> USBPRE{22, 1};
inline constexpr reg::Field<CfgrTag> MCO{24, 3};

// SW / SWS codes
inline constexpr std::uint32_t kSysclkHsi = 0b00;
inline constexpr std::uint32_t kSysclkHse = 0b01;
inline constexpr std::uint32_t kSysclkPll = 0b10;
// PLLMUL code n multiplies by n + 2, up to 16 (codes 14 and 15 both give x16).
inline constexpr std::uint32_t kPllMulOffset = 2;
// Caps the decoded factor, because code 15 plus the offset would give 17 where the hardware
// multiplies by 16.
inline constexpr std::uint32_t kPllMulMax = 16;
// HPRE codes 0b1000..0b1111 divide by 2,4,8,16,64,128,256,512 (32 is skipped).
inline constexpr std::uint32_t kHpreDivideFlag = 0b1000;
// PPREx codes 0b100..0b111 divide by 2,4,8,16.
inline constexpr std::uint32_t kPpreDivideFlag = 0b100;

// RCC_APB2ENR
inline constexpr reg::Field<Apb2EnrTag> AFIOEN{0, 1};
// Port enables run upward from bit 2 in port order, so port A is bit 2 and port G is bit 8.
inline constexpr reg::Field<Apb2EnrTag> IOPAEN{2, 1};
inline constexpr reg::Field<Apb2EnrTag> IOPBEN{3, 1};
inline constexpr reg::Field<Apb2EnrTag> IOPCEN{4, 1};
inline constexpr reg::Field<Apb2EnrTag> IOPDEN{5, 1};
inline constexpr reg::Field<Apb2EnrTag> IOPEEN{6, 1};
inline constexpr reg::Field<Apb2EnrTag> IOPFEN{7, 1};
inline constexpr reg::Field<Apb2EnrTag> IOPGEN{8, 1};
inline constexpr reg::Field<Apb2EnrTag> SPI1EN{12, 1};
// USART1 is clocked from APB2, which is why its baud rate divider is worked out from PCLK2.
inline constexpr reg::Field<Apb2EnrTag> USART1EN{14, 1};

// RCC_APB1ENR
inline constexpr reg::Field<Apb1EnrTag> PWREN{28, 1};

// RCC_CSR
inline constexpr reg::Field<CsrTag> LSION{0, 1};
inline constexpr reg::Field<CsrTag> LSIRDY{1, 1};

}  // namespace rcc
