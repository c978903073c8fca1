// Console transmit queue (see console.h for the discipline).
#include "console.h"

#include "irq_guard.h"
#include "mmio.h"
#include "nvic.h"
#include "stm32f1xx_hal.h"
#include "usart.h"

namespace {

// A character the transmitter does not take within this time is given up: the port is
// broken and waiting longer would stop the board.
constexpr std::uint32_t kCharTimeoutMs = 100;
// Inside an interrupt the tick stands still, so that wait is counted in polls instead:
// at least a register read per poll, 48 MHz / 115200 baud * 10 bits per character is
// under 4200 core cycles per character, taken ten times over.
constexpr std::uint32_t kCharTimeoutPolls = 42000;

constexpr std::uint32_t kUsart = usart::kUsart1Base;

// The ring: characters from tail up to head (exclusive) wait for the port; one slot stays
// free to tell full from empty.
// queue and head: written by the producer of the moment, the main loop (only while a
// DioIrqGuard holds the DIO interrupts off) or a DIO interrupt; read by the USART1
// interrupt, which never pre-empts a DIO interrupt (same priority).
// tail: written by the USART1 interrupt, or by a DIO interrupt that drains a full queue
// (same priority, so never both at once); read by the producers.
std::uint8_t queue[CONSOLE_QUEUE_SIZE];
volatile std::size_t head = 0;
volatile std::size_t tail = 0;

// Main loop only: the line being printed, staged until it is complete.
std::uint8_t line[CONSOLE_LINE_SIZE];
std::size_t line_length = 0;

std::size_t next(std::size_t index) {
    return index + 1 == CONSOLE_QUEUE_SIZE ? 0 : index + 1;
}

std::size_t used() {
    const std::size_t h = head;
    const std::size_t t = tail;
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
    const std::size_t h = head;
    queue[h] = ch;
    core::sync_barrier();  // the character before the index that publishes it
    head = next(h);
}

// DIO interrupt with a full queue: the transmit interrupt cannot run until this one
// returns, so hand the oldest character to the port here.
void send_oldest_from_interrupt() {
    for (std::uint32_t polls = 0; polls < kCharTimeoutPolls; ++polls) {
        if (reg::is_set(usart::USART_SR(kUsart), usart::TXE)) {
            reg::write(usart::USART_DR(kUsart), usart::DR.value(queue[tail]));
            break;
        }
    }
    tail = next(tail);  // a dead transmitter loses the oldest character, never the newest
}

// Main loop: waits, sleeping between interrupts, until the line fits, then copies it in
// one step with the DIO interrupts held off, so no interrupt report can land inside it.
void commit_line() {
    std::uint32_t start = HAL_GetTick();
    std::size_t last_tail = tail;
    for (;;) {
        {
            const irq::DioIrqGuard guard;
            if (room() >= line_length) {
                for (std::size_t i = 0; i < line_length; ++i) {
                    append(line[i]);
                }
                start_transmit();
                break;
            }
        }
        if (tail != last_tail) {
            last_tail = tail;  // the port is moving: the time-out counts from here
            start = HAL_GetTick();
            continue;
        }
        if (HAL_GetTick() - start >= kCharTimeoutMs) {
            break;  // the port has taken nothing for a character time-out: it is dead
        }
        core::wait_for_interrupt();
    }
    line_length = 0;
}

}  // namespace

void console_putc(std::uint8_t ch) {
    if (in_interrupt()) {
        if (room() == 0) {
            send_oldest_from_interrupt();
        }
        append(ch);
        start_transmit();
        return;
    }
    line[line_length++] = ch;
    if (ch == '\n' || line_length == CONSOLE_LINE_SIZE) {
        commit_line();
    }
}

void console_tx_irq() {
    const std::size_t t = tail;
    if (t == head) {
        reg::clear(usart::USART_CR1(kUsart), usart::TXEIE);
        return;
    }
    if (reg::is_set(usart::USART_SR(kUsart), usart::TXE)) {
        reg::write(usart::USART_DR(kUsart), usart::DR.value(queue[t]));
        tail = next(t);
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
    std::size_t last_tail = tail;
    while (used() != 0) {
        if (tail != last_tail) {
            last_tail = tail;
            start = HAL_GetTick();
        } else if (HAL_GetTick() - start >= kCharTimeoutMs) {
            return;
        }
        core::wait_for_interrupt();
    }
}
