// The virtual STM32F103xE: register models of the peripherals the firmware touches,
// the NVIC/SCB/SysTick core peripherals, and the pins the outside world sees.
//
// The Mcu knows registers and pins, never firmware symbols. Two drivers run code
// against it: the host seam (sim/board), where the firmware is native code calling the
// mmio seam, and the emulator (emu/), where an ARM image's loads and stores in the
// peripheral ranges land here. Both share the exception bookkeeping below, so the
// NVIC rules are implemented once.
//
// Time: the Mcu schedules its peripheral events (SysTick, SPI byte completion, UART
// character completion, oscillator start-up) on the Scheduler it is given; it never
// advances time itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/mcu/exceptions.h"
#include "sim/mcu/spi_device.h"
#include "sim/time/scheduler.h"

namespace sim::mcu {
class Nvic;
}

namespace sim {

enum class Port : std::uint8_t { A = 0, B, C, D, E, F, G };

struct McuFaults {
    bool hse_fails = false;  // the 8 MHz crystal never starts (HSERDY stays 0)
};

class Mcu {
  public:
    Mcu(Scheduler& scheduler, McuFaults faults = {});
    ~Mcu();
    Mcu(const Mcu&) = delete;
    Mcu& operator=(const Mcu&) = delete;

    Scheduler& scheduler();

    // Bus access to the peripheral ranges (0x4000_0000.. and 0xE000_0000..). `size` is
    // 1, 2 or 4 bytes. Addresses no block answers read 0 and report through
    // `take_bus_error()`; a block whose bus clock is off reads 0 and ignores writes.
    std::uint32_t read(std::uint32_t address, unsigned size = 4);
    void write(std::uint32_t address, std::uint32_t value, unsigned size = 4);
    bool is_peripheral(std::uint32_t address) const;
    // Set after an access to an address no model answers (cleared by reading it).
    std::optional<std::uint32_t> take_bus_error();

    // --- Exception bookkeeping (NVIC, SCB, SysTick pending, PRIMASK) ---
    void set_primask(bool masked);
    bool primask() const;
    // The exception that would be taken now, given the active exceptions and PRIMASK:
    // highest pending enabled exception whose group priority is strictly higher
    // (numerically lower) than the current execution priority; lowest number wins ties.
    std::optional<int> exception_to_take() const;
    // True when a check point has nothing to do: no exception can be taken, no bus error
    // and no reset request wait to be collected. One call for the code runners' hot path.
    bool quiet() const;
    // Exception entry / return bookkeeping (clears pending, sets/clears active).
    void exception_enter(int exception);
    void exception_return(int exception);
    // The exception being served now (0 = thread mode), as the IPSR would show it.
    int current_exception() const;
    void set_pending(int exception);
    int group_priority(int exception) const;
    // Fault status for CFSR/HFSR/MMFAR/BFAR, recorded by the code runner that raises the
    // fault (bits as Nvic::CFSR_* and Nvic::HFSR_* define them).
    void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address = 0);
    // The exception model itself, for a code runner that mirrors the whole core into it
    // (the emulator: masks, faults, nesting).
    mcu::Nvic& nvic();

    // --- Pins seen from the board ---
    void set_input(Port port, int pin, bool level);  // drives an input pin (EXTI edges)
    void release_input(Port port, int pin);          // stops driving it (pull or float)
    bool output_level(Port port, int pin) const;     // ODR level of a pin
    // Called whenever an output level of a pin configured as output changes.
    void on_output_change(std::function<void(Port, int pin, bool level)> observer);
    // The level of a pin as IDR shows it (output, board drive, pull), and whether the pin
    // is configured as a general-purpose output.
    bool pin_level(Port port, int pin) const;
    bool is_output(Port port, int pin) const;
    // Called on every change of a pin's level, whatever drives it.
    void on_pin_change(std::function<void(Port, int pin, bool level)> observer);

    // --- Serial ports ---
    void attach_spi1(SpiDevice* device);
    // Called once per character leaving USART1's TX pin, at the time its stop bit ends.
    void on_usart1_tx(std::function<void(std::uint8_t byte, Nanos when)> observer);
    // A character whose stop bit on USART1's RX pin ends now; false when the USART did
    // not take it (receiver off, or overrun: the previous one was not read).
    bool usart1_receive(std::uint8_t byte);
    // USART1 character frame and bit rate at the current clock and settings.
    Nanos usart1_char_time() const;
    std::uint32_t usart1_baud() const;
    // Time SPI1 takes to shift one data frame at the current clock and settings.
    Nanos spi1_frame_time() const;

    // Idle skipping for the code runners: lets up to `max` SysTick zero crossings pass
    // at once (see SysTick::pass_zeros); the caller runs the tick handler for each.
    std::uint64_t pass_systick_zeros(std::uint64_t max, Nanos limit);
    std::uint64_t passable_systick_zeros(Nanos limit);  // the same, asked without passing
    // For code that waits for the tick: when the `ahead`-th SysTick zero crossing from now
    // comes, and the next event of any other model (see SysTick).
    std::optional<Nanos> systick_zero_time_ahead(std::uint64_t ahead) const;
    std::optional<Nanos> next_event_but_systick() const;
    // An interrupt or exception other than the SysTick pending (and enabled): the code will
    // run its handler, whatever it is waiting for.
    bool pending_besides_systick() const;

    // Core clock as currently configured (8 MHz HSI after reset, 48 MHz once the PLL runs).
    std::uint32_t hclk_hz() const;
    std::uint32_t pclk2_hz() const;

    // Hardware rules the firmware broke (e.g. too few flash wait states for SYSCLK), with
    // the time they were broken. The model keeps running as configured.
    void on_warning(std::function<void(Nanos, const std::string&)> observer);
    // True once software requested a system reset (AIRCR SYSRESETREQ); cleared by reading.
    bool take_reset_request();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
