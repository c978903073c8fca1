/*
 * Joins the peripheral models into one chip and answers the bus accesses, pin calls and exception
 * calls of the code runners. read() and write() turn an access into whole aligned words, decode()
 * finds the block, and its clock gate decides whether the block sees the access. Pin changes
 * travel from a port through pin_changed() to EXTI and then to the observers, while interrupt
 * sources tell the NVIC to sample its request lines. Impl's constructor does this wiring, and most
 * public methods only forward. A bus error or reset request waits until its take method collects
 * it.
 */
#include "sim/mcu/mcu.h"

#include <array>
#include <sstream>
#include <vector>

#include "sim/mcu/afio.h"
#include "sim/mcu/exti.h"
#include "sim/mcu/flash.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/spi.h"
#include "sim/mcu/systick.h"
#include "sim/mcu/usart.h"

namespace sim {

using namespace sim::mcu;

namespace {
// The serial blocks' global interrupts: their positions among the vector table's device
// interrupts (reference manual: vector table).
constexpr int kSpi1Irq = 35;
constexpr int kSpi2Irq = 36;
constexpr int kUsart1Irq = 37;
constexpr int kUsart2Irq = 38;
constexpr int kUsart3Irq = 39;
constexpr int kSpi3Irq = 51;

// The widening comes before the shift because these interrupt numbers pass 31: SPI3 gives bit 51,
// which a 32-bit value cannot hold.
constexpr std::uint64_t line(int irq, bool asserted) {
    return asserted ? std::uint64_t{1} << irq : 0;
}
}  // namespace

struct Mcu::Impl {
    explicit Impl(Scheduler& s, McuFaults f)
        : scheduler(s),
          faults(f),
          rcc(s, f.hse_fails),
          systick(
              s, [this] { return rcc.hclk_hz(); }, [this] { nvic.set_pending(exc::kSysTick); }),
          spi1(s, [this] { return rcc.pclk2_hz(); }),
          usart1(s, [this] { return rcc.pclk2_hz(); }),
          spi2(s, [this] { return rcc.pclk1_hz(); }),
          spi3(s, [this] { return rcc.pclk1_hz(); }),
          usart2(s, [this] { return rcc.pclk1_hz(); }),
          usart3(s, [this] { return rcc.pclk1_hz(); }) {
        map_blocks();
        flash.on_latency_write([this] { check_flash_latency(); });
        for (int p = 0; p < kPorts; ++p) {
            gpio[p].on_level_change([this, p](int pin, bool old_level, bool new_level) {
                pin_changed(p, pin, old_level, new_level);
            });
        }
        // These callbacks carry no interrupt number; the query installed below supplies the state
        // of all lines as one 64-bit mask.
        exti.on_change([this] { nvic.sample_lines(); });
        for (Spi* spi : {&spi1, &spi2, &spi3}) {
            spi->on_irq_change([this] { nvic.sample_lines(); });
        }
        for (Usart* usart : {&usart1, &usart2, &usart3}) {
            usart->on_irq_change([this] { nvic.sample_lines(); });
        }
        nvic.set_irq_lines_query([this] {
            return exti.asserted_irqs() | line(kSpi1Irq, spi1.irq_asserted()) |
                   line(kSpi2Irq, spi2.irq_asserted()) | line(kSpi3Irq, spi3.irq_asserted()) |
                   line(kUsart1Irq, usart1.irq_asserted()) |
                   line(kUsart2Irq, usart2.irq_asserted()) |
                   line(kUsart3Irq, usart3.irq_asserted());
        });
        rcc.on_clock_change([this] {
            // Refreshed first because Mcu::hclk_hz() returns this copy: a warning observer that
            // asks for the core clock during the steps below must get the new value.
            hclk = rcc.hclk_hz();
            systick.clock_changed();
            check_flash_latency();
        });
    }

    // Runs for each changed pin after the port has stored its new levels. EXTI comes first, so the
    // pending bit of this edge is already set when the observers run. An observer that drives a
    // pin can re-enter this path.
    void pin_changed(int port, int pin, bool old_level, bool new_level) {
        if (afio.exti_port(pin) == port) {
            exti.line_level(pin, old_level, new_level);
        }
        // The mode is tested as it is now, so a register write that makes a pin an output and
        // shifts its level counts as an output change; a mode change that leaves the level alone
        // reports nothing.
        if (gpio[port].is_output(pin) && output_observer) {
            output_observer(static_cast<Port>(port), pin, new_level);
        }
        if (pin_observer) {
            pin_observer(static_cast<Port>(port), pin, new_level);
        }
    }

    void check_flash_latency() {
        // ACR writes and clock changes both lead here, because either can break the rule. With one
        // wait state 48 MHz passes and 72 MHz warns.
        if (rcc.sysclk_hz() > flash.max_sysclk_hz()) {
            std::ostringstream msg;
            msg << "SYSCLK " << rcc.sysclk_hz() << " Hz with " << flash.latency()
                << " flash wait state(s) (reference manual: allowed up to " << flash.max_sysclk_hz()
                << " Hz)";
            warn(msg.str());
        }
    }

    void warn(const std::string& text) {
        if (warning_observer) {
            warning_observer(scheduler.now(), text);
        }
    }

    // The register map: every block the firmware may touch, with the enable bit of its
    // bus clock (reference manual RM0008, memory map and RCC_xxxENR). The system control
    // space sits in windows around SysTick.
    void map_blocks() {
        using G = ClockGate;
        const auto map = [this](const BusRow& row) {
            bus.map(row);
            // The name is captured by copy because row refers to a temporary that is gone when a
            // warning arrives.
            row.device->on_warning(
                [this, name = row.name](std::string_view rule, const std::string& detail) {
                    warn(std::string(rule) + ": " + name + " " + detail);
                });
        };
        map({Rcc::kBase, Rcc::kSize, &rcc, G::always(), "RCC"});
        map({Flash::kBase, Flash::kSize, &flash, G::always(), "FLASH"});
        map({Pwr::kBase, Pwr::kSize, &pwr, G::apb1(Rcc::APB1ENR_PWREN), "PWR"});
        map({kSpi2Base, Spi::kSize, &spi2, G::apb1(Rcc::APB1ENR_SPI2EN), "SPI2"});
        map({kSpi3Base, Spi::kSize, &spi3, G::apb1(Rcc::APB1ENR_SPI3EN), "SPI3"});
        map({kUsart2Base, Usart::kSize, &usart2, G::apb1(Rcc::APB1ENR_USART2EN), "USART2"});
        map({kUsart3Base, Usart::kSize, &usart3, G::apb1(Rcc::APB1ENR_USART3EN), "USART3"});
        map({Afio::kBase, Afio::kSize, &afio, G::apb2(Rcc::APB2ENR_AFIOEN), "AFIO"});
        map({Exti::kBase, Exti::kSize, &exti, G::always(), "EXTI"});
        for (int p = 0; p < kPorts; ++p) {
            // Port 2 gets base 0x40010800 + 2 * 0x400 = 0x40011000 and the enable bit two above
            // IOPAEN, so the ports' enable bits must be consecutive and in port order.
            map({GpioPort::kBaseA + GpioPort::kStride * static_cast<std::uint32_t>(p),
                 GpioPort::kStride, &gpio[p],
                 G::apb2(Rcc::APB2ENR_IOPAEN + static_cast<unsigned>(p)), "GPIO"});
        }
        map({Spi::kBase1, Spi::kSize, &spi1, G::apb2(Rcc::APB2ENR_SPI1EN), "SPI1"});
        map({Usart::kBase1, Usart::kSize, &usart1, G::apb2(Rcc::APB2ENR_USART1EN), "USART1"});
        map({Nvic::kScsBase, Nvic::kScsSize, &scs_window, G::always(), "SCS"});
        map({SysTick::kBase, SysTick::kSize, &systick, G::always(), "SysTick"});
        map({Nvic::kNvicBase, Nvic::kNvicSize, &nvic_window, G::always(), "NVIC"});
        map({Nvic::kScbBase, Nvic::kScbSize, &scb_window, G::always(), "SCB"});
        map({Nvic::kStirBase, Nvic::kStirSize, &stir_window, G::always(), "STIR"});
    }

    // The row answering an address and whether its bus clock runs.
    const BusRow* decode(std::uint32_t a) const {
        // The last row hit first: the firmware's loops mostly touch one block at a time.
        if (last_row != nullptr && a - last_row->base < last_row->size) {
            return last_row;
        }
        const BusRow* row = bus.find(a);
        if (row != nullptr) {
            last_row = row;
        }
        return row;
    }

    bool word_read(std::uint32_t a, std::uint32_t& out) {
        const BusRow* row = decode(a);
        if (row == nullptr) {
            return false;
        }
        // (reference manual: a block without its bus clock answers nothing)
        out = rcc.enabled(row->gate) ? row->device->read(a - row->base) : 0;
        // A block without its clock still counts as answered; false, and with it a bus error, is
        // kept for addresses no row covers.
        return true;
    }

    bool word_write(std::uint32_t a, std::uint32_t v) {
        const BusRow* row = decode(a);
        if (row == nullptr) {
            return false;
        }
        if (rcc.enabled(row->gate)) {
            row->device->write(a - row->base, v);
        }
        return true;
    }

    // Tells write() whether a narrow access must reach the register unmerged. An unmapped address
    // yields false, which sends write() into its merging branch, where the failing word_read()
    // leads to the bus error.
    bool lane_write(std::uint32_t a) const {
        const BusRow* row = decode(a & ~3u);
        return row != nullptr && row->device->lane_sensitive((a & ~3u) - row->base);
    }

    static constexpr int kPorts = 7;
    static constexpr std::uint32_t kSpi2Base = 0x4000'3800;
    static constexpr std::uint32_t kSpi3Base = 0x4000'3C00;
    static constexpr std::uint32_t kUsart2Base = 0x4000'4400;
    static constexpr std::uint32_t kUsart3Base = 0x4000'4800;
    // Members initialise in declaration order: rcc has to come before hclk, whose initialiser
    // reads it, and nvic before the windows that are built on it.
    Scheduler& scheduler;
    McuFaults faults;
    Rcc rcc;
    Flash flash;
    Afio afio;
    Pwr pwr;
    Exti exti;
    std::array<GpioPort, kPorts> gpio;
    Nvic nvic;
    SysTick systick;
    Spi spi1;
    Usart usart1;
    // The other serial blocks the firmware's HAL can name: modelled, nothing attached.
    Spi spi2;
    Spi spi3;
    Usart usart2;
    Usart usart3;
    Nvic::Window scs_window{nvic, Nvic::kScsBase};
    Nvic::Window nvic_window{nvic, Nvic::kNvicBase};
    Nvic::Window scb_window{nvic, Nvic::kScbBase};
    Nvic::Window stir_window{nvic, Nvic::kStirBase};
    Bus bus;
    // Mutable because decode() is const. The shortcut is right only while rows do not overlap,
    // since a hit skips the search.
    mutable const BusRow* last_row = nullptr;
    // HCLK as of the last clock change: the code runners ask at every access.
    std::uint32_t hclk = rcc.hclk_hz();
    std::optional<std::uint32_t> bus_error;
    std::function<void(Port, int, bool)> output_observer;
    std::function<void(Port, int, bool)> pin_observer;
    std::function<void(Nanos, const std::string&)> warning_observer;
};

Mcu::Mcu(Scheduler& scheduler, McuFaults faults)
    : impl_(std::make_unique<Impl>(scheduler, faults)) {}
Mcu::~Mcu() = default;

Scheduler& Mcu::scheduler() {
    return impl_->scheduler;
}

// These ranges are wider than the mapped blocks: an address can be peripheral and still end as a
// bus error in read() or write().
bool Mcu::is_peripheral(std::uint32_t address) const {
    return (address >= 0x4000'0000 && address < 0x6000'0000) ||
           (address >= 0xE000'0000 && address < 0xE010'0000);
}

std::uint32_t Mcu::read(std::uint32_t address, unsigned size) {
    const std::uint32_t word_address = address & ~3u;
    std::uint32_t word = 0;
    if (!impl_->word_read(word_address, word)) {
        // Keeps the address as asked, not the aligned one; a later failing access overwrites an
        // error not yet collected.
        impl_->bus_error = address;
        return 0;
    }
    if (size >= 4) {
        return word;
    }
    const unsigned shift = 8 * (address & 3u);
    const std::uint32_t mask = size == 1 ? 0xFFu : 0xFFFFu;
    return (word >> shift) & mask;
}

void Mcu::write(std::uint32_t address, std::uint32_t value, unsigned size) {
    const std::uint32_t word_address = address & ~3u;
    if (size < 4) {
        const unsigned shift = 8 * (address & 3u);
        const std::uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
        std::uint32_t word = (value << shift) & mask;
        if (!impl_->lane_write(address)) {
            std::uint32_t old = 0;
            if (!impl_->word_read(word_address, old)) {
                impl_->bus_error = address;
                return;
            }
            word |= old & ~mask;
        }
        value = word;
    }
    if (!impl_->word_write(word_address, value)) {
        impl_->bus_error = address;
    }
}

std::optional<std::uint32_t> Mcu::take_bus_error() {
    auto e = impl_->bus_error;
    impl_->bus_error.reset();
    return e;
}

void Mcu::set_primask(bool masked) {
    impl_->nvic.set_primask(masked);
}
bool Mcu::primask() const {
    return impl_->nvic.primask();
}
std::optional<int> Mcu::exception_to_take() const {
    return impl_->nvic.exception_to_take();
}
bool Mcu::quiet() const {
    return impl_->nvic.idle() && !impl_->bus_error && !impl_->nvic.reset_requested();
}
void Mcu::exception_enter(int exception) {
    impl_->nvic.enter(exception);
}
void Mcu::exception_return(int exception) {
    impl_->nvic.exit(exception);
}
int Mcu::current_exception() const {
    return impl_->nvic.current_exception();
}
void Mcu::set_pending(int exception) {
    impl_->nvic.set_pending(exception);
}
int Mcu::group_priority(int exception) const {
    return impl_->nvic.group_priority(exception);
}
void Mcu::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address) {
    impl_->nvic.record_fault(cfsr_bits, hfsr_bits, address);
}

mcu::Nvic& Mcu::nvic() {
    return impl_->nvic;
}

// The cast relies on Port's values A to G being the indexes 0 to 6 of gpio. The port recomputes
// its levels at once, so EXTI and the observers run before this returns.
void Mcu::set_input(Port port, int pin, bool level) {
    impl_->gpio[static_cast<int>(port)].drive(pin, level);
}
void Mcu::release_input(Port port, int pin) {
    impl_->gpio[static_cast<int>(port)].release(pin);
}
// Returns the ODR bit whatever the pin's mode. An open-drain pin with ODR 1 that the board pulls
// low gives true here and false from pin_level().
bool Mcu::output_level(Port port, int pin) const {
    return impl_->gpio[static_cast<int>(port)].odr_bit(pin);
}
bool Mcu::pin_level(Port port, int pin) const {
    return impl_->gpio[static_cast<int>(port)].level(pin);
}
bool Mcu::is_output(Port port, int pin) const {
    return impl_->gpio[static_cast<int>(port)].is_output(pin);
}
void Mcu::on_output_change(std::function<void(Port, int, bool)> observer) {
    impl_->output_observer = std::move(observer);
}
void Mcu::on_pin_change(std::function<void(Port, int, bool)> observer) {
    impl_->pin_observer = std::move(observer);
}

void Mcu::attach_spi1(SpiDevice* device) {
    impl_->spi1.attach(device);
}
void Mcu::on_usart1_tx(std::function<void(std::uint8_t, Nanos)> observer) {
    impl_->usart1.on_tx(std::move(observer));
}
bool Mcu::usart1_receive(std::uint8_t byte) {
    return impl_->usart1.receive(byte);
}
Nanos Mcu::usart1_char_time() const {
    return impl_->usart1.char_time();
}
std::uint32_t Mcu::usart1_baud() const {
    return impl_->usart1.baud();
}
Nanos Mcu::spi1_frame_time() const {
    return impl_->spi1.frame_time();
}

std::uint64_t Mcu::pass_systick_zeros(std::uint64_t max, Nanos limit) {
    return impl_->systick.pass_zeros(max, limit);
}
std::uint64_t Mcu::passable_systick_zeros(Nanos limit) {
    return impl_->systick.passable_zeros(limit);
}

std::optional<Nanos> Mcu::systick_zero_time_ahead(std::uint64_t ahead) const {
    return impl_->systick.zero_time_ahead(ahead);
}
std::optional<Nanos> Mcu::next_event_but_systick() const {
    return impl_->systick.next_other_event();
}
bool Mcu::pending_besides_systick() const {
    return impl_->nvic.pending_besides(exc::kSysTick);
}

// Returns the copy made at the last clock change, whereas pclk2_hz() asks the RCC model on each
// call.
std::uint32_t Mcu::hclk_hz() const {
    return impl_->hclk;
}
std::uint32_t Mcu::pclk2_hz() const {
    return impl_->rcc.pclk2_hz();
}

void Mcu::on_warning(std::function<void(Nanos, const std::string&)> observer) {
    impl_->warning_observer = std::move(observer);
}
bool Mcu::take_reset_request() {
    return impl_->nvic.take_reset_request();
}

}  // namespace sim
