// The FSK link test application, a second firmware beside the LoRa test: it sends one
// packet per case of a fixed table (link setting x length x state the radio is in x
// console load) to a peer that echoes what it hears, and reports every radio event on the
// console, the received packets as hex dumps. A run on the virtual board with an echoing
// peer per link channel shows, case by case, that what left is what was asked and that
// what came back is what the peer sent, or that an error was reported.
//
// Same entry points as the LoRa test (main calls LoRa_Init, then LoRa_Test_Main).
#include <stdio.h>

#include <cstdint>

#include "radio.h"
#include "test.h"
#include "timer.h"

namespace {

// --- Links: each on its own channel, so one echoing peer per link hears only its own ---
constexpr std::uint32_t BASE_FREQUENCY = 470000000;  // Hz
constexpr std::uint32_t CHANNEL_SPACING = 2000000;   // Hz, wider than any link's signal
constexpr std::int8_t TX_OUTPUT_POWER = 14;          // dBm
constexpr std::uint16_t FSK_PREAMBLE_BYTES = 5;
constexpr std::uint32_t FSK_MIN_FDEV = 5000;  // Hz
constexpr bool CRC_ON = true;
constexpr std::uint32_t TX_TIMEOUT_MS = 4000;  // above the longest packet at 1.2 kb/s
constexpr std::uint16_t SYMBOL_TIMEOUT_UNUSED = 0;
constexpr std::uint8_t CODERATE_UNUSED = 0;
constexpr bool RX_CONTINUOUS = true;

struct Link {
    std::uint32_t bitrate;  // bit/s
    bool fixLen;
};
constexpr Link LINKS[] = {
    {1200, false}, {1200, true},    {4800, false},  {4800, true},    {38400, false},
    {38400, true}, {100000, false}, {100000, true}, {250000, false}, {250000, true},
};

// --- Cases of each link: lengths around the FIFO size and up to the largest ---
constexpr std::uint8_t LENGTHS[] = {1, 2, 63, 64, 65, 200, 255};
enum class Start : std::uint8_t { Receiving, Standby, Sleeping };
constexpr const char* START_NAMES[] = {"rx", "standby", "sleep"};
constexpr std::uint8_t START_COUNT = 3;
// Lines the main loop prints while a packet is on its way (every other case).
constexpr std::uint8_t LOAD_LINES = 4;
// Settling time after entering the start state, and the slack on every wait.
constexpr std::uint32_t SETTLE_MS = 5;
constexpr std::uint32_t WAIT_SLACK_MS = 200;
constexpr std::uint32_t BITS_PER_BYTE = 8;
constexpr std::uint32_t MS_PER_S = 1000;
constexpr std::uint32_t FSK_FRAMING_BYTES = 5 + 3 + 1 + 2;  // preamble, sync, length, CRC
// Time the peer takes to answer, as the test configures it, with margin.
constexpr std::uint32_t ECHO_DELAY_MS = 50;

// Written by the DIO interrupts (callbacks), read and cleared by the main loop before it
// starts the activity that sets them; single-byte accesses.
volatile bool TxEnded = false;
volatile bool RxEnded = false;

// Read by the driver (main loop and DIO interrupts); constant after start-up.
RadioEvents_t FskEvents = {OnTxDone, OnTxTimeout, OnRxDone, OnRxTimeout, OnRxError,
                           nullptr,  nullptr,     nullptr,  nullptr};

// Modulation index 1 (deviation half the bit rate), at least 5 kHz.
std::uint32_t FdevFor(const Link& link) {
    return link.bitrate / 2 > FSK_MIN_FDEV ? link.bitrate / 2 : FSK_MIN_FDEV;
}

// Single-sided receiver bandwidth: deviation plus half the bit rate.
std::uint32_t BandwidthFor(const Link& link) {
    return FdevFor(link) + link.bitrate / 2;
}

// The longest a packet of `length` bytes takes on this link, plus slack.
std::uint32_t PacketMs(const Link& link, std::uint8_t length) {
    return (FSK_FRAMING_BYTES + length) * BITS_PER_BYTE * MS_PER_S / link.bitrate + 1 +
           WAIT_SLACK_MS;
}

void Configure(std::uint8_t index, std::uint8_t length) {
    const Link& link = LINKS[index];
    Radio.SetChannel(BASE_FREQUENCY + index * CHANNEL_SPACING);
    Radio.SetTxConfig(MODEM_FSK, TX_OUTPUT_POWER, FdevFor(link), 0, link.bitrate, CODERATE_UNUSED,
                      FSK_PREAMBLE_BYTES, link.fixLen, CRC_ON, false, 0, false, TX_TIMEOUT_MS);
    Radio.SetRxConfig(MODEM_FSK, BandwidthFor(link), link.bitrate, CODERATE_UNUSED,
                      BandwidthFor(link), FSK_PREAMBLE_BYTES, SYMBOL_TIMEOUT_UNUSED, link.fixLen,
                      length, CRC_ON, false, 0, false, RX_CONTINUOUS);
}

void EnterStart(Start start) {
    switch (start) {
        case Start::Receiving:
            Radio.Rx(0);
            break;
        case Start::Standby:
            Radio.Standby();
            break;
        case Start::Sleeping:
            Radio.Sleep();
            break;
    }
    DelayMs(SETTLE_MS);
}

// Runs the timer service (the driver's time-outs) until the flag is set or ms have passed.
bool WaitFor(const volatile bool& flag, std::uint32_t ms) {
    const TimerTime_t start = TimerGetCurrentTime();
    while (!flag) {
        TimerService();
        if (TimerGetElapsedTime(start) > ms) {
            return false;
        }
    }
    return true;
}

// Out of line: its locals (the arguments of the case line) must not sit under the
// bring-up's deep printing chain, which they would once inlined into the start-up.
[[gnu::noinline]] void RunCase(std::uint8_t link, std::uint8_t number, std::uint8_t length) {
    const Start start = static_cast<Start>(number % START_COUNT);
    const bool load = number % 2 == 1;
    Configure(link, length);
    EnterStart(start);
    for (std::uint16_t i = 0; i < length; i++) {
        LoRa_TX_buffer[i] = static_cast<std::uint8_t>(link * 31 + number * 7 + i);
    }
    printf("case %d.%d: %d bytes at %d b/s, %s length, from %s%s\r\n", link, number, length,
           static_cast<int>(LINKS[link].bitrate), LINKS[link].fixLen ? "fixed" : "variable",
           START_NAMES[static_cast<std::uint8_t>(start)], load ? ", console load" : "");
    TxEnded = false;
    RxEnded = false;
    Radio.Send(LoRa_TX_buffer, length);
    if (load) {
        for (std::uint8_t i = 0; i < LOAD_LINES; i++) {
            printf("load %d: the main loop prints while the packet is on its way\r\n", i);
        }
    }
    if (!WaitFor(TxEnded, TX_TIMEOUT_MS + WAIT_SLACK_MS)) {
        printf("no transmit event\r\n");
        return;
    }
    if (!WaitFor(RxEnded, 2 * PacketMs(LINKS[link], length) + ECHO_DELAY_MS)) {
        printf("no echo\r\n");
    }
}

}  // namespace

// Main loop only: the FSK test has no step timer of its own; the record exists for the
// shared application interface.
TimerEvent_t TestTimer;
// Main loop only: the packet of the current case, copied into the chip by Radio.Send.
std::uint8_t LoRa_TX_buffer[BUFFER_SIZE];

void LoRa_Init() {
    Radio.Init(&FskEvents);
    Radio.SetModem(MODEM_FSK);
    printf("fsk init finish.\r\n");
}

void LoRa_Test_Main() {
    constexpr std::uint8_t links = sizeof LINKS / sizeof LINKS[0];
    for (std::uint8_t link = 0; link < links; link++) {
        for (std::uint8_t number = 0; number < sizeof LENGTHS; number++) {
            RunCase(link, number, LENGTHS[number]);
        }
    }
    Radio.Sleep();
    printf("fsk test done.\r\n");
    for (;;) {
        TimerService();
    }
}

void LoRa_Test_Handle(void* /*context*/) {}

void OnTxDone() {
    Radio.Rx(0);  // listen for the echo
    printf("TxDone\r\n");
    TxEnded = true;
}

void OnTxTimeout() {
    Radio.Rx(0);
    printf("TxTimeout\r\n");
    TxEnded = true;
}

void OnRxTimeout() {
    Radio.Rx(0);
    printf("RxTimeout\r\n");
    RxEnded = true;
}

void OnRxError() {
    Radio.Rx(0);
    printf("RxError\r\n");
    RxEnded = true;
}

void OnRxDone(std::uint8_t* payload, std::uint16_t size, std::int16_t rssi, std::int8_t snr) {
    PrintRxReport(payload, size, rssi, snr);
    RxEnded = true;
}
