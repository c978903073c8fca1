// The DIO mapping tables (datasheet: LoRa mapping table, FSK/OOK packet and continuous
// mode mapping tables), rows by mapping value 00..11, columns DIO0..DIO5 as in the
// datasheet's own order reversed (DIO0 first).
#include "sim/sx1276/dio_map.h"

#include <algorithm>

namespace sim::sx1276 {

namespace {

using S = DioSignal;

// A cell that is the same in every mode.
constexpr DioCell all(S s) {
    return {s, s, s};
}
// A cell that only carries a signal while receiving.
constexpr DioCell rx(S s) {
    return {S::None, s, S::None};
}
constexpr DioCell none = all(S::None);

using Table = DioCell[kDioPins][kDioMappings];

// LoRa: the same in every operating mode.
constexpr Table kLoRa = {
    /* DIO0 */ {all(S::RxDone), all(S::TxDone), all(S::CadDone), none},
    /* DIO1 */ {all(S::RxTimeout), all(S::FhssChangeChannel), all(S::CadDetected), none},
    /* DIO2 */
    {all(S::FhssChangeChannel), all(S::FhssChangeChannel), all(S::FhssChangeChannel), none},
    /* DIO3 */ {all(S::CadDone), all(S::ValidHeader), all(S::PayloadCrcError), none},
    /* DIO4 */ {all(S::CadDetected), all(S::PllLock), all(S::PllLock), none},
    /* DIO5 */ {all(S::ModeReady), all(S::ClkOut), all(S::ClkOut), none},
};

// FSK/OOK packet mode.
constexpr Table kFskPacket = {
    /* DIO0 */
    {{S::None, S::PayloadReady, S::PacketSent}, rx(S::CrcOk), none, all(S::TempChangeLowBat)},
    /* DIO1 */ {all(S::FifoLevel), all(S::FifoEmpty), all(S::FifoFull), none},
    /* DIO2 */ {all(S::FifoFull), rx(S::RxReady), rx(S::Timeout), rx(S::SyncAddress)},
    /* DIO3 */ {all(S::FifoEmpty), all(S::TxReady), all(S::FifoEmpty), all(S::TxReady)},
    /* DIO4 */
    {all(S::TempChangeLowBat), all(S::PllLock), rx(S::Timeout), rx(S::RssiPreambleDetect)},
    /* DIO5 */ {all(S::ClkOut), all(S::PllLock), all(S::Data), all(S::ModeReady)},
};

// FSK/OOK continuous mode: DIO1 carries the data clock and DIO2 the data in every mapping.
constexpr Table kFskContinuous = {
    /* DIO0 */
    {{S::None, S::SyncAddress, S::TxReady},
     rx(S::RssiPreambleDetect),
     {S::None, S::RxReady, S::TxReady},
     none},
    /* DIO1 */ {all(S::Dclk), all(S::Dclk), all(S::Dclk), all(S::Dclk)},
    /* DIO2 */ {all(S::Data), all(S::Data), all(S::Data), all(S::Data)},
    /* DIO3 */
    {all(S::Timeout), all(S::RssiPreambleDetect), none, all(S::TempChangeLowBat)},
    /* DIO4 */
    {all(S::TempChangeLowBat), all(S::PllLock), all(S::Timeout), all(S::ModeReady)},
    /* DIO5 */
    {all(S::ClkOut), all(S::PllLock), all(S::RssiPreambleDetect), all(S::ModeReady)},
};

const Table& table(DioModem modem) {
    switch (modem) {
        case DioModem::LoRa:
            return kLoRa;
        case DioModem::FskPacket:
            return kFskPacket;
        case DioModem::FskContinuous:
            return kFskContinuous;
    }
    return kLoRa;
}

}  // namespace

std::string_view to_string(DioSignal signal) {
    switch (signal) {
        case S::None:
            return "-";
        case S::ModeReady:
            return "ModeReady";
        case S::PllLock:
            return "PllLock";
        case S::ClkOut:
            return "ClkOut";
        case S::TempChangeLowBat:
            return "TempChange/LowBat";
        case S::RxDone:
            return "RxDone";
        case S::TxDone:
            return "TxDone";
        case S::CadDone:
            return "CadDone";
        case S::CadDetected:
            return "CadDetected";
        case S::RxTimeout:
            return "RxTimeout";
        case S::ValidHeader:
            return "ValidHeader";
        case S::PayloadCrcError:
            return "PayloadCrcError";
        case S::FhssChangeChannel:
            return "FhssChangeChannel";
        case S::PayloadReady:
            return "PayloadReady";
        case S::PacketSent:
            return "PacketSent";
        case S::CrcOk:
            return "CrcOk";
        case S::FifoLevel:
            return "FifoLevel";
        case S::FifoEmpty:
            return "FifoEmpty";
        case S::FifoFull:
            return "FifoFull";
        case S::RxReady:
            return "RxReady";
        case S::TxReady:
            return "TxReady";
        case S::Timeout:
            return "Timeout";
        case S::SyncAddress:
            return "SyncAddress";
        case S::RssiPreambleDetect:
            return "RssiPreambleDetect";
        case S::Data:
            return "Data";
        case S::Dclk:
            return "Dclk";
    }
    return "?";
}

const DioCell& dio_cell(DioModem modem, int pin, int mapping) {
    return table(modem)[std::clamp(pin, 0, kDioPins - 1)][mapping & 0x03];
}

DioSignal dio_signal(DioModem modem, DioMode mode, int pin, int mapping) {
    const DioCell& c = dio_cell(modem, pin, mapping);
    switch (mode) {
        case DioMode::Rx:
            return c.rx;
        case DioMode::Tx:
            return c.tx;
        case DioMode::Other:
            return c.other;
    }
    return c.other;
}

}  // namespace sim::sx1276
