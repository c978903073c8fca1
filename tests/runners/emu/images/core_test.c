/* Image for the emulator core tests: one scenario per run, chosen by the test device. */
#include <stdint.h>

#include "core_scenarios.h"
#include "test_device.h"

extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
void Reset_Handler(void);
void HardFault_Handler(void);
void UsageFault_Handler(void);
void SysTick_Handler(void);
void SVC_Handler(void);
void IRQ0_Handler(void);
void IRQ1_Handler(void);
void IRQ2_Handler(void);
void IRQ3_Handler(void);
void Default_Handler(void);
void stacking_scenario(void);
void aligned_frame_scenario(void);

/* UsageFault cases (stacking.S): the faulting instruction of each at usage_insn_<kind>. */
typedef uint32_t (*usage_fn)(volatile uint32_t* scratch);
#define USAGE_CASE(kind) uint32_t usage_##kind(volatile uint32_t*); extern const uint8_t usage_end_##kind[];
USAGE_CASE(ldm)
USAGE_CASE(stm)
USAGE_CASE(ldrd)
USAGE_CASE(strd)
USAGE_CASE(ldrex)
USAGE_CASE(strex)
USAGE_CASE(ldrexh)
USAGE_CASE(udiv)
USAGE_CASE(ldr)
USAGE_CASE(str)
USAGE_CASE(strh)
USAGE_CASE(ldr_after_isb)
USAGE_CASE(udf)
USAGE_CASE(bx_even)
struct usage_case {
    usage_fn fn;
    const uint8_t* end;
    uint32_t ccr; /* trap enables the case needs */
};
#define USAGE(kind, ccr) {usage_##kind, usage_end_##kind, ccr}
static const struct usage_case usage_cases[] = {
    USAGE(ldm, 0),
    USAGE(stm, 0),
    USAGE(ldrd, 0),
    USAGE(strd, 0),
    USAGE(ldrex, 0),
    USAGE(strex, 0),
    USAGE(ldrexh, 0),
    USAGE(udiv, CCR_DIV_0_TRP),
    USAGE(ldr, CCR_UNALIGN_TRP),
    USAGE(str, CCR_UNALIGN_TRP),
    USAGE(strh, CCR_UNALIGN_TRP),
    USAGE(ldr_after_isb, 0),
    USAGE(udf, 0),
    USAGE(bx_even, 0),
};
/* Where a case runs when it is copied to SRAM, and the words it must not write: SRAM the
   linker script sets aside, so start-up (which clears .bss) takes as long as without them. */
extern uint8_t code_ram[];
extern volatile uint32_t usage_scratch[4];
int main(void);

__attribute__((section(".vectors"), used)) void (*const vectors[32])(void) = {
    (void (*)(void)) & _estack,
    Reset_Handler,
    Default_Handler,
    HardFault_Handler,
    Default_Handler,
    Default_Handler,
    UsageFault_Handler,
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
    __asm volatile("mov %0, sp" : "=r"(frame));
    TD_LOG = 0xFA17;
    TD_LOG = frame[6]; /* stacked PC */
    TD_LOG = SCB_CFSR;
    TD_LOG = SCB_HFSR;
    TD_LOG = SCB_BFAR;
    if (scenario == kLockup) {
        __asm volatile("udf #1");
    }
    for (;;) {
    }
}

/* Reports like HardFault_Handler, then skips the faulting (16-bit or 32-bit) instruction. */
void UsageFault_Handler(void) {
    uint32_t* frame;
    __asm volatile("mov %0, sp" : "=r"(frame));
    TD_LOG = 0x06FA;
    TD_LOG = frame[6];
    TD_LOG = SCB_CFSR;
    TD_LOG = SCB_HFSR;
    SCB_CFSR = SCB_CFSR; /* write 1s to clear */
    const uint16_t first = *(const uint16_t*)frame[6];
    frame[6] += (first >> 11) >= 0x1D ? 4 : 2;
    frame[7] |= 1u << 24; /* after INVSTATE: go on in Thumb state */
}

void SysTick_Handler(void) {
    ticks = ticks + 1;
}

void SVC_Handler(void) {
    TD_LOG = 0x5C;
    if (scenario == kFaultmask) {
        __asm volatile("cpsid f"); /* cleared again by the exception return */
    }
}

void IRQ1_Handler(void) {
    TD_LOG = 0x100;
    if (scenario == kPreempt || scenario == kPrigroup) {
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
    return (acc ^ i) * 2654435761u + (acc >> 7);
}

/* Eight bytes 0x11..0x88 and more: loads at byte offset 1 see 0x55443322. */
static volatile uint8_t bytes[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                     0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};

__attribute__((noinline)) static uint32_t divide(uint32_t num, uint32_t den, int is_signed) {
    uint32_t q;
    if (is_signed) {
        __asm volatile("sdiv %0, %1, %2" : "=r"(q) : "r"(num), "r"(den));
    } else {
        __asm volatile("udiv %0, %1, %2" : "=r"(q) : "r"(num), "r"(den));
    }
    return q;
}

__attribute__((noinline)) static void unaligned_scenario(uint32_t which) {
    volatile uint8_t* p = bytes + 1;
    uint32_t v = 0;
    switch (which) {
        case kUnalignedLdm:
            __asm volatile("mov r0, %1\n ldm r0, {r1, r2}\n mov %0, r1"
                           : "=r"(v) : "r"(p) : "r0", "r1", "r2", "memory");
            break;
        case kUnalignedStm:
            __asm volatile("mov r0, %0\n movs r1, #0\n movs r2, #0\n stm r0!, {r1, r2}"
                           :: "r"(p) : "r0", "r1", "r2", "memory");
            break;
        case kUnalignedLdrd:
            __asm volatile("ldrd %0, r3, [%1]" : "=r"(v) : "r"(p) : "r3", "memory");
            break;
        case kUnalignedStrd:
            __asm volatile("movs r2, #0\n movs r3, #0\n strd r2, r3, [%0]"
                           :: "r"(p) : "r2", "r3", "memory");
            break;
        default:
            __asm volatile("ldr %0, [%1]" : "=r"(v) : "r"(p) : "memory");
            break;
    }
    TD_LOG = v;
}

/* A mask write and, with nothing in between, a read of the tick count: an exception the
   write lets in runs before the read. */
static inline uint32_t basepri_then_ticks(uint32_t v) {
    uint32_t t;
    __asm volatile("msr basepri, %1\n ldr %0, [%2]" : "=&r"(t) : "r"(v), "r"(&ticks) : "memory");
    return t;
}
static inline uint32_t basepri_max(uint32_t v) {
    uint32_t b;
    __asm volatile("msr basepri_max, %1\n mrs %0, basepri" : "=&r"(b) : "r"(v) : "memory");
    return b;
}
static inline uint32_t faultmask(void) {
    uint32_t f;
    __asm volatile("mrs %0, faultmask" : "=r"(f));
    return f;
}

static void usage_case(uint32_t which) {
    const struct usage_case* c = &usage_cases[which / 2];
    usage_fn fn = c->fn;
    if (which & 1u) {
        const uint8_t* start = (const uint8_t*)((uint32_t)c->fn & ~1u);
        for (uint32_t i = 0; i < (uint32_t)(c->end - start); ++i) {
            code_ram[i] = start[i];
        }
        barrier();
        fn = (usage_fn)((uint32_t)code_ram | 1u);
    }
    volatile uint32_t* scratch = usage_scratch;
    scratch[0] = 0xAAAAAAAAu;
    scratch[1] = 0xBBBBBBBBu;
    scratch[2] = 0xCCCCCCCCu;
    SCB_SHCSR = SHCSR_USGFAULTENA;
    SCB_CCR = c->ccr;
    barrier();
    const uint32_t r1 = fn(scratch);
    SCB_CCR = 0;
    barrier();
    TD_LOG = r1;
    TD_LOG = scratch[0];
    TD_LOG = scratch[1];
    TD_LOG = scratch[2];
}

static uint32_t recurse(uint32_t n) {
    volatile uint8_t pad[64];
    pad[0] = (uint8_t)n;
    return n == 0 ? pad[0] : recurse(n - 1) + pad[0];
}

int main(void) {
    scenario = TD_SCENARIO;
    TD_LOG = data_word;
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
            __asm volatile("cpsid i");
            for (;;) {
                __asm volatile("wfi");
            }
        case kThreadExcReturn:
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
            __asm volatile("svc #3");
            TD_LOG = 0x1;
            break;
        case kUnalignedLdrTrapped:
            /* the same code runs before and after the trap is switched on */
            unaligned_scenario(kUnalignedLdr);
            SCB_CCR = CCR_UNALIGN_TRP;
            unaligned_scenario(kUnalignedLdr);
            break;
        case kUnalignedLdm:
        case kUnalignedStm:
        case kUnalignedLdrd:
        case kUnalignedStrd:
        case kUnalignedLdr:
            unaligned_scenario(scenario);
            break;
        case kDivByZeroTrapped:
            SCB_CCR = CCR_DIV_0_TRP;
            TD_LOG = divide(7, 0, 0);
            break;
        case kDivByZero:
            TD_LOG = divide(7, 0, 1);
            TD_LOG = divide(7, 0, 0);
            break;
        case kUsageFaultEnabled:
            SCB_SHCSR = SHCSR_USGFAULTENA;
            SCB_CCR = CCR_DIV_0_TRP;
            TD_LOG = divide(7, 0, 1);
            unaligned_scenario(kUnalignedLdm);
            break;
        case kSystemReset:
            SCB_AIRCR = AIRCR_SYSRESETREQ;
            for (;;) {
            }
        case kTailChain:
            __asm volatile("cpsid i");
            TD_PEND = 18;
            TD_PEND = 19;
            __asm volatile("cpsie i");
            break;
        case kBasepri:
            /* SysTick at 0x80 against BASEPRI (architecture: a mask of equal priority holds
               it off too; 0 is no mask) */
            TD_PRIO = (15u << 8) | 0x80u;
            TD_LOG = basepri_then_ticks(0x40);
            TD_TICK = 1000;
            while (TD_FLAG == 0) {
            }
            TD_LOG = ticks;
            TD_LOG = basepri_then_ticks(0x80);
            TD_LOG = basepri_then_ticks(0x90);
            TD_LOG = basepri_then_ticks(0x40);
            TD_LOG = basepri_then_ticks(0);
            TD_TICK = 0;
            break;
        case kBasepriMax:
            TD_LOG = basepri_max(0x80); /* from 0: set */
            TD_LOG = basepri_max(0xC0); /* lower priority: ignored */
            TD_LOG = basepri_max(0x40); /* higher: set */
            TD_LOG = basepri_max(0);    /* 0: ignored */
            TD_LOG = basepri_max(0x3F); /* lower value: set; bits 3:0 read as zero */
            basepri_then_ticks(0);
            break;
        case kPrigroup:
            /* PRIGROUP 7: no group bits, so IRQ2 (0x40) cannot preempt IRQ1 (0x80) */
            SCB_AIRCR = (0x05FAu << 16) | (7u << 8);
            TD_PEND = 17;
            barrier();
            TD_LOG = 0x1;
            break;
        case kFaultmask:
            TD_TICK = 1000;
            __asm volatile("cpsid f");
            while (TD_FLAG == 0) {
            }
            TD_LOG = ticks;
            TD_LOG = faultmask();
            __asm volatile("cpsie f");
            TD_LOG = ticks;
            __asm volatile("svc #4");
            TD_LOG = faultmask();
            SCB_SHCSR = SHCSR_USGFAULTENA;
            __asm volatile("cpsid f\n udf #6");
            break;
        default:
            if (scenario >= kUsageCases) {
                usage_case(scenario - kUsageCases);
            }
            break;
    }
    TD_LOG = 0xE0D;
    for (;;) {
        __asm volatile("wfi");
    }
}
