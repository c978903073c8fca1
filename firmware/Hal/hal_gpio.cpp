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

// The CRL/CRH group of one pin (MODE then CNF) for `init`.
std::uint32_t pin_config(const GPIO_InitTypeDef& init) {
    const std::uint32_t kind = init.Mode & gpio_mode::kKindMask;
    const bool open_drain = (init.Mode & gpio_mode::kOpenDrain) != 0;
    const std::uint32_t speed = is_output_speed(init.Speed) ? init.Speed : GPIO_SPEED_FREQ_LOW;
    switch (kind) {
        case gpio_mode::kKindOutput:
            return gpio::config(speed, open_drain ? gpio::kCnfOutOpenDrain : gpio::kCnfOutPushPull);
        case gpio_mode::kKindAlternate:
            return gpio::config(speed, open_drain ? gpio::kCnfAfOpenDrain : gpio::kCnfAfPushPull);
        case gpio_mode::kKindAnalog:
            return gpio::config(gpio::kModeInput, gpio::kCnfInAnalog);
        default:
            return gpio::config(gpio::kModeInput,
                                init.Pull == GPIO_NOPULL ? gpio::kCnfInFloating : gpio::kCnfInPull);
    }
}

// The EXTI lines of `lines` (bit n: line n) take the trigger edges and the interrupt and
// event requests `mode` asks for, the lines of one call together.
void config_exti_lines(std::uint32_t lines, std::uint32_t mode) {
    reg::modify(exti::EXTI_RTSR,
                exti::lines<exti::RtsrTag>(lines, (mode & gpio_mode::kTriggerRising) != 0));
    reg::modify(exti::EXTI_FTSR,
                exti::lines<exti::FtsrTag>(lines, (mode & gpio_mode::kTriggerFalling) != 0));
    reg::modify(exti::EXTI_EMR,
                exti::lines<exti::EmrTag>(lines, (mode & gpio_mode::kExtiEvent) != 0));
    reg::modify(exti::EXTI_IMR,
                exti::lines<exti::ImrTag>(lines, (mode & gpio_mode::kExtiInterrupt) != 0));
}

}  // namespace

void HAL_GPIO_Init(const GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
    if (GPIOx == nullptr || GPIO_Init == nullptr) {
        return;
    }
    const GPIO_InitTypeDef& init = *GPIO_Init;
    const std::uint32_t base = GPIOx->base;
    const std::uint32_t pins = init.Pin & GPIO_PIN_All;
    const bool exti = (init.Mode & (gpio_mode::kExtiInterrupt | gpio_mode::kExtiEvent)) != 0;
    // Every pin of the mask takes the same configuration.
    const std::uint32_t config = pin_config(init);
    if (config == gpio::config(gpio::kModeInput, gpio::kCnfInPull)) {
        // (reference manual: in input pull mode the ODR bit selects pull-up (1) or
        // pull-down (0); set before the pins switch, so none floats the wrong way.)
        reg::write_raw(gpio::GPIOx_BSRR(base),
                       init.Pull == GPIO_PULLUP ? pins : pins << gpio::kBsrrResetShift);
    }
    if (exti) {
        __HAL_RCC_AFIO_CLK_ENABLE();  // for the port selection of the lines
    }
    for (std::uint32_t pin = 0; pin < gpio::kPinsPerPort; ++pin) {
        if ((pins & (1u << pin)) == 0) {
            continue;
        }
        const auto cr = pin < gpio::kPinsPerCr ? gpio::GPIOx_CRL(base) : gpio::GPIOx_CRH(base);
        reg::modify(cr, gpio::PIN(pin % gpio::kPinsPerCr).value(config));
        if (exti) {
            reg::modify(afio::AFIO_EXTICR(pin), afio::EXTIx(pin).value(port_index(GPIOx)));
        }
    }
    if (exti) {
        config_exti_lines(pins, init.Mode);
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
