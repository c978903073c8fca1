// Console transmit queue (see console.h for the discipline).
#include "console.h"

#include "irq_guard.h"
#include "mmio.h"
#include "nvic.h"
#include "stm32f1xx_hal.h"
#include "usart.h"

namespace {

// A character the transmitter does not take within this time is given up: the port is
// broken and waiting longer would stop the board. The tick runs inside the DIO and console
// interrupts too (it pre-empts them), so one time-out serves every context.
constexpr std::uint32_t kCharTimeoutMs = 100;

constexpr std::uint32_t kUsart = usart::kUsart1Base;

// The ring: characters from tail up to head (exclusive) wait for the port; one slot stays
// free to tell full from empty.
// queue and head: written by the producer of the moment, the main loop (only while a
// DioIrqGuard holds the DIO interrupts off) or a DIO interrupt; read by the USART1
// interrupt, which never pre-empts a DIO interrupt (same priority). The SysTick pre-empts
// all of them and touches none.
// tail: written by the USART1 interrupt, or by a DIO interrupt that drains a full queue
// (same priority, so never both at once); read by the producers.
// line and line_length: main loop only; the line being printed, staged until it is
// complete.
// One object, so the code that sits at the bottom of every printing call chain reaches
// all of it from one address register.
struct Console {
    std::uint8_t queue[CONSOLE_QUEUE_SIZE];
    volatile std::size_t head;
    volatile std::size_t tail;
    std::uint8_t line[CONSOLE_LINE_SIZE];
    std::size_t line_length;
};
Console console;

std::size_t next(std::size_t index) {
    return index + 1 == CONSOLE_QUEUE_SIZE ? 0 : index + 1;
}

std::size_t used() {
    const std::size_t h = console.head;
    const std::size_t t = console.tail;
    return h >= t ? h - t : h + CONSOLE_QUEUE_SIZE - t;
}

std::size_t room() {
    return CONSOLE_QUEUE_SIZE - 1 - used();
}

bool in_interrupt() {
    return reg::get(scb::SCB_ICSR, scb::VECTACTIVE) != 0;
}

// Lets the transmit interrupt run: it stays on while anything is queued and turns itself
// off once the queue is empty.
void start_transmit() {
    reg::set(usart::USART_CR1(kUsart), usart::TXEIE);
}

void append(std::uint8_t ch) {
    const std::size_t h = console.head;
    console.queue[h] = ch;
    core::sync_barrier();  // the character before the index that publishes it
    console.head = next(h);
}

// DIO interrupt with a full queue: the transmit interrupt cannot run until this one
// returns, so hand the oldest character to the port here. The tick keeps counting
// meanwhile (it pre-empts the DIO interrupts), so a long report costs no time.
void send_oldest_from_interrupt() {
    const std::uint32_t start = HAL_GetTick();
    while (!reg::is_set(usart::USART_SR(kUsart), usart::TXE)) {
        if (HAL_GetTick() - start >= kCharTimeoutMs) {
            console.tail = next(
                console.tail);  // a dead transmitter loses the oldest character, never the newest
            return;
        }
    }
    reg::write(usart::USART_DR(kUsart), usart::DR.value(console.queue[console.tail]));
    console.tail = next(console.tail);
}

// Main loop: waits, sleeping between interrupts, until the line fits, then copies it in
// one step with the DIO interrupts held off, so no interrupt report can land inside it.
// Returns the line's last character (for fputc). Kept to a few live values: it sits at the
// bottom of every printing call chain.
[[gnu::noinline]] int commit_line() {
    std::uint32_t start = HAL_GetTick();
    std::size_t seen = console.tail;
    for (;;) {
        {
            const irq::DioIrqGuard guard;
            if (room() >= console.line_length) {
                for (const std::uint8_t* p = console.line; p != console.line + console.line_length;
                     ++p) {
                    append(*p);
                }
                start_transmit();
                break;
            }
        }
        if (console.tail != seen) {
            seen = console.tail;  // the port is moving: the time-out counts from here
            start = HAL_GetTick();
        } else if (HAL_GetTick() - start >= kCharTimeoutMs) {
            break;  // the port has taken nothing for a character time-out: it is dead
        } else {
            core::wait_for_interrupt();
        }
    }
    const int last = console.line[console.line_length - 1];
    console.line_length = 0;
    return last;
}

// The two producers in frames of their own, each returning the character for fputc: each
// call chain that prints carries only the one it uses, and the calls down to them can
// be jumps.
[[gnu::noinline]] int put_from_interrupt(std::uint8_t ch) {
    if (room() == 0) {
        send_oldest_from_interrupt();
    }
    append(ch);
    start_transmit();
    return ch;
}

int put_from_thread(std::uint8_t ch) {
    console.line[console.line_length++] = ch;
    if (ch == '\n' || console.line_length == CONSOLE_LINE_SIZE) {
        return commit_line();
    }
    return ch;
}

}  // namespace

int console_putc(std::uint8_t ch) {
    return in_interrupt() ? put_from_interrupt(ch) : put_from_thread(ch);
}

void console_tx_irq() {
    const std::size_t t = console.tail;
    if (t == console.head) {
        reg::clear(usart::USART_CR1(kUsart), usart::TXEIE);
        return;
    }
    if (reg::is_set(usart::USART_SR(kUsart), usart::TXE)) {
        reg::write(usart::USART_DR(kUsart), usart::DR.value(console.queue[t]));
        console.tail = next(t);
    }
}

std::size_t console_pending() {
    return used();
}

void console_flush() {
    if (in_interrupt()) {
        while (used() != 0) {
            send_oldest_from_interrupt();
        }
        return;
    }
    std::uint32_t start = HAL_GetTick();
    std::size_t last_tail = console.tail;
    while (used() != 0) {
        if (console.tail != last_tail) {
            last_tail = console.tail;
            start = HAL_GetTick();
        } else if (HAL_GetTick() - start >= kCharTimeoutMs) {
            return;
        }
        core::wait_for_interrupt();
    }
}
