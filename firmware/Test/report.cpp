// The received-packet report both test applications print.
#include <stdio.h>

#include "test.h"

void PrintRxReport(const std::uint8_t* payload, std::uint16_t size, std::int16_t rssi,
                   std::int8_t snr) {
    printf("RxDone,size=%d,rssi=%d,snr=%d,data=\r\n", size, rssi, snr);
    // A 16-bit index: an 8-bit one would never reach a size above 255 and spin here
    // forever inside the interrupt. The driver delivers at most 255 bytes (one length
    // byte), so for every real packet the dump is the same.
    for (std::uint16_t i = 0; i < size; i++) {
        printf("[%02X] ", payload[i]);
    }
    printf("\r\n");
}
