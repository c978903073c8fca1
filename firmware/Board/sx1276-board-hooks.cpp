// The driver's board hooks this module has nothing to drive for: no antenna switch, a
// free-running crystal, and no band limit of its own.
#include <cstdint>

#include "sx1276-board.h"

void SX1276AntSwInit() {}
void SX1276AntSwDeInit() {}
void SX1276SetAntSw(std::uint8_t /*opMode*/) {}
void SX1276AntSwTx() {}
void SX1276AntSwRx() {}
void SX1276AntSwOff() {}
void SX1276SetBoardTcxo(std::uint8_t /*state*/) {}

std::uint32_t SX1276GetBoardTcxoWakeupTime() {
    return 0;
}

bool SX1276CheckRfFrequency(std::uint32_t /*frequency*/) {
    return true;
}
