// Console transmit queue: what the firmware prints leaves USART1 from its transmit
// interrupt, so no caller waits for the wire.
//
// Lines stay whole: a main-loop line is staged until its "\r\n" and then copied into the
// queue in one step while the DIO interrupts are held off (for the copy only, a few
// microseconds, never for the line's transmission); a DIO interrupt, which nothing else
// that prints can pre-empt, appends its characters directly.
// Nothing is lost: the main loop waits (sleeping) for room for its whole line; a DIO
// interrupt that finds the queue full sends the oldest characters itself until its own
// fit, which only happens when the interrupts print faster than the wire carries them.
//
// Needs: USART1 set up by MX_USART1_UART_Init, its interrupt enabled at the DIO lines'
// priority (so the transmit interrupt and the DIO handlers never pre-empt each other) and
// USART1_IRQHandler calling console_tx_irq.
// Does not: read the console, or report a lost character (only a dead transmitter that
// never takes a character loses any: after the per-character time-out).
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the longest line a DIO interrupt prints (a 255-byte receive dump: a 41-character
// header line and 5 characters per byte) with a main-loop line beside it, so a single
// report never waits for the wire inside the interrupt.
inline constexpr std::size_t CONSOLE_QUEUE_SIZE = 1536;
// Longest main-loop line staged whole; a longer one goes out in pieces of this size.
inline constexpr std::size_t CONSOLE_LINE_SIZE = 128;

// Queues one character; from fputc, in thread mode or a DIO interrupt.
void console_putc(std::uint8_t ch);
// USART1 transmit-register-empty interrupt: hands the next queued character to the port.
void console_tx_irq();
// Characters queued and not yet handed to the port.
std::size_t console_pending();
// Waits until everything queued has been handed to the port (bounded by the per-character
// time-out while the port takes nothing), so a report printed just before the board stops
// with its interrupts masked still leaves. Any context.
void console_flush();
