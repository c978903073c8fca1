/* Registers of the test device the core tests put at 0x4000_0000 (tests/runners/emu/test_machine.h). */
#pragma once
#include <stdint.h>
#define TD_PEND (*(volatile uint32_t*)0x40000000u)     /* W: pend exception n */
#define TD_PRIO (*(volatile uint32_t*)0x40000004u)     /* W: (n << 8) | priority */
#define TD_LOG (*(volatile uint32_t*)0x40000008u)      /* W: append to the log */
#define TD_SCENARIO (*(volatile uint32_t*)0x4000000Cu) /* R: scenario to run */
#define TD_FLAG (*(volatile uint32_t*)0x40000010u)     /* R: 1 from 5 ms on */
#define TD_LATER (*(volatile uint32_t*)0x40000014u)    /* W: pend (v & 0xFF) after (v >> 8) us */
#define TD_TICK (*(volatile uint32_t*)0x40000018u)     /* W: SysTick pending every v us */
/* System control block registers of the fault model (architecture manual) */
#define SCB_AIRCR (*(volatile uint32_t*)0xE000ED0Cu)
#define SCB_CCR (*(volatile uint32_t*)0xE000ED14u)
#define SCB_SHCSR (*(volatile uint32_t*)0xE000ED24u)
#define SCB_CFSR (*(volatile uint32_t*)0xE000ED28u)
#define SCB_HFSR (*(volatile uint32_t*)0xE000ED2Cu)
#define SCB_BFAR (*(volatile uint32_t*)0xE000ED38u)
#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)
#define SHCSR_USGFAULTENA (1u << 18)
#define AIRCR_SYSRESETREQ ((0x05FAu << 16) | (1u << 2))
