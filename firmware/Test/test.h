// The radio test application: bring-up with the SPI self-test, then the ten-step link
// test script and the event reports on the console.
#pragma once

#include <cstdint>

#include "timer.h"

constexpr std::uint32_t BUFFER_SIZE = 255;

extern TimerEvent_t TestTimer;
extern std::uint8_t LoRa_TX_buffer[BUFFER_SIZE];
extern std::uint8_t LoRa_RX_buffer[BUFFER_SIZE];

// Returns only when the self-test passed.
void LoRa_Init();
// The main loop; never returns.
void LoRa_Test_Main();
void LoRa_Test_Handle(void* context);

void OnTxDone();
void OnTxTimeout();
void OnRxDone(std::uint8_t* payload, std::uint16_t size, std::int16_t rssi, std::int8_t snr);
void OnRxTimeout();
void OnRxError();
// The report of a received packet: a header line with size, RSSI and SNR, then one line
// with every byte as "[XX] ".
void PrintRxReport(const std::uint8_t* payload, std::uint16_t size, std::int16_t rssi,
                   std::int8_t snr);
