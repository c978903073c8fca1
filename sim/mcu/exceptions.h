// Cortex-M3 exception numbers and their names, as the vector table orders them and the
// IPSR shows them: the one definition the models and both code runners use.
#pragma once

#include <string>

namespace sim::exc {

constexpr int kThread = 0;  // no exception active (IPSR 0)
constexpr int kReset = 1;
constexpr int kNmi = 2;
constexpr int kHardFault = 3;
constexpr int kMemManage = 4;
constexpr int kBusFault = 5;
constexpr int kUsageFault = 6;
constexpr int kSvCall = 11;
constexpr int kDebugMon = 12;
constexpr int kPendSv = 14;
constexpr int kSysTick = 15;
constexpr int kIrq0 = 16;  // external interrupt n is exception 16 + n
constexpr int kIrqs = 60;  // STM32F103xE
constexpr int kCount = kIrq0 + kIrqs;

// "HardFault", "SysTick", "IRQ 23", "thread" for 0; as reason texts print them.
std::string name(int exception);

// Core cycles of an exception transition on the Cortex-M3 (technical reference manual,
// exception timing): entry with stacking, return with unstacking, and a tail-chain from
// one handler straight into the next pending one.
constexpr unsigned kEntryCycles = 12;
constexpr unsigned kReturnCycles = 10;
constexpr unsigned kTailChainCycles = 6;

// The configurable faults (MemManage, BusFault, UsageFault).
constexpr bool is_configurable_fault(int exception) {
    return exception >= kMemManage && exception <= kUsageFault;
}

}  // namespace sim::exc
