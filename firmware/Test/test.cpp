// The radio test application: SPI self-test and link set-up, the ten-step script paced
// by TestTimer, and one console report per radio event.
#include "test.h"

#include <stdio.h>

#include <cstdint>

#include "radio.h"
#include "timer.h"

namespace {

// --- Link settings of the test ---
constexpr std::uint32_t RF_FREQUENCY = 470000000;  // Hz
constexpr std::int8_t TX_OUTPUT_POWER = 20;        // dBm
constexpr std::uint32_t LORA_BANDWIDTH = 0;        // index: 125 kHz
constexpr std::uint32_t LORA_SPREADING_FACTOR = 9;
constexpr std::uint8_t LORA_CODINGRATE = 1;         // index: 4/5
constexpr std::uint16_t LORA_PREAMBLE_LENGTH = 8;   // symbols, transmit and receive
constexpr std::uint16_t LORA_SYMBOL_TIMEOUT = 5;    // symbols
constexpr bool LORA_FIX_LENGTH_PAYLOAD_ON = false;  // explicit header
constexpr bool LORA_IQ_INVERSION_ON = false;
constexpr std::uint32_t RX_TIMEOUT_VALUE = 0;     // continuous reception
constexpr std::uint32_t TX_TIMEOUT_VALUE = 3000;  // ms
constexpr std::uint32_t FSK_FDEV_UNUSED = 0;      // LoRa link: no FSK deviation
constexpr std::uint32_t FSK_BANDWIDTH_AFC_UNUSED = 0;
constexpr std::uint8_t FIX_PAYLOAD_LEN_UNUSED = 0;  // variable length: not used
constexpr bool CRC_ON = true;
constexpr bool FREQ_HOP_ON = false;
constexpr std::uint8_t HOP_PERIOD = 0;
constexpr bool RX_CONTINUOUS = true;

// --- Self-test ---
// Chip version register (datasheet: RegVersion, same address on both pages).
constexpr std::uint32_t REG_VERSION = 0x42;
// With the chip asleep in FSK mode after Radio.Init this is RegRxTimeout3 (datasheet),
// a plain read/write register with no side effect, so it proves the bus both ways.
constexpr std::uint32_t REG_SELF_TEST = 0x22;
constexpr std::uint8_t SELF_TEST_VALUE = 0x11;
constexpr std::uint32_t HINT_PERIOD_MS = 2000;

// --- Script ---
constexpr std::uint32_t STEP_PERIOD_MS = 2000;
constexpr std::uint8_t STEP_FIRST_SEND = 0;
constexpr std::uint8_t STEP_SECOND_SEND = 1;
constexpr std::uint8_t STEP_LAST_WAIT = 6;
constexpr std::uint8_t STEP_SLEEP = 7;
constexpr std::uint8_t STEP_WAKE_UP = 8;
constexpr std::uint8_t STEP_CONTINUOUS_WAVE = 9;
constexpr std::uint8_t TEST_PACKET_SIZE = 5;
constexpr std::uint8_t HELLO[TEST_PACKET_SIZE] = {'h', 'e', 'l', 'l', 'o'};
constexpr std::uint8_t WORLD[TEST_PACKET_SIZE] = {'w', 'o', 'r', 'l', 'd'};
// The largest duration the 16-bit argument holds, in seconds.
constexpr std::uint16_t CONTINUOUS_WAVE_TIME_S = 65535;

// Written once by LoRa_Init in thread mode before Radio.Init arms the DIO interrupts; from
// then on only read, by the driver in the DIO interrupts and the main loop.
RadioEvents_t RadioEvents;

void CopyPacket(const std::uint8_t (&packet)[TEST_PACKET_SIZE]) {
    for (std::uint8_t i = 0; i < TEST_PACKET_SIZE; i++) {
        LoRa_TX_buffer[i] = packet[i];
    }
}

// Continuous reception after every event but a successful one.
void ListenAgain() {
    Radio.Rx(RX_TIMEOUT_VALUE);
}

}  // namespace

// Main loop only: started by LoRa_Test_Main and by each step, expired by TimerService.
TimerEvent_t TestTimer;
// Main loop only: written by steps 0 and 1 and copied to the chip's FIFO by Radio.Send
// before the step returns.
std::uint8_t LoRa_TX_buffer[BUFFER_SIZE];
// DIO interrupt only (OnRxDone); nothing in the firmware reads it back.
std::uint8_t LoRa_RX_buffer[BUFFER_SIZE];

void LoRa_Init() {
    RadioEvents.TxDone = OnTxDone;
    RadioEvents.TxTimeout = OnTxTimeout;
    RadioEvents.RxDone = OnRxDone;
    RadioEvents.RxTimeout = OnRxTimeout;
    RadioEvents.RxError = OnRxError;
    Radio.Init(&RadioEvents);

    const std::uint8_t ID = Radio.Read(REG_VERSION);
    Radio.Write(REG_SELF_TEST, SELF_TEST_VALUE);
    const std::uint8_t Test_Reg = Radio.Read(REG_SELF_TEST);
    const bool passed = Test_Reg == SELF_TEST_VALUE;
    printf("chip version = 0x%02X\r\ntest_reg = 0x%02X\r\nspi read/write test %s\r\n", ID, Test_Reg,
           passed ? "passed" : "failed");
    if (!passed) {
        // Without a working bus nothing below could reach the chip; only a reset helps.
        for (;;) {
            printf("please check spi connect or your software.\r\n");
            DelayMs(HINT_PERIOD_MS);
        }
    }

    Radio.SetChannel(RF_FREQUENCY);
    Radio.SetTxConfig(MODEM_LORA, TX_OUTPUT_POWER, FSK_FDEV_UNUSED, LORA_BANDWIDTH,
                      LORA_SPREADING_FACTOR, LORA_CODINGRATE, LORA_PREAMBLE_LENGTH,
                      LORA_FIX_LENGTH_PAYLOAD_ON, CRC_ON, FREQ_HOP_ON, HOP_PERIOD,
                      LORA_IQ_INVERSION_ON, TX_TIMEOUT_VALUE);
    Radio.SetRxConfig(MODEM_LORA, LORA_BANDWIDTH, LORA_SPREADING_FACTOR, LORA_CODINGRATE,
                      FSK_BANDWIDTH_AFC_UNUSED, LORA_PREAMBLE_LENGTH, LORA_SYMBOL_TIMEOUT,
                      LORA_FIX_LENGTH_PAYLOAD_ON, FIX_PAYLOAD_LEN_UNUSED, CRC_ON, FREQ_HOP_ON,
                      HOP_PERIOD, LORA_IQ_INVERSION_ON, RX_CONTINUOUS);
    Radio.SetMaxPayloadLength(MODEM_LORA, BUFFER_SIZE);
    Radio.Rx(RX_TIMEOUT_VALUE);
    printf("lora init finish.\r\n");
}

void LoRa_Test_Main() {
    TimerInit(&TestTimer, LoRa_Test_Handle);
    TimerSetValue(&TestTimer, STEP_PERIOD_MS);
    TimerStart(&TestTimer);
    for (;;) {
        TimerService();
    }
}

void LoRa_Test_Handle(void* /*context*/) {
    // Main loop only: the number of the next step.
    static std::uint8_t test_cnt = 0;

    if (test_cnt == STEP_FIRST_SEND) {
        CopyPacket(HELLO);
        Radio.Send(LoRa_TX_buffer, TEST_PACKET_SIZE);
        printf("lora send :hello\r\n");
    } else if (test_cnt == STEP_SECOND_SEND) {
        CopyPacket(WORLD);
        Radio.Send(LoRa_TX_buffer, TEST_PACKET_SIZE);
        printf("lora send :world\r\n");
    } else if (test_cnt <= STEP_LAST_WAIT)
        printf("lora waiting to receive\r\n");
    else if (test_cnt == STEP_SLEEP) {
        Radio.Sleep();
        printf("lora sleep\r\n");
    } else if (test_cnt == STEP_WAKE_UP) {
        Radio.Rx(RX_TIMEOUT_VALUE);
        printf("lora wake up\r\n");
    } else {
        Radio.SetTxContinuousWave(RF_FREQUENCY, TX_OUTPUT_POWER, CONTINUOUS_WAVE_TIME_S);
        printf("lora tx continuous wave\r\n");
        // The script is over: the counter stays and the step timer is not restarted.
        return;
    }
    test_cnt++;
    TimerStart(&TestTimer);
}

void OnTxDone() {
    ListenAgain();
    printf("TxDone\r\n");
}

void OnTxTimeout() {
    ListenAgain();
    printf("TxTimeout\r\n");
}

void OnRxTimeout() {
    ListenAgain();
    printf("RxTimeout\r\n");
}

void OnRxError() {
    ListenAgain();
    printf("RxError\r\n");
}

void OnRxDone(std::uint8_t* payload, std::uint16_t size, std::int16_t rssi, std::int8_t snr) {
    const std::uint16_t kept = size < BUFFER_SIZE ? size : BUFFER_SIZE;
    for (std::uint16_t i = 0; i < kept; i++) {
        LoRa_RX_buffer[i] = payload[i];
    }
    PrintRxReport(payload, size, rssi, snr);
    // Continuous reception is still running (datasheet: RxContinuous stays in receive
    // after RxDone), so no Radio.Rx here.
}
