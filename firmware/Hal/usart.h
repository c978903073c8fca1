// USART register map (reference manual RM0008, section 27.6).
#pragma once

#include <cstdint>

#include "reg.h"

namespace usart {

// Describes the USART registers for three ports with one set of definitions. A caller passes a
// port's base address to a register function, which only adds the offset and touches no hardware;
// fields carry the tag type of the register they belong to. Field initialisers give the lowest
// bit, then the width.
inline constexpr std::uint32_t kUsart1Base = 0x40013800u;
inline constexpr std::uint32_t kUsart2Base = 0x40004400u;
inline constexpr std::uint32_t kUsart3Base = 0x40004800u;

struct SrTag {};
struct DrTag {};
struct BrrTag {};
struct Cr1Tag {};
struct Cr2Tag {};
struct Cr3Tag {};

inline constexpr reg::Reg<SrTag> USART_SR(std::uint32_t base) {
    return {base + 0x00u};
}
inline constexpr reg::Reg<DrTag> USART_DR(std::uint32_t base) {
    return {base + 0x04u};
}
inline constexpr reg::Reg<BrrTag> USART_BRR(std::uint32_t base) {
    return {base + 0x08u};
}
inline constexpr reg::Reg<Cr1Tag> USART_CR1(std::uint32_t base) {
    return {base + 0x0Cu};
}
inline constexpr reg::Reg<Cr2Tag> USART_CR2(std::uint32_t base) {
    return {base + 0x10u};
}
inline constexpr reg::Reg<Cr3Tag> USART_CR3(std::uint32_t base) {
    return {base + 0x14u};
}

inline constexpr reg::Field<SrTag> PE{0, 1};
inline constexpr reg::Field<SrTag> FE{1, 1};
inline constexpr reg::Field<SrTag> NE{2, 1};
inline constexpr reg::Field<SrTag> ORE{3, 1};
inline constexpr reg::Field<SrTag> IDLE{4, 1};
inline constexpr reg::Field<SrTag> RXNE{5, 1};
// Set once the last character has left the shift register too; TXE only says the data register can
// take another, so disabling the port waits for TC.
inline constexpr reg::Field<SrTag> TC{6, 1};
inline constexpr reg::Field<SrTag> TXE{7, 1};

inline constexpr reg::Field<DrTag> DR{0, 9};

// BRR = USARTDIV in 1/16ths: mantissa in 15..4, fraction in 3..0.
inline constexpr reg::Field<BrrTag> DIV_Fraction{0, 4};
// For 72 MHz and 115200 baud, BRR is 625 = 39 * 16 + 1: mantissa 39, fraction 1.
inline constexpr reg::Field<BrrTag> DIV_Mantissa{4, 12};
inline constexpr std::uint32_t kOversampling = 16;

inline constexpr reg::Field<Cr1Tag> SBK{0, 1};
inline constexpr reg::Field<Cr1Tag> RWU{1, 1};
inline constexpr reg::Field<Cr1Tag> RE{2, 1};
inline constexpr reg::Field<Cr1Tag> TE{3, 1};
inline constexpr reg::Field<Cr1Tag> IDLEIE{4, 1};
inline constexpr reg::Field<Cr1Tag> RXNEIE{5, 1};
inline constexpr reg::Field<Cr1Tag> TCIE{6, 1};
inline constexpr reg::Field<Cr1Tag> TXEIE{7, 1};
inline constexpr reg::Field<Cr1Tag> PEIE{8, 1};
inline constexpr reg::Field<Cr1Tag> PS{9, 1};
// The parity bit takes the top bit of the word, so eight data bits plus parity need M set.
inline constexpr reg::Field<Cr1Tag> PCE{10, 1};
inline constexpr reg::Field<Cr1Tag> WAKE{11, 1};
inline constexpr reg::Field<Cr1Tag> M{12, 1};
inline constexpr reg::Field<Cr1Tag> UE{13, 1};

inline constexpr reg::Field<Cr2Tag> CLKEN{11, 1};
// A code, not a count: 0 selects one stop bit, 2 selects two.
inline constexpr reg::Field<Cr2Tag> STOP{12, 2};
inline constexpr reg::Field<Cr2Tag> LINEN{14, 1};

inline constexpr reg::Field<Cr3Tag> IREN{1, 1};
inline constexpr reg::Field<Cr3Tag> HDSEL{3, 1};
inline constexpr reg::Field<Cr3Tag> SCEN{5, 1};
inline constexpr reg::Field<Cr3Tag> RTSE{8, 1};
inline constexpr reg::Field<Cr3Tag> CTSE{9, 1};

}  // namespace usart
