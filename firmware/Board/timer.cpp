// Millisecond time base, polled one-shot software timers and busy waits.
#include "timer.h"

#include "irq_guard.h"
#include "mmio.h"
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

// The expiry test and the clearing of IsStarted as one step: a stop or restart from an
// interrupt lands either before it (and counts) or after it (and stands).
// A stopped timer is passed without the guard: a start from an interrupt right after this
// read is simply seen at the next scan, as if it had come after this one.
bool take_expiry(TimerEvent_t* t) {
    if (!t->IsStarted) {
        return false;
    }
    const irq::DioIrqGuard guard;
    if (!t->IsStarted) {
        return false;
    }
    const std::uint32_t elapsed = TIMER_GET_TICK() - t->Timestamp;
    if (elapsed < t->ReloadValue) {
        return false;
    }
    t->IsStarted = false;
    return true;
}

// Ticks from `now` until the next scan that can expire a timer: one for a timer already
// due (the scan of this tick is over), none at all (the maximum) without a started timer.
// Read without the guard: an interrupt that starts or stops a timer meanwhile is an
// interrupt other than the tick, which ends the seam's idle skip anyway.
std::uint32_t ticks_to_next_expiry(std::uint32_t now) {
    std::uint32_t next = UINT32_MAX;
    for (const TimerEvent_t* t = timer_head_ptr.Next; t != nullptr; t = t->Next) {
        if (t->IsStarted) {
            const std::uint32_t elapsed = now - t->Timestamp;
            const std::uint32_t left = elapsed < t->ReloadValue ? t->ReloadValue - elapsed : 1;
            next = left < next ? left : next;
        }
    }
    return next;
}

}  // namespace

// Timer records are touched by the main loop (TimerService, callbacks) and, through the
// radio driver and the application's radio callbacks, by the DIO interrupts (TimerStop,
// TimerSetValue, TimerStart). Protected by a DioIrqGuard wherever the main loop makes
// more than one access that belongs together (TimerStart, TimerSetValue, the expiry test
// and clear of TimerService); TimerStop is a single byte store, indivisible on the
// Cortex-M3. In a DIO interrupt the guard changes nothing: no other handler can pre-empt.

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
    const irq::DioIrqGuard guard;  // an interrupt's start must not land between the two
    obj->IsStarted = false;
    obj->ReloadValue = value;
}

void TimerStart(TimerEvent_t* obj) {
    if (obj == nullptr) {
        return;
    }
    // Test and start as one step: an interrupt's start in between would be overwritten
    // with an older timestamp.
    const irq::DioIrqGuard guard;
    if (obj->IsStarted) {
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
        if constexpr (core::kHostSeam) {
            core::tick_idle(ticks_to_next_expiry(systick_local));
        }
        return;
    }
    if (timer_head_ptr.Next == nullptr) {
        return;
    }
    systick_local = TIMER_GET_TICK();
    // The next link is read after the callback returns, so a timer the callback links
    // is visited in this same scan.
    for (TimerEvent_t* t = timer_head_ptr.Next; t != nullptr; t = t->Next) {
        if (take_expiry(t) && t->Callback != nullptr) {
            t->Callback(t->Context);  // with the guard released: it may print or wait
        }
    }
}

TimerTime_t TimerGetCurrentTime() {
    return TIMER_GET_TICK();
}

TimerTime_t TimerGetElapsedTime(TimerTime_t past) {
    return TIMER_GET_TICK() - past;
}

// The start falls anywhere inside a tick, so waiting for ms tick edges could end an
// instant after the call when the first edge is near. Waiting for one edge more makes
// every delay last at least ms (and less than ms + 1) milliseconds; 0 returns at once.
void DelayMs(std::uint32_t ms) {
    if (ms == 0) {
        return;
    }
    const std::uint32_t start = TIMER_GET_TICK();
    for (std::uint32_t elapsed; (elapsed = TIMER_GET_TICK() - start) <= ms;) {
        if constexpr (core::kHostSeam) {
            core::tick_idle(ms + 1 - elapsed);
        }
    }
}
