// The DIO pin mapping of the SX1276 as data: for each modem (LoRa, FSK/OOK packet mode,
// FSK/OOK continuous mode), each pin DIO0..DIO5 and each 2-bit mapping value, the signal
// the pin carries, by the operating mode where the datasheet's cell depends on it
// ("Rx: PayloadReady / Tx: PacketSent"). The chip model drives its pins from these tables
// and its tests hold them against the datasheet's tables.
//
// Mapping fields: DIO0 = RegDioMapping1[7:6], DIO1 [5:4], DIO2 [3:2], DIO3 [1:0];
// DIO4 = RegDioMapping2[7:6], DIO5 [5:4].
#pragma once

#include <cstdint>
#include <string_view>

namespace sim::sx1276 {

enum class DioSignal : std::uint8_t {
    None,
    // Both modems.
    ModeReady,
    PllLock,
    ClkOut,            // clock output: not shown as a level (reads low)
    TempChangeLowBat,  // temperature and battery monitors: not simulated (reads low)
    // LoRa.
    RxDone,
    TxDone,
    CadDone,
    CadDetected,
    RxTimeout,
    ValidHeader,
    PayloadCrcError,
    FhssChangeChannel,
    // FSK/OOK.
    PayloadReady,
    PacketSent,
    CrcOk,
    FifoLevel,
    FifoEmpty,
    FifoFull,
    RxReady,
    TxReady,
    Timeout,
    SyncAddress,
    RssiPreambleDetect,  // Rssi or PreambleDetect, by RegDioMapping2.MapPreambleDetect
    Data,                // continuous-mode data: not shown as a level (reads low)
    Dclk,                // continuous-mode data clock: not shown as a level (reads low)
};

std::string_view to_string(DioSignal signal);

enum class DioModem : std::uint8_t { LoRa, FskPacket, FskContinuous };

// Which column of a cell applies: the FSK cells differ between receive (Rx), transmit
// (Tx) and every other mode.
enum class DioMode : std::uint8_t { Other, Rx, Tx };

struct DioCell {
    DioSignal other;
    DioSignal rx;
    DioSignal tx;
};

constexpr int kDioPins = 6;
constexpr int kDioMappings = 4;

// The cell for a pin (0..5) and mapping value (0..3).
const DioCell& dio_cell(DioModem modem, int pin, int mapping);

// The signal a pin carries in a mode.
DioSignal dio_signal(DioModem modem, DioMode mode, int pin, int mapping);

// The 2-bit mapping value of `pin` in RegDioMapping1/2.
constexpr int dio_mapping(std::uint8_t dio_mapping1, std::uint8_t dio_mapping2, int pin) {
    return pin < 4 ? (dio_mapping1 >> (6 - 2 * pin)) & 0x03
                   : (dio_mapping2 >> (6 - 2 * (pin - 4))) & 0x03;
}

// RegDioMapping2 bit 0: the RssiPreambleDetect source carries PreambleDetect (1) or Rssi (0).
constexpr std::uint8_t MapPreambleDetect = 0x01;

}  // namespace sim::sx1276
