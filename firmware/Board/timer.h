// Millisecond time base, one-shot software timers polled by the main loop, busy waits.
//
// To use it: TimerInit once per record (links it into the service list), then
// TimerSetValue and TimerStart; call TimerService from the main loop as often as
// possible. Callbacks run in the main loop, never in an interrupt.
// Assumptions: the HAL tick advances once per millisecond from the SysTick.
// Limitations: records are never unlinked; resolution is 1 ms; DelayMs must not be
// called where the tick cannot advance (inside the DIO interrupts).
#pragma once

#include <cstdint>

typedef std::uint32_t TimerTime_t;

typedef struct TimerEvent_s {
    std::uint32_t Timestamp;    // tick at the last start
    std::uint32_t ReloadValue;  // duration from start to expiry, ms
    bool IsStarted;
    bool IsNext2Expire;  // cleared by TimerInit, otherwise unused
    void (*Callback)(void* context);
    void* Context;
    struct TimerEvent_s* Next;
} TimerEvent_t;

TimerTime_t TIMER_GET_TICK();

void TimerInit(TimerEvent_t* obj, void (*callback)(void* context));
void TimerSetValue(TimerEvent_t* obj, std::uint32_t value);
void TimerStart(TimerEvent_t* obj);
void TimerStop(TimerEvent_t* obj);
void TimerService();
TimerTime_t TimerGetCurrentTime();
TimerTime_t TimerGetElapsedTime(TimerTime_t past);
void DelayMs(std::uint32_t ms);
