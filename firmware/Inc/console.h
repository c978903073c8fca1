// Console transmit queue: what the firmware prints leaves USART1 from its transmit
// interrupt, so no caller waits for the wire.
//
// Lines stay whole: a main-loop line is staged until its "\r\n" and then copied into the
// queue in one step while the DIO interrupts are held off (for the copy only, a few
// microseconds, never for the line's transmission); a DIO interrupt, which nothing else
// that prints can pre-empt, appends its characters directly.
// Nothing is lost: the main loop waits (sleeping) for room for its whole line; a DIO
// interrupt that finds the queue full sends the oldest characters itself (polling the
// port) until its own fit. The queue is sized for the ordinary reports; a long one (a
// receive dump) keeps its DIO interrupt until the wire has taken all but a queue's worth,
// while the tick, which pre-empts the DIO interrupts, keeps counting.
//
// Needs: USART1 set up by MX_USART1_UART_Init, its interrupt enabled at the DIO lines'
// priority (so the transmit interrupt and the DIO handlers never pre-empt each other), the
// tick above that priority, and USART1_IRQHandler calling console_tx_irq.
// Does not: read the console, or report a lost character (only a dead transmitter that
// never takes a character loses any: after the per-character time-out).
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a few lines: the ordinary reports of a DIO interrupt (a status line, a short
// receive dump) with a main-loop line beside it never wait for the wire; the static RAM of
// the image is what bounds it.
inline constexpr std::size_t CONSOLE_QUEUE_SIZE = 384;
// Longest main-loop line staged whole; a longer one goes out in pieces of this size.
inline constexpr std::size_t CONSOLE_LINE_SIZE = 128;

// Queues one character and returns it; from fputc, in thread mode or a DIO interrupt.
int console_putc(std::uint8_t ch);
// USART1 transmit-register-empty interrupt: hands the next queued character to the port.
void console_tx_irq();
// Characters queued and not yet handed to the port.
std::size_t console_pending();
// Waits until everything queued has been handed to the port (bounded by the per-character
// time-out while the port takes nothing), so a report printed just before the board stops
// with its interrupts masked still leaves. Any context.
void console_flush();
