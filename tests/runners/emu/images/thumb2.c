/* Thumb-2 test image for the emulator: IT blocks of every shape and the places where
   exceptions meet them and the exclusive monitor, in thread mode and then again in a
   handler, under a SysTick that keeps interrupting. Everything it finds goes to the test
   device's log; the test (thumb2_test.cpp) holds each value against the architecture's
   rules, and the whole run against the same run stopped and resumed anywhere. */
#include <stdint.h>

#include "test_device.h"

extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
void Reset_Handler(void);
void Default_Handler(void);
void SVC_Handler(void);
void SysTick_Handler(void);
void IRQ0_Handler(void);
void IRQ1_Handler(void);
int main(void);

struct it_case {
    uint32_t (*run)(uint32_t flags);
    uint32_t descriptor;
};
extern const struct it_case it_cases[], it_cases_end[];
uint32_t it_across_page_0(uint32_t flags, volatile uint32_t* pend, uint32_t exception);
uint32_t it_across_page_1(uint32_t flags, volatile uint32_t* pend, uint32_t exception);
uint32_t it_across_page_2(uint32_t flags, volatile uint32_t* pend, uint32_t exception);
uint32_t it_across_page_3(uint32_t flags, volatile uint32_t* pend, uint32_t exception);
uint32_t svc_in_it(uint32_t flags);
uint32_t strex_after_pend(volatile uint32_t* word, volatile uint32_t* pend, uint32_t exception);

__attribute__((section(".vectors"), used)) void (*const vectors[18])(void) = {
    (void (*)(void)) & _estack,
    Reset_Handler,
    Default_Handler,
    Default_Handler,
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
    IRQ1_Handler};

enum {
    kIrq0 = 16,
    kIrq1 = 17,
    kMarkThread = 0x7EAD,
    kMarkHandler = 0x4A4D,
    kDone = 0xE0D,
};

/* NZCV sets under which every condition is both true and false at least once:
   none, Z and C, N and V, N and C. */
static const uint32_t kFlags[] = {0x0u << 28, 0x6u << 28, 0x9u << 28, 0xAu << 28};

static volatile uint32_t ticks;          /* SysTick writes, the case runner reads */
static volatile uint32_t exclusive_word; /* strex_after_pend only */

void SysTick_Handler(void) {
    ticks = ticks + 1;
}

void Default_Handler(void) {
    TD_LOG = 0xDEAD;
    for (;;) {
    }
}

void Reset_Handler(void) {
    uint32_t* src = &_sidata;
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

static void run_all(uint32_t mark) {
    TD_LOG = mark;
    for (const struct it_case* c = it_cases; c < it_cases_end; ++c) {
        TD_LOG = c->descriptor;
        for (unsigned f = 0; f < sizeof kFlags / sizeof kFlags[0]; ++f) {
            TD_LOG = c->run(kFlags[f]);
        }
    }
    /* Where the SysTick fell: any shift of an interrupt changes this. */
    TD_LOG = ticks;
    uint32_t (*const across[])(uint32_t, volatile uint32_t*, uint32_t) = {
        it_across_page_0, it_across_page_1, it_across_page_2, it_across_page_3};
    for (unsigned i = 0; i < 4; ++i) {
        TD_LOG = across[i](kFlags[1], &TD_PEND, kIrq0); /* Z set: EQ */
        TD_LOG = across[i](kFlags[0], &TD_PEND, kIrq0); /* NE */
    }
    TD_LOG = svc_in_it(kFlags[1]);
    TD_LOG = svc_in_it(kFlags[0]);
    TD_LOG = strex_after_pend(&exclusive_word, &TD_PEND, kIrq0);
    /* No exception may come between this one's LDREX and STREX. */
    __asm volatile("cpsid i" ::: "memory");
    TD_LOG = strex_after_pend(&exclusive_word, &TD_LOG, 0); /* logs the 0 */
    __asm volatile("cpsie i" ::: "memory");
    TD_LOG = exclusive_word;
    TD_LOG = ticks;
}

void IRQ1_Handler(void) {
    run_all(kMarkHandler);
}

int main(void) {
    TD_PRIO = (15u << 8) | 0x60u; /* SysTick preempts IRQ1, not IRQ0 */
    TD_PRIO = (11u << 8) | 0x00u; /* SVC above everything else */
    TD_PRIO = (16u << 8) | 0x40u; /* IRQ0 preempts IRQ1 */
    TD_PRIO = (17u << 8) | 0x80u;
    TD_TICK = 37;
    run_all(kMarkThread);
    TD_PEND = kIrq1;
    __asm volatile("dsb\n isb" ::: "memory");
    TD_LOG = kDone;
    for (;;) {
        __asm volatile("wfi");
    }
}
