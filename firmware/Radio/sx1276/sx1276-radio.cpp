// The constant `Radio` instance: the chip-neutral radio interface bound to the SX1276
// driver. In a file of its own so that everything that links the driver (the image, the
// host build, the driver fuzzer's board) uses this one table.
#include "radio.h"
#include "sx1276-board.h"
#include "sx1276.h"

// The radio operation table: the chip-neutral interface bound to the SX1276 driver. The
// last three operations have no counterpart on this chip and stay empty; no caller uses
// them.
const struct Radio_s Radio = {
    SX1276Init,                 // Init
    SX1276GetStatus,            // GetStatus
    SX1276SetModem,             // SetModem
    SX1276SetChannel,           // SetChannel
    SX1276IsChannelFree,        // IsChannelFree
    SX1276Random,               // Random
    SX1276SetRxConfig,          // SetRxConfig
    SX1276SetTxConfig,          // SetTxConfig
    SX1276CheckRfFrequency,     // CheckRfFrequency
    SX1276GetTimeOnAir,         // TimeOnAir
    SX1276Send,                 // Send
    SX1276SetSleep,             // Sleep
    SX1276SetStby,              // Standby
    SX1276SetRx,                // Rx
    SX1276StartCad,             // StartCad
    SX1276SetTxContinuousWave,  // SetTxContinuousWave
    SX1276ReadRssi,             // Rssi
    SX1276Write,                // Write
    SX1276Read,                 // Read
    SX1276WriteBuffer,          // WriteBuffer
    SX1276ReadBuffer,           // ReadBuffer
    SX1276SetMaxPayloadLength,  // SetMaxPayloadLength
    SX1276SetPublicNetwork,     // SetPublicNetwork
    SX1276GetWakeupTime,        // GetWakeupTime
    nullptr,                    // IrqProcess
    nullptr,                    // RxBoosted
    nullptr,                    // SetRxDutyCycle
};
