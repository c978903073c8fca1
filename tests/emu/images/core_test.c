/* Image for the emulator core tests: one scenario per run, chosen by the test device. */
#include <stdint.h>

#include "test_device.h"

/* Boots a bare-metal image and runs the one scenario that the test device names. Start-up copies
   .data, clears .bss and enters main, which reads the scenario number, sets exception priorities
   and branches on the number. Handlers and scenarios both report by appending words to the
   device's log, so the order of the entries shows the order of execution. The HardFault and IRQ1
   handlers also read the scenario number to choose what they do. A scenario that leaves the switch
   logs 0xE0D and then sleeps; the others stay in a loop or a fault handler. */
enum {
    kStacking = 1,
    kPreempt = 2,
    kPrimask = 3,
    kSysTickWfi = 4,
    kBusyWait = 5,
    kUndefined = 6,
    kUnmapped = 7,
    kErrorHandler = 8,
    kThreadExcReturn = 9,
    kLockup = 10,
    kDeepStack = 11,
    kAlignedFrame = 12,
    kSvc = 13,
    kChainedBusy = 14,
};

extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
void Reset_Handler(void);
void HardFault_Handler(void);
void SysTick_Handler(void);
void SVC_Handler(void);
void IRQ0_Handler(void);
void IRQ1_Handler(void);
void IRQ2_Handler(void);
void IRQ3_Handler(void);
void Default_Handler(void);
void stacking_scenario(void);
void aligned_frame_scenario(void);
int main(void);

/* The index is the exception number: 11 is SVC, 15 SysTick and 16 + n is IRQ n, so a write of 17
   to TD_PEND runs IRQ1_Handler. Entry 0 is the initial stack pointer, not code. */
__attribute__((section(".vectors"), used)) void (*const vectors[32])(void) = {
    (void (*)(void)) & _estack,
    Reset_Handler,
    Default_Handler,
    HardFault_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    0,
    0,
    0,
    0,
    SVC_Handler,
    Default_Handler,
    0,
    Default_Handler,
    SysTick_Handler,
    IRQ0_Handler,
    IRQ1_Handler,
    IRQ2_Handler,
    IRQ3_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler};

static uint32_t scenario;       /* main only, set before any interrupt */
static volatile uint32_t ticks; /* SysTick writes, main reads (32-bit store is atomic) */
static volatile uint32_t data_word = 0x600DDA7Au; /* main only; checks the .data copy */

void Reset_Handler(void) {
    uint32_t* src = &_sidata;
    /* Linker symbols carry their value in their address, hence the &. Until this copy is done
       data_word does not hold its initial value. */
    for (uint32_t* dst = &_sdata; dst < &_edata;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = &_sbss; dst < &_ebss;) {
        *dst++ = 0;
    }
    main();
    for (;;) {
    }
}

/* (architecture manual: a pend by a store is only sure to be recognised after DSB; ISB) */
static inline void barrier(void) {
    __asm volatile("dsb\n isb" ::: "memory");
}

/* Has to be inlined and run before the handler makes a call, because a call overwrites LR. */
static inline uint32_t get_lr(void) {
    uint32_t v;
    __asm volatile("mov %0, lr" : "=r"(v));
    return v;
}

void Default_Handler(void) {
    TD_LOG = 0xDEAD;
    for (;;) {
    }
}

void HardFault_Handler(void) {
    uint32_t* frame;
    /* Entry stacks r0-r3, r12, lr, pc, xpsr, so frame[6] is the PC as long as nothing is pushed
       before sp is read. */
    __asm volatile("mov %0, sp" : "=r"(frame));
    TD_LOG = 0xFA17;
    TD_LOG = frame[6]; /* stacked PC */
    if (scenario == kLockup) {
        /* A fault raised at HardFault priority cannot be taken again, so the core locks up. */
        __asm volatile("udf #1");
    }
    for (;;) {
    }
}

void SysTick_Handler(void) {
    ticks = ticks + 1;
}

void SVC_Handler(void) {
    TD_LOG = 0x5C;
}

void IRQ1_Handler(void) {
    TD_LOG = 0x100;
    if (scenario == kPreempt) {
        /* In kPreempt the log reads 0x100, 0x200, IRQ2's LR, 0x201, 0x300, 0x101, then main's 0x1. */
        TD_PEND = 18; /* higher priority: runs inside this handler */
        barrier();
    }
    TD_LOG = 0x101;
}

void IRQ2_Handler(void) {
    const uint32_t lr = get_lr();
    TD_LOG = 0x200;
    TD_LOG = lr;
    TD_PEND = 19; /* same priority: waits until this one returns */
    TD_LOG = 0x201;
}

void IRQ3_Handler(void) {
    TD_LOG = 0x300;
}

/* A call in a busy loop: interrupts land between chained blocks of caller and callee. */
__attribute__((noinline)) static uint32_t mix(uint32_t acc, uint32_t i) {
    /* Unsigned arithmetic wraps, and each result feeds the next call, so a register damaged by an
       interrupt would change the final value. */
    return (acc ^ i) * 2654435761u + (acc >> 7);
}

static uint32_t recurse(uint32_t n) {
    /* Volatile keeps 64 bytes in use at each level; recurse(8) nests nine calls and returns 8 + 7
       + ... + 0 = 36. */
    volatile uint8_t pad[64];
    pad[0] = (uint8_t)n;
    return n == 0 ? pad[0] : recurse(n - 1) + pad[0];
}

int main(void) {
    scenario = TD_SCENARIO;
    TD_LOG = data_word;
    /* A lower number is more urgent: 18 and 19 (0x40) preempt 17 (0x80), and SysTick (0xF0) yields
       to them all. */
    TD_PRIO = (15u << 8) | 0xF0u;
    TD_PRIO = (17u << 8) | 0x80u;
    TD_PRIO = (18u << 8) | 0x40u;
    TD_PRIO = (19u << 8) | 0x40u;
    switch (scenario) {
        case kStacking:
            stacking_scenario();
            break;
        case kAlignedFrame:
            aligned_frame_scenario();
            break;
        case kPreempt:
            TD_PEND = 17;
            barrier();
            TD_LOG = 0x1;
            break;
        case kPrimask:
            __asm volatile("cpsid i");
            /* Stays pending while PRIMASK is set, so 0x1 is logged before IRQ1's 0x100. */
            TD_PEND = 17;
            TD_LOG = 0x1;
            __asm volatile("cpsie i");
            TD_LOG = 0x2;
            break;
        case kSysTickWfi:
            TD_TICK = 1000;
            while (ticks < 10) {
                __asm volatile("wfi");
            }
            TD_LOG = ticks;
            /* Spins without wfi, so these ticks must interrupt running code rather than wake a
               sleeping core. */
            while (ticks < 2000) {
            }
            TD_LOG = ticks;
            break;
        case kBusyWait:
            TD_LATER = (2000u << 8) | 17u;
            while (TD_FLAG == 0) {
            }
            TD_LOG = 0x2;
            break;
        case kUndefined:
            __asm volatile("udf #0");
            break;
        case kUnmapped:
            TD_LOG = *(volatile uint32_t*)0x30000000u;
            break;
        case kErrorHandler:
            TD_TICK = 1000;
            /* A masked SysTick still wakes wfi but its handler never runs, so ticks stays 0 and
               the loop goes on. */
            __asm volatile("cpsid i");
            for (;;) {
                __asm volatile("wfi");
            }
        case kThreadExcReturn:
            /* Only handler mode treats this value as an exception return; in thread mode it is a
               plain branch into non-executable space, which faults. */
            __asm volatile("ldr r0, =0xFFFFFFF9\n bx r0" ::: "r0");
            break;
        case kLockup:
            __asm volatile("udf #2");
            break;
        case kDeepStack:
            TD_LOG = recurse(8);
            break;
        case kChainedBusy: {
            TD_TICK = 7;
            uint32_t acc = 1;
            for (uint32_t i = 0; i < 20000; ++i) {
                acc = mix(acc, i);
            }
            TD_LOG = acc;
            TD_LOG = ticks;
            break;
        }
        case kSvc:
            /* SVC is taken synchronously, so 0x5C precedes 0x1 in the log. */
            __asm volatile("svc #3");
            TD_LOG = 0x1;
            break;
        default:
            break;
    }
    TD_LOG = 0xE0D;
    for (;;) {
        __asm volatile("wfi");
    }
}
