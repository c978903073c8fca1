// GPIO pins and their EXTI lines.
#include "stm32f1xx_hal.h"

namespace {

std::uint32_t port_index(const GPIO_TypeDef* port) {
    return (port->base - gpio::kPortABase) / gpio::kPortStride;
}

bool is_output_speed(std::uint32_t speed) {
    return speed == GPIO_SPEED_FREQ_LOW || speed == GPIO_SPEED_FREQ_MEDIUM ||
           speed == GPIO_SPEED_FREQ_HIGH;
}

struct PinConfig {
    std::uint32_t mode;
    std::uint32_t cnf;
};

PinConfig pin_config(const GPIO_InitTypeDef& init) {
    const std::uint32_t kind = init.Mode & gpio_mode::kKindMask;
    const bool open_drain = (init.Mode & gpio_mode::kOpenDrain) != 0;
    const std::uint32_t speed = is_output_speed(init.Speed) ? init.Speed : GPIO_SPEED_FREQ_LOW;
    switch (kind) {
        case gpio_mode::kKindOutput:
            return {speed, open_drain ? gpio::kCnfOutOpenDrain : gpio::kCnfOutPushPull};
        case gpio_mode::kKindAlternate:
            return {speed, open_drain ? gpio::kCnfAfOpenDrain : gpio::kCnfAfPushPull};
        case gpio_mode::kKindAnalog:
            return {gpio::kModeInput, gpio::kCnfInAnalog};
        default:
            return {gpio::kModeInput,
                    init.Pull == GPIO_NOPULL ? gpio::kCnfInFloating : gpio::kCnfInPull};
    }
}

void config_exti_line(std::uint32_t line, std::uint32_t port, std::uint32_t mode) {
    __HAL_RCC_AFIO_CLK_ENABLE();
    reg::modify(afio::AFIO_EXTICR(line), afio::EXTIx(line).value(port));
    const std::uint32_t rising = (mode & gpio_mode::kTriggerRising) != 0 ? 1u : 0u;
    const std::uint32_t falling = (mode & gpio_mode::kTriggerFalling) != 0 ? 1u : 0u;
    const std::uint32_t interrupt = (mode & gpio_mode::kExtiInterrupt) != 0 ? 1u : 0u;
    const std::uint32_t event = (mode & gpio_mode::kExtiEvent) != 0 ? 1u : 0u;
    reg::modify(exti::EXTI_RTSR, exti::RTSR_TR(line).value(rising));
    reg::modify(exti::EXTI_FTSR, exti::FTSR_TR(line).value(falling));
    reg::modify(exti::EXTI_EMR, exti::EMR_MR(line).value(event));
    reg::modify(exti::EXTI_IMR, exti::MR(line).value(interrupt));
}

}  // namespace

void HAL_GPIO_Init(const GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    if (GPIOx == nullptr || GPIO_Init == nullptr) {
        return;
    }
    const GPIO_InitTypeDef& init = *GPIO_Init;
    const std::uint32_t base = GPIOx->base;
    for (std::uint32_t pin = 0; pin < gpio::kPinsPerPort; ++pin) {
        const std::uint32_t bit = 1u << pin;
        if ((init.Pin & bit) == 0) {
            continue;
        }
        const PinConfig config = pin_config(init);
        if (config.cnf == gpio::kCnfInPull && config.mode == gpio::kModeInput) {
            // (reference manual: in input pull mode the ODR bit selects pull-up (1) or
            // pull-down (0); set it before the pin switches so it never floats the
            // wrong way.)
            const std::uint32_t odr_word =
                init.Pull == GPIO_PULLUP ? bit : bit << gpio::kBsrrResetShift;
            reg::write_raw(gpio::GPIOx_BSRR(base), odr_word);
        }
        const std::uint32_t index = pin % gpio::kPinsPerCr;
        const auto cr = pin < gpio::kPinsPerCr ? gpio::GPIOx_CRL(base) : gpio::GPIOx_CRH(base);
        reg::modify(cr, gpio::MODE(index).value(config.mode) | gpio::CNF(index).value(config.cnf));

        if ((init.Mode & (gpio_mode::kExtiInterrupt | gpio_mode::kExtiEvent)) != 0) {
            config_exti_line(pin, port_index(GPIOx), init.Mode);
        }
    }
}

void HAL_GPIO_WritePin(const GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // (reference manual: BSRR sets and resets atomically, so no read-modify-write of ODR
    // can race with an interrupt that drives another pin of the port.)
    const std::uint32_t word = PinState == GPIO_PIN_SET
                                   ? static_cast<std::uint32_t>(GPIO_Pin)
                                   : static_cast<std::uint32_t>(GPIO_Pin) << gpio::kBsrrResetShift;
    reg::write_raw(gpio::GPIOx_BSRR(GPIOx->base), word);
}

void HAL_GPIO_TogglePin(const GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) {
    const std::uint32_t odr = reg::read(gpio::GPIOx_ODR(GPIOx->base));
    const std::uint32_t pins = GPIO_Pin;
    reg::write_raw(gpio::GPIOx_BSRR(GPIOx->base),
                   ((odr & pins) << gpio::kBsrrResetShift) | (~odr & pins));
}

GPIO_PinState HAL_GPIO_ReadPin(const GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) {
    return (reg::read(gpio::GPIOx_IDR(GPIOx->base)) & GPIO_Pin) != 0 ? GPIO_PIN_SET
                                                                     : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(std::uint16_t GPIO_Pin) {
    const std::uint32_t pending = reg::read(exti::EXTI_PR) & GPIO_Pin;
    if (pending != 0) {
        // Cleared before the callback, so an edge during the callback pends again.
        reg::write_raw(exti::EXTI_PR, pending);
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}
