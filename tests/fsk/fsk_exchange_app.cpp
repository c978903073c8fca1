// A test application for two boards on one air (the entry points of the firmware's test
// applications): the boards take turns sending the cases of a fixed table (link setting x
// packet length), each answering the packet it heard with the next case, so that every
// case crosses the air once, board to board. A board that hears nothing within its first
// listening time sends case 0. Before each reception the board prints the case it listens
// for ("listen N"), then every radio event; a received packet with its size and a 32-bit
// FNV-1a hash of its bytes (a dump would cost a world step per console character). The
// test (fsk_exchange_test.cpp) compares them with the table.
#include <stdio.h>

#include <cstdint>

#include "radio.h"
#include "test.h"
#include "timer.h"

namespace {

constexpr std::uint32_t FREQUENCY = 470000000;  // Hz
constexpr std::int8_t TX_OUTPUT_POWER = 14;     // dBm
constexpr std::uint16_t FSK_PREAMBLE_BYTES = 5;
constexpr std::uint32_t FSK_MIN_FDEV = 5000;  // Hz
constexpr bool CRC_ON = true;
constexpr std::uint32_t TX_TIMEOUT_MS = 4000;  // above the longest packet at 1.2 kb/s
constexpr std::uint16_t SYMBOL_TIMEOUT_UNUSED = 0;
constexpr std::uint8_t CODERATE_UNUSED = 0;
constexpr bool RX_CONTINUOUS = true;
constexpr std::uint32_t FIRST_LISTEN_MS = 1000;
// The answer waits this long, so the other board is listening again when it starts.
constexpr std::uint32_t ANSWER_DELAY_MS = 20;
constexpr std::uint32_t WAIT_SLACK_MS = 200;
constexpr std::uint32_t BITS_PER_BYTE = 8;
constexpr std::uint32_t MS_PER_S = 1000;
constexpr std::uint32_t FSK_FRAMING_BYTES = 5 + 3 + 1 + 2;  // preamble, sync, length, CRC
// 32-bit FNV-1a.
constexpr std::uint32_t FNV_OFFSET = 2166136261u;
constexpr std::uint32_t FNV_PRIME = 16777619u;

struct Link {
    std::uint32_t bitrate;  // bit/s
    bool fixLen;
};
constexpr Link LINKS[] = {{1200, false}, {1200, true},    {38400, false},
                          {38400, true}, {250000, false}, {250000, true}};
constexpr std::uint16_t LINK_COUNT = sizeof LINKS / sizeof LINKS[0];
// The edges of the FIFO (64 bytes) and of the length byte, then four lengths drawn at
// random once (kept fixed so runs repeat).
constexpr std::uint8_t LENGTHS[] = {1, 2, 63, 64, 65, 127, 128, 255, 17, 100, 190, 231};
constexpr std::uint16_t LENGTH_COUNT = sizeof LENGTHS;
constexpr std::uint16_t CASES = LINK_COUNT * LENGTH_COUNT;

// Written by the DIO interrupts (callbacks), read and cleared by the main loop before it
// starts the activity that sets them; single-byte accesses.
volatile bool TxEnded = false;
volatile bool RxEnded = false;
volatile bool RxGood = false;

// Read by the driver (main loop and DIO interrupts); constant after start-up.
RadioEvents_t ExchangeEvents = {OnTxDone, OnTxTimeout, OnRxDone, OnRxTimeout, OnRxError,
                                nullptr,  nullptr,     nullptr,  nullptr};

const Link& LinkOf(std::uint16_t c) {
    return LINKS[c / LENGTH_COUNT];
}

std::uint8_t LengthOf(std::uint16_t c) {
    return LENGTHS[c % LENGTH_COUNT];
}

std::uint32_t FdevFor(const Link& link) {
    return link.bitrate / 2 > FSK_MIN_FDEV ? link.bitrate / 2 : FSK_MIN_FDEV;
}

std::uint32_t BandwidthFor(const Link& link) {
    return FdevFor(link) + link.bitrate / 2;
}

std::uint32_t PacketMs(std::uint16_t c) {
    return (FSK_FRAMING_BYTES + LengthOf(c)) * BITS_PER_BYTE * MS_PER_S / LinkOf(c).bitrate + 1 +
           WAIT_SLACK_MS;
}

void Configure(std::uint16_t c) {
    const Link& link = LinkOf(c);
    Radio.SetChannel(FREQUENCY);
    Radio.SetTxConfig(MODEM_FSK, TX_OUTPUT_POWER, FdevFor(link), 0, link.bitrate, CODERATE_UNUSED,
                      FSK_PREAMBLE_BYTES, link.fixLen, CRC_ON, false, 0, false, TX_TIMEOUT_MS);
    Radio.SetRxConfig(MODEM_FSK, BandwidthFor(link), link.bitrate, CODERATE_UNUSED,
                      BandwidthFor(link), FSK_PREAMBLE_BYTES, SYMBOL_TIMEOUT_UNUSED, link.fixLen,
                      LengthOf(c), CRC_ON, false, 0, false, RX_CONTINUOUS);
}

// Set by the wait timer's callback (main loop, from the timer service); read and cleared
// by the main loop.
bool WaitOver = false;

void OnWaitOver(void* /*context*/) {
    WaitOver = true;
}

// Runs the timer service (the driver's time-outs) until the flag is set or ms have passed.
// The limit is a timer of its own, so that the timer service knows how long the main loop
// may sleep (the host build skips that time).
bool WaitFor(const volatile bool& flag, std::uint32_t ms) {
    WaitOver = false;
    TimerSetValue(&TestTimer, ms);
    TimerStart(&TestTimer);
    while (!flag && !WaitOver) {
        TimerService();
    }
    TimerStop(&TestTimer);
    return flag;
}

// Listens for case `c` for at most `ms`; true when a packet was received.
bool Listen(std::uint16_t c, std::uint32_t ms) {
    Configure(c);
    printf("listen %d\r\n", c);
    RxEnded = false;
    RxGood = false;
    Radio.Rx(0);
    if (!WaitFor(RxEnded, ms)) {
        printf("nothing heard\r\n");
    }
    Radio.Standby();
    return RxGood;
}

void Send(std::uint16_t c) {
    Configure(c);
    const std::uint8_t length = LengthOf(c);
    for (std::uint16_t i = 0; i < length; i++) {
        LoRa_TX_buffer[i] = static_cast<std::uint8_t>(c * 37 + i * 11 + 5);
    }
    printf("send %d\r\n", c);
    TxEnded = false;
    Radio.Send(LoRa_TX_buffer, length);
    if (!WaitFor(TxEnded, TX_TIMEOUT_MS + WAIT_SLACK_MS)) {
        printf("no transmit event\r\n");
    }
}

}  // namespace

// Main loop only: the time limit of every wait.
TimerEvent_t TestTimer;
// Main loop only: the packet of the current case, copied into the chip by Radio.Send.
std::uint8_t LoRa_TX_buffer[BUFFER_SIZE];

void LoRa_Init() {
    TimerInit(&TestTimer, OnWaitOver);
    Radio.Init(&ExchangeEvents);
    Radio.SetModem(MODEM_FSK);
    printf("exchange init finish.\r\n");
}

void LoRa_Test_Main() {
    std::uint16_t next = Listen(0, FIRST_LISTEN_MS) ? 1 : 0;
    while (next < CASES) {
        if (next != 0) {
            DelayMs(ANSWER_DELAY_MS);
        }
        Send(next);
        if (next + 1 >= CASES) {
            break;
        }
        // Whatever happens to the answer, the case after it is this board's again.
        Listen(static_cast<std::uint16_t>(next + 1), 2 * PacketMs(next + 1) + ANSWER_DELAY_MS);
        next = static_cast<std::uint16_t>(next + 2);
    }
    Radio.Sleep();
    printf("exchange done.\r\n");
    for (;;) {
        TimerService();
    }
}

void LoRa_Test_Handle(void* /*context*/) {}

void OnTxDone() {
    printf("TxDone\r\n");
    TxEnded = true;
}

void OnTxTimeout() {
    printf("TxTimeout\r\n");
    TxEnded = true;
}

void OnRxTimeout() {
    printf("RxTimeout\r\n");
}

void OnRxError() {
    printf("RxError\r\n");
}

void OnRxDone(std::uint8_t* payload, std::uint16_t size, std::int16_t /*rssi*/,
              std::int8_t /*snr*/) {
    std::uint32_t hash = FNV_OFFSET;
    for (std::uint16_t i = 0; i < size; i++) {
        hash = (hash ^ payload[i]) * FNV_PRIME;
    }
    printf("RxDone,size=%d,fnv=%08lx\r\n", size, static_cast<unsigned long>(hash));
    RxGood = true;
    RxEnded = true;
}
