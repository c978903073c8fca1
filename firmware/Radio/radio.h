// Chip-neutral radio interface: the modems, the radio state, the event callbacks the
// radio reports through, and the operation table through which the application reaches
// the radio. The one instance, `Radio`, binds the table to the SX1276 driver.
//
// Calling order: Radio.Init once, before any other slot. Callbacks run in the context
// that raised the event (DIO interrupt, or the main loop for timer-driven time-outs), and
// may call any slot. RxDone's payload is the driver's own buffer: a reception or an FSK
// send longer than the FIFO started from the callback reuses it, so read the payload first.
#pragma once

#include <cstdint>

typedef enum : std::uint8_t {
    MODEM_FSK = 0,
    MODEM_LORA = 1,
} RadioModems_t;

typedef enum : std::uint8_t {
    RF_IDLE = 0,
    RF_RX_RUNNING = 1,
    RF_TX_RUNNING = 2,
    RF_CAD = 3,
} RadioState_t;

typedef struct {
    void (*TxDone)(void);
    void (*TxTimeout)(void);
    void (*RxDone)(std::uint8_t* payload, std::uint16_t size, std::int16_t rssi, std::int8_t snr);
    void (*RxTimeout)(void);
    void (*RxError)(void);
    void (*FhssChangeChannel)(std::uint8_t currentChannel);
    void (*CadDone)(bool channelActivityDetected);
    void (*GnssDone)(void);
    void (*WifiDone)(void);
} RadioEvents_t;

struct Radio_s {
    void (*Init)(RadioEvents_t* events);
    RadioState_t (*GetStatus)(void);
    void (*SetModem)(RadioModems_t modem);
    void (*SetChannel)(std::uint32_t freq);
    bool (*IsChannelFree)(std::uint32_t freq, std::uint32_t rxBandwidth, std::int16_t rssiThresh,
                          std::uint32_t maxCarrierSenseTime);
    std::uint32_t (*Random)(void);
    void (*SetRxConfig)(RadioModems_t modem, std::uint32_t bandwidth, std::uint32_t datarate,
                        std::uint8_t coderate, std::uint32_t bandwidthAfc,
                        std::uint16_t preambleLen, std::uint16_t symbTimeout, bool fixLen,
                        std::uint8_t payloadLen, bool crcOn, bool freqHopOn,
                        std::uint8_t hopPeriod, bool iqInverted, bool rxContinuous);
    void (*SetTxConfig)(RadioModems_t modem, std::int8_t power, std::uint32_t fdev,
                        std::uint32_t bandwidth, std::uint32_t datarate, std::uint8_t coderate,
                        std::uint16_t preambleLen, bool fixLen, bool crcOn, bool freqHopOn,
                        std::uint8_t hopPeriod, bool iqInverted, std::uint32_t timeout);
    bool (*CheckRfFrequency)(std::uint32_t frequency);
    std::uint32_t (*TimeOnAir)(RadioModems_t modem, std::uint32_t bandwidth,
                               std::uint32_t datarate, std::uint8_t coderate,
                               std::uint16_t preambleLen, bool fixLen, std::uint8_t payloadLen,
                               bool crcOn);
    void (*Send)(std::uint8_t* buffer, std::uint8_t size);
    void (*Sleep)(void);
    void (*Standby)(void);
    void (*Rx)(std::uint32_t timeout);
    void (*StartCad)(void);
    void (*SetTxContinuousWave)(std::uint32_t freq, std::int8_t power, std::uint16_t time);
    std::int16_t (*Rssi)(RadioModems_t modem);
    void (*Write)(std::uint32_t addr, std::uint8_t data);
    std::uint8_t (*Read)(std::uint32_t addr);
    void (*WriteBuffer)(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size);
    void (*ReadBuffer)(std::uint32_t addr, std::uint8_t* buffer, std::uint8_t size);
    void (*SetMaxPayloadLength)(RadioModems_t modem, std::uint8_t max);
    void (*SetPublicNetwork)(bool enable);
    std::uint32_t (*GetWakeupTime)(void);
    void (*IrqProcess)(void);
    void (*RxBoosted)(std::uint32_t timeout);
    void (*SetRxDutyCycle)(std::uint32_t rxTime, std::uint32_t sleepTime);
};

// Defined by the board support, bound to the SX1276 driver.
extern const struct Radio_s Radio;
