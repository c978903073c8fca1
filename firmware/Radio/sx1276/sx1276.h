// SX1276 driver: records, constants and operations. The application reaches these only
// through the `Radio` table; the board routes DIO interrupts to the handlers below.
//
// Needs: the board's bus functions (the only road to the chip), its hooks, and the
// polled timers (three time-out timers run in the main loop).
// Assumptions: one transceiver; Radio.Init before anything else. Every operation may also
// be called from an event callback, in a DIO interrupt: the handlers call back last. The
// ones that wait on the tick (a send from sleep, Random, IsChannelFree) then hold the
// other DIO lines off while they wait; the tick, above the DIO lines, keeps counting.
// Fatal configuration errors (LoRa bandwidth index above 2, FSK bandwidth without a code,
// FSK bit rate whose divider does not fit 16 bits, an FSK send of 0 bytes) go to the
// board's SX1276OnConfigError and leave the link unconfigured; a chip that does not
// finish its image calibration within 50 ms goes to SX1276OnChipError (reported, then
// start-up goes on).
// Concurrency: main-loop operations hold a DioIrqGuard (irq_guard.h) while they change
// the driver's state; the DIO handlers and the application callbacks run without one.
// Limitations: the three empty slots of the radio table (IrqProcess, RxBoosted,
// SetRxDutyCycle) have no driver function. Long FSK packets are refilled when DIO1
// (FifoLevel) falls and drained while it is high, which leaves FifoThresh byte times to
// answer the interrupt; a FIFO underrun ends in TxTimeout, an overrun in RxError.
#pragma once

#include <cstdint>

#include "radio.h"
#include "sx1276-board.h"
#include "timer.h"

// --- Constants ---
constexpr std::uint32_t RADIO_WAKEUP_TIME = 1;  // ms
constexpr std::uint8_t LORA_MAC_PRIVATE_SYNCWORD = 0x12;
constexpr std::uint8_t LORA_MAC_PUBLIC_SYNCWORD = 0x34;
constexpr unsigned long SX1276_XTAL_FREQ = 32000000UL;
constexpr std::uint32_t SX1276_PLL_STEP_SHIFT_AMOUNT = 8;
constexpr std::uint32_t SX1276_PLL_STEP_SCALED = SX1276_XTAL_FREQ >>
                                                 (19 - SX1276_PLL_STEP_SHIFT_AMOUNT);
constexpr std::uint32_t RX_TX_BUFFER_SIZE = 256;
constexpr std::int16_t RSSI_OFFSET_LF = -164;
constexpr std::int16_t RSSI_OFFSET_HF = -157;
constexpr std::uint32_t RF_BAND_SPLIT_FREQ = 525000000;

// --- Records ---
typedef struct {
    std::int8_t Power;
    std::uint32_t Fdev;
    std::uint32_t Bandwidth;
    std::uint32_t BandwidthAfc;
    std::uint32_t Datarate;
    std::uint16_t PreambleLen;
    bool FixLen;
    std::uint8_t PayloadLen;
    bool CrcOn;
    bool IqInverted;
    bool RxContinuous;
    std::uint32_t TxTimeout;
    std::uint32_t RxSingleTimeout;
} RadioFskSettings_t;

typedef struct {
    std::uint8_t PreambleDetected;
    std::uint8_t SyncWordDetected;
    std::int8_t RssiValue;
    std::int32_t AfcValue;
    std::uint8_t RxGain;
    std::uint16_t Size;
    std::uint16_t NbBytes;
    std::uint8_t FifoThresh;
    std::uint8_t ChunkSize;
} RadioFskPacketHandler_t;

typedef struct {
    std::int8_t Power;
    std::uint32_t Bandwidth;
    std::uint32_t Datarate;
    bool LowDatarateOptimize;
    std::uint8_t Coderate;
    std::uint16_t PreambleLen;
    bool FixLen;
    std::uint8_t PayloadLen;
    bool CrcOn;
    bool FreqHopOn;
    std::uint8_t HopPeriod;
    bool IqInverted;
    bool RxContinuous;
    std::uint32_t TxTimeout;
    bool PublicNetwork;
} RadioLoRaSettings_t;

typedef struct {
    std::int8_t SnrValue;
    std::int16_t RssiValue;
    std::uint8_t Size;
} RadioLoRaPacketHandler_t;

typedef struct {
    RadioState_t State;
    RadioModems_t Modem;
    std::uint32_t Channel;
    RadioFskSettings_t Fsk;
    RadioFskPacketHandler_t FskPacketHandler;
    RadioLoRaSettings_t LoRa;
    RadioLoRaPacketHandler_t LoRaPacketHandler;
} RadioSettings_t;

typedef struct SX1276_s {
    RadioSettings_t Settings;
} SX1276_t;

typedef struct {
    RadioModems_t Modem;
    std::uint8_t Addr;
    std::uint8_t Value;
} RadioRegisters_t;

// Packed: the rows sit in flash back to back, 5 bytes each instead of 8 (the core reads
// the unaligned bandwidths directly).
typedef struct [[gnu::packed]] {
    std::uint32_t bandwidth;
    std::uint8_t RegValue;
} FskBandwidth_t;

// --- Driver globals ---
extern SX1276_t SX1276;
extern TimerEvent_t TxTimeoutTimer;
extern TimerEvent_t RxTimeoutTimer;
extern TimerEvent_t RxTimeoutSyncWord;
extern const RadioRegisters_t RadioRegsInit[16];
extern const FskBandwidth_t FskBandwidths[22];
extern DioIrqHandler* DioIrq[6];

// --- Operations ---
void SX1276Init(RadioEvents_t* events);
RadioState_t SX1276GetStatus();
void SX1276SetModem(RadioModems_t modem);
void SX1276SetChannel(std::uint32_t freq);
bool SX1276IsChannelFree(std::uint32_t freq, std::uint32_t rxBandwidth, std::int16_t rssiThresh,
                         std::uint32_t maxCarrierSenseTime);
std::uint32_t SX1276Random();
void SX1276SetRxConfig(RadioModems_t modem, std::uint32_t bandwidth, std::uint32_t datarate,
                       std::uint8_t coderate, std::uint32_t bandwidthAfc, std::uint16_t preambleLen,
                       std::uint16_t symbTimeout, bool fixLen, std::uint8_t payloadLen, bool crcOn,
                       bool freqHopOn, std::uint8_t hopPeriod, bool iqInverted, bool rxContinuous);
void SX1276SetTxConfig(RadioModems_t modem, std::int8_t power, std::uint32_t fdev,
                       std::uint32_t bandwidth, std::uint32_t datarate, std::uint8_t coderate,
                       std::uint16_t preambleLen, bool fixLen, bool crcOn, bool freqHopOn,
                       std::uint8_t hopPeriod, bool iqInverted, std::uint32_t timeout);
std::uint32_t SX1276GetTimeOnAir(RadioModems_t modem, std::uint32_t bandwidth,
                                 std::uint32_t datarate, std::uint8_t coderate,
                                 std::uint16_t preambleLen, bool fixLen, std::uint8_t payloadLen,
                                 bool crcOn);
void SX1276Send(std::uint8_t* buffer, std::uint8_t size);
void SX1276SetSleep();
void SX1276SetStby();
void SX1276SetRx(std::uint32_t timeout);
void SX1276SetTx(std::uint32_t timeout);
void SX1276StartCad();
void SX1276SetTxContinuousWave(std::uint32_t freq, std::int8_t power, std::uint16_t time);
std::int16_t SX1276ReadRssi(RadioModems_t modem);
void SX1276SetMaxPayloadLength(RadioModems_t modem, std::uint8_t max);
void SX1276SetPublicNetwork(bool enable);
std::uint32_t SX1276GetWakeupTime();
void SX1276SetOpMode(std::uint8_t opMode);
void SX1276SetAntSwLowPower(bool status);
void SX1276SetRfTxPower(std::int8_t power);
void SX1276WriteFifo(std::uint8_t* buffer, std::uint8_t size);
void SX1276ReadFifo(std::uint8_t* buffer, std::uint8_t size);
void RxChainCalibration();

// --- Conversions and lookups (driver internals, declared for their unit tests) ---
constexpr std::uint8_t kFskBandwidthNoCode = 0xFF;  // GetFskBandwidthRegValue: none fits
std::uint32_t SX1276ConvertFreqInHzToPllStep(std::uint32_t freqInHz);
std::uint32_t SX1276ConvertPllStepToFreqInHz(std::uint32_t pllSteps);
std::uint8_t GetFskBandwidthRegValue(std::uint32_t bw);
std::int8_t SX1276ConvertSnr(std::uint8_t regValue);
std::int16_t SX1276ConvertPacketRssi(std::uint8_t regValue, std::int8_t snr, std::uint32_t channel);
std::uint32_t SX1276GetGfskTimeOnAirNumerator(std::uint16_t preambleLen, bool fixLen,
                                              std::uint8_t payloadLen, bool crcOn);
std::uint32_t SX1276GetLoRaTimeOnAirNumerator(std::uint32_t bandwidth, std::uint32_t datarate,
                                              std::uint8_t coderate, std::uint16_t preambleLen,
                                              bool fixLen, std::uint8_t payloadLen, bool crcOn);
std::uint32_t SX1276GetLoRaBandwidthInHz(std::uint32_t bw);

void SX1276OnDio0Irq(void* context);
void SX1276OnDio1Irq(void* context);
void SX1276OnDio2Irq(void* context);
void SX1276OnDio3Irq(void* context);
void SX1276OnDio4Irq(void* context);
void SX1276OnTimeoutIrq(void* context);
