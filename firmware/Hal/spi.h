// SPI register map (reference manual RM0008, section 25.5).
#pragma once

#include <cstdint>

#include "reg.h"

namespace spi {

// SPI1 sits on APB2 and the other two on APB1, so the same BR code can give a different bit rate
// on SPI1.
inline constexpr std::uint32_t kSpi1Base = 0x40013000u;
inline constexpr std::uint32_t kSpi2Base = 0x40003800u;
inline constexpr std::uint32_t kSpi3Base = 0x40003C00u;

// CR1 and CR2 reuse the same bit positions: CPHA and RXDMAEN are both bit 0. Separate tags stop
// one from being written to the other's register.
struct Cr1Tag {};
struct Cr2Tag {};
struct SrTag {};
struct DrTag {};
struct CrcprTag {};
struct I2scfgrTag {};

// Taking the base as an argument lets one map serve all three ports: SPI_CR2 with kSpi2Base gives
// 0x40003804.
inline constexpr reg::Reg<Cr1Tag> SPI_CR1(std::uint32_t base) {
    return {base + 0x00u};
}
inline constexpr reg::Reg<Cr2Tag> SPI_CR2(std::uint32_t base) {
    return {base + 0x04u};
}
inline constexpr reg::Reg<SrTag> SPI_SR(std::uint32_t base) {
    return {base + 0x08u};
}
inline constexpr reg::Reg<DrTag> SPI_DR(std::uint32_t base) {
    return {base + 0x0Cu};
}
inline constexpr reg::Reg<CrcprTag> SPI_CRCPR(std::uint32_t base) {
    return {base + 0x10u};
}
inline constexpr reg::Reg<I2scfgrTag> SPI_I2SCFGR(std::uint32_t base) {
    return {base + 0x1Cu};
}

inline constexpr reg::Field<Cr1Tag> CPHA{0, 1};
inline constexpr reg::Field<Cr1Tag> CPOL{1, 1};
inline constexpr reg::Field<Cr1Tag> MSTR{2, 1};
// The clock is divided by 2^(code + 1): code 2 divides by 8 and is stored as 2 << 3 = 0x10.
inline constexpr reg::Field<Cr1Tag> BR{3, 3};
inline constexpr reg::Field<Cr1Tag> SPE{6, 1};
inline constexpr reg::Field<Cr1Tag> LSBFIRST{7, 1};
// With SSM set, this bit stands in for the NSS pin. A master needs it at 1, since a low level
// there raises MODF and drops the port out of master mode.
inline constexpr reg::Field<Cr1Tag> SSI{8, 1};
inline constexpr reg::Field<Cr1Tag> SSM{9, 1};
inline constexpr reg::Field<Cr1Tag> RXONLY{10, 1};
// Frame size may change only while SPE is 0.
inline constexpr reg::Field<Cr1Tag> DFF{11, 1};
inline constexpr reg::Field<Cr1Tag> CRCNEXT{12, 1};
inline constexpr reg::Field<Cr1Tag> CRCEN{13, 1};
inline constexpr reg::Field<Cr1Tag> BIDIOE{14, 1};
inline constexpr reg::Field<Cr1Tag> BIDIMODE{15, 1};

inline constexpr reg::Field<Cr2Tag> RXDMAEN{0, 1};
inline constexpr reg::Field<Cr2Tag> TXDMAEN{1, 1};
inline constexpr reg::Field<Cr2Tag> SSOE{2, 1};
inline constexpr reg::Field<Cr2Tag> ERRIE{5, 1};
inline constexpr reg::Field<Cr2Tag> RXNEIE{6, 1};
inline constexpr reg::Field<Cr2Tag> TXEIE{7, 1};

inline constexpr reg::Field<SrTag> RXNE{0, 1};
// Set when the data register can take another item, while the previous one may still be shifting
// out. BSY tells whether the wire is idle.
inline constexpr reg::Field<SrTag> TXE{1, 1};
inline constexpr reg::Field<SrTag> CRCERR{4, 1};
inline constexpr reg::Field<SrTag> MODF{5, 1};
// Cleared by reading DR and then SR.
inline constexpr reg::Field<SrTag> OVR{6, 1};
inline constexpr reg::Field<SrTag> BSY{7, 1};

// Reading it clears RXNE and writing it clears TXE. An 8-bit frame uses only the low byte.
inline constexpr reg::Field<DrTag> DR{0, 16};
inline constexpr reg::Field<CrcprTag> CRCPOLY{0, 16};
inline constexpr reg::Field<I2scfgrTag> I2SMOD{11, 1};

}  // namespace spi
