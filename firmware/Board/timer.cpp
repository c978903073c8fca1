// Millisecond time base, polled one-shot software timers and busy waits.
#include "timer.h"

#include "stm32f1xx_hal.h"

namespace {

// Head of the service list; only its Next is used. Written by TimerInit (thread mode,
// start-up only); read by TimerService in the main loop. Not touched by interrupts.
TimerEvent_t timer_head_ptr;

// Tick at which the last scan began; main loop only.
std::uint32_t systick_local;

bool is_linked(const TimerEvent_t* obj) {
    for (const TimerEvent_t* t = timer_head_ptr.Next; t != nullptr; t = t->Next) {
        if (t == obj) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Timer records are touched by the main loop (TimerService, callbacks) and, through the
// radio driver and the application's radio callbacks, by the DIO interrupts (TimerStop,
// TimerSetValue, TimerStart). No lock: each field is one access of its own width, which
// the Cortex-M3 performs indivisibly, and nothing more is guaranteed.

TimerTime_t TIMER_GET_TICK() {
    return HAL_GetTick();
}

void TimerInit(TimerEvent_t* obj, void (*callback)(void* context)) {
    if (obj == nullptr || callback == nullptr) {
        return;
    }
    // A record that is already linked is left as it is: resetting its Next would cut
    // off the timers behind it, and appending it again would make a cycle.
    if (is_linked(obj)) {
        return;
    }
    obj->ReloadValue = 0;
    obj->IsStarted = false;
    obj->IsNext2Expire = false;
    obj->Callback = callback;
    obj->Context = nullptr;
    obj->Next = nullptr;

    TimerEvent_t* tail = &timer_head_ptr;
    while (tail->Next != nullptr) {
        tail = tail->Next;
    }
    tail->Next = obj;
}

void TimerSetValue(TimerEvent_t* obj, std::uint32_t value) {
    if (obj == nullptr) {
        return;
    }
    obj->IsStarted = false;
    obj->ReloadValue = value;
}

void TimerStart(TimerEvent_t* obj) {
    if (obj == nullptr || obj->IsStarted) {
        return;
    }
    obj->Timestamp = TIMER_GET_TICK();
    obj->IsStarted = true;
}

void TimerStop(TimerEvent_t* obj) {
    if (obj == nullptr) {
        return;
    }
    obj->IsStarted = false;
}

void TimerService() {
    if (TIMER_GET_TICK() == systick_local) {
        return;
    }
    if (timer_head_ptr.Next == nullptr) {
        return;
    }
    systick_local = TIMER_GET_TICK();
    // The next link is read after the callback returns, so a timer the callback links
    // is visited in this same scan.
    for (TimerEvent_t* t = timer_head_ptr.Next; t != nullptr; t = t->Next) {
        if (!t->IsStarted) {
            continue;
        }
        const std::uint32_t elapsed = TIMER_GET_TICK() - t->Timestamp;
        if (elapsed >= t->ReloadValue) {
            t->IsStarted = false;
            if (t->Callback != nullptr) {
                t->Callback(t->Context);
            }
        }
    }
}

TimerTime_t TimerGetCurrentTime() {
    return TIMER_GET_TICK();
}

TimerTime_t TimerGetElapsedTime(TimerTime_t past) {
    return TIMER_GET_TICK() - past;
}

void DelayMs(std::uint32_t ms) {
    const std::uint32_t start = TIMER_GET_TICK();
    while (TIMER_GET_TICK() - start < ms) {
    }
}
