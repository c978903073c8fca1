/* Registers of the test device the core tests put at 0x4000_0000 (tests/emu/test_machine.h). */
#pragma once
#include <stdint.h>
#define TD_PEND (*(volatile uint32_t*)0x40000000u)     /* W: pend exception n */
#define TD_PRIO (*(volatile uint32_t*)0x40000004u)     /* W: (n << 8) | priority */
#define TD_LOG (*(volatile uint32_t*)0x40000008u)      /* W: append to the log */
#define TD_SCENARIO (*(volatile uint32_t*)0x4000000Cu) /* R: scenario to run */
#define TD_FLAG (*(volatile uint32_t*)0x40000010u)     /* R: 1 from 5 ms on */
#define TD_LATER (*(volatile uint32_t*)0x40000014u)    /* W: pend (v & 0xFF) after (v >> 8) us */
#define TD_TICK (*(volatile uint32_t*)0x40000018u)     /* W: SysTick pending every v us */
