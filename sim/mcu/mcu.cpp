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

struct Mcu::Impl {
    explicit Impl(Scheduler& s, McuFaults f)
        : scheduler(s),
          faults(f),
          rcc(s, f.hse_fails),
          systick(
              s, [this] { return rcc.hclk_hz(); }, [this] { nvic.set_pending(exc::kSysTick); }),
          spi1(s, [this] { return rcc.pclk2_hz(); }),
          usart1(s, [this] { return rcc.pclk2_hz(); }) {
        for (int p = 0; p < kPorts; ++p) {
            gpio[p].on_level_change([this, p](int pin, bool old_level, bool new_level) {
                pin_changed(p, pin, old_level, new_level);
            });
        }
        exti.on_change([this] { nvic.sample_lines(); });
        nvic.set_irq_lines_query([this] { return exti.asserted_irqs(); });
        rcc.on_clock_change([this] {
            hclk = rcc.hclk_hz();
            systick.clock_changed();
            check_flash_latency();
        });
    }

    void pin_changed(int port, int pin, bool old_level, bool new_level) {
        if (afio.exti_port(pin) == port) {
            exti.line_level(pin, old_level, new_level);
        }
        if (gpio[port].is_output(pin) && output_observer) {
            output_observer(static_cast<Port>(port), pin, new_level);
        }
        if (pin_observer) {
            pin_observer(static_cast<Port>(port), pin, new_level);
        }
    }

    void check_flash_latency() {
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

    // Which block answers an address, whether its bus clock runs, and the offset.
    enum class Block { None, Rcc, Flash, Afio, Pwr, Exti, Gpio, Spi1, Usart1, SysTick, Nvic };
    struct Target {
        Block block = Block::None;
        std::uint32_t offset = 0;
        int port = 0;
        bool clocked = true;
    };

    Target decode(std::uint32_t a) const {
        auto in = [a](std::uint32_t base, std::uint32_t size) {
            return a >= base && a < base + size;
        };
        // The core peripherals first: the firmware's interrupt guards touch the NVIC in
        // every pass of its main loop.
        if (a >= SysTick::kBase) {
            if (in(SysTick::kBase, SysTick::kSize)) {
                return {Block::SysTick, a - SysTick::kBase};
            }
            if (nvic.handles(a)) {
                return {Block::Nvic, a};
            }
            return {};
        }
        if (in(Rcc::kBase, Rcc::kSize)) {
            return {Block::Rcc, a - Rcc::kBase};
        }
        if (in(Flash::kBase, Flash::kSize)) {
            return {Block::Flash, a - Flash::kBase};
        }
        if (in(Afio::kBase, Afio::kSize)) {
            return {Block::Afio, a - Afio::kBase, 0, rcc.apb2_enabled(Rcc::APB2ENR_AFIOEN)};
        }
        if (in(Pwr::kBase, Pwr::kSize)) {
            return {Block::Pwr, a - Pwr::kBase, 0, rcc.apb1_enabled(Rcc::APB1ENR_PWREN)};
        }
        if (in(Exti::kBase, Exti::kSize)) {
            return {Block::Exti, a - Exti::kBase};
        }
        if (in(GpioPort::kBaseA, GpioPort::kStride * kPorts)) {
            const int port = static_cast<int>((a - GpioPort::kBaseA) / GpioPort::kStride);
            return {Block::Gpio, (a - GpioPort::kBaseA) % GpioPort::kStride, port,
                    rcc.apb2_enabled(Rcc::APB2ENR_IOPAEN + static_cast<unsigned>(port))};
        }
        if (in(Spi::kBase1, Spi::kSize)) {
            return {Block::Spi1, a - Spi::kBase1, 0, rcc.apb2_enabled(Rcc::APB2ENR_SPI1EN)};
        }
        if (in(Usart::kBase1, Usart::kSize)) {
            return {Block::Usart1, a - Usart::kBase1, 0, rcc.apb2_enabled(Rcc::APB2ENR_USART1EN)};
        }
        return {};
    }

    bool word_read(std::uint32_t a, std::uint32_t& out) {
        const Target t = decode(a);
        if (t.block == Block::None) {
            return false;
        }
        if (!t.clocked) {
            out = 0;  // a block without its bus clock answers nothing
            return true;
        }
        switch (t.block) {
            case Block::Rcc:
                out = rcc.read(t.offset);
                break;
            case Block::Flash:
                out = flash.read(t.offset);
                break;
            case Block::Afio:
                out = afio.read(t.offset);
                break;
            case Block::Pwr:
                out = pwr.read(t.offset);
                break;
            case Block::Exti:
                out = exti.read(t.offset);
                break;
            case Block::Gpio:
                out = gpio[t.port].read(t.offset);
                break;
            case Block::Spi1:
                out = spi1.read(t.offset);
                break;
            case Block::Usart1:
                out = usart1.read(t.offset);
                break;
            case Block::SysTick:
                out = systick.read(t.offset);
                break;
            case Block::Nvic:
                out = nvic.read(t.offset);
                break;
            case Block::None:
                break;
        }
        return true;
    }

    bool word_write(std::uint32_t a, std::uint32_t v) {
        const Target t = decode(a);
        if (t.block == Block::None) {
            return false;
        }
        if (!t.clocked) {
            return true;  // (reference manual: a peripheral without its clock ignores writes)
        }
        switch (t.block) {
            case Block::Rcc:
                rcc.write(t.offset, v);
                break;
            case Block::Flash:
                flash.write(t.offset, v);
                check_flash_latency();
                break;
            case Block::Afio:
                afio.write(t.offset, v);
                break;
            case Block::Pwr:
                pwr.write(t.offset, v);
                break;
            case Block::Exti:
                exti.write(t.offset, v);
                break;
            case Block::Gpio:
                gpio[t.port].write(t.offset, v);
                break;
            case Block::Spi1:
                spi1.write(t.offset, v);
                break;
            case Block::Usart1:
                usart1.write(t.offset, v);
                break;
            case Block::SysTick:
                systick.write(t.offset, v);
                break;
            case Block::Nvic:
                nvic.write(t.offset, v);
                break;
            case Block::None:
                break;
        }
        return true;
    }

    // Registers where a narrow write must reach the model as it is (writing back the other
    // byte lanes would set, clear or transmit something): set/clear pairs, write-1-to-clear,
    // data registers, and registers whose read has a side effect.
    bool lane_write(std::uint32_t a) const {
        const Target t = decode(a & ~3u);
        switch (t.block) {
            case Block::Nvic:
                return a < Nvic::IABR || a == Nvic::ICSR || a == Nvic::STIR;
            case Block::Exti:
                return t.offset == Exti::PR || t.offset == Exti::SWIER;
            case Block::Gpio:
                return t.offset == GpioPort::BSRR || t.offset == GpioPort::BRR;
            case Block::Spi1:
                return t.offset == Spi::DR || t.offset == Spi::SR;
            case Block::Usart1:
                return t.offset == Usart::DR || t.offset == Usart::SR;
            case Block::SysTick:
                return t.offset == SysTick::CTRL || t.offset == SysTick::VAL;
            default:
                return false;
        }
    }

    static constexpr int kPorts = 7;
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

bool Mcu::is_peripheral(std::uint32_t address) const {
    return (address >= 0x4000'0000 && address < 0x6000'0000) ||
           (address >= 0xE000'0000 && address < 0xE010'0000);
}

std::uint32_t Mcu::read(std::uint32_t address, unsigned size) {
    const std::uint32_t word_address = address & ~3u;
    std::uint32_t word = 0;
    if (!impl_->word_read(word_address, word)) {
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

void Mcu::set_input(Port port, int pin, bool level) {
    impl_->gpio[static_cast<int>(port)].drive(pin, level);
}
void Mcu::release_input(Port port, int pin) {
    impl_->gpio[static_cast<int>(port)].release(pin);
}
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
