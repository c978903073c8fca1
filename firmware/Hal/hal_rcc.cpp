// Oscillators, PLL, bus dividers and flash wait states.
#include "hal_internal.h"
#include "stm32f1xx_hal.h"

namespace {

using hal_detail::wait_flag;

constexpr std::uint32_t kHsiPllDivider = 2;  // (reference manual: PLLSRC 0 is HSI / 2)
constexpr std::uint8_t kHpreShiftTable[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // HPRE 1xxx: /2^n

// The one clock tree this board runs: the crystal on, the PLL fed from it (optionally
// halved) at any multiplier, the PLL as the system clock. The HSI keeps running from
// reset and the LSI/LSE stay off, so a request that names those oscillators only as
// "left as they are" is what the board asks for; anything else is refused with
// HAL_ERROR before a register changes, never half applied.
bool is_board_oscillators(const RCC_OscInitTypeDef& osc) {
    return osc.OscillatorType == RCC_OSCILLATORTYPE_HSE && osc.HSEState == RCC_HSE_ON &&
           osc.HSEPredivValue <= RCC_HSE_PREDIV_DIV2 && osc.PLL.PLLState == RCC_PLL_ON &&
           osc.PLL.PLLSource == RCC_PLLSOURCE_HSE && osc.PLL.PLLMUL <= RCC_PLL_MUL16;
}

bool is_board_clocks(const RCC_ClkInitTypeDef& clk, std::uint32_t latency) {
    constexpr std::uint32_t kAll =
        RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    const auto valid_ppre = [](std::uint32_t code) {
        return code == RCC_HCLK_DIV1 || (code >= RCC_HCLK_DIV2 && code <= RCC_HCLK_DIV16);
    };
    return clk.ClockType == kAll && clk.SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK &&
           (clk.AHBCLKDivider == RCC_SYSCLK_DIV1 ||
            (clk.AHBCLKDivider >= RCC_SYSCLK_DIV2 && clk.AHBCLKDivider <= RCC_SYSCLK_DIV512)) &&
           valid_ppre(clk.APB1CLKDivider) && valid_ppre(clk.APB2CLKDivider) &&
           latency <= FLASH_LATENCY_2;
}

bool sysclk_is_pll() {
    return reg::get(rcc::RCC_CFGR, rcc::SWS) == rcc::kSysclkPll;
}

std::uint32_t apb_shift(std::uint32_t ppre) {
    return (ppre & rcc::kPpreDivideFlag) != 0 ? (ppre & ~rcc::kPpreDivideFlag) + 1u : 0u;
}

}  // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr || !is_board_oscillators(*RCC_OscInitStruct)) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    if (sysclk_is_pll()) {
        // (reference manual: neither the PLL nor its source may change while the PLL
        // clocks the system.)
        return HAL_ERROR;
    }
    reg::set(rcc::RCC_CR, rcc::HSEON);
    if (wait_flag(rcc::RCC_CR, rcc::HSERDY, true, HAL_GetTick(), HSE_STARTUP_TIMEOUT) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    // (reference manual: the PLL is configured while it is off.)
    reg::clear(rcc::RCC_CR, rcc::PLLON);
    if (wait_flag(rcc::RCC_CR, rcc::PLLRDY, false, HAL_GetTick(), PLL_TIMEOUT_VALUE) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    reg::modify(rcc::RCC_CFGR, rcc::PLLXTPRE.value(osc.HSEPredivValue) |
                                   rcc::PLLSRC.value(osc.PLL.PLLSource) |
                                   rcc::PLLMUL.value(osc.PLL.PLLMUL));
    reg::set(rcc::RCC_CR, rcc::PLLON);
    return wait_flag(rcc::RCC_CR, rcc::PLLRDY, true, HAL_GetTick(), PLL_TIMEOUT_VALUE);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                      std::uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr || !is_board_clocks(*RCC_ClkInitStruct, FLatency) ||
        !reg::is_set(rcc::RCC_CR, rcc::PLLRDY)) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    // The wait states go up before the clock rises (reference manual: FLASH_ACR), and
    // are read back so they are known to be in force. The board only ever speeds up
    // from the HSI, so they never need to come down afterwards.
    reg::modify(flash::FLASH_ACR, flash::LATENCY.value(FLatency));
    if (reg::get(flash::FLASH_ACR, flash::LATENCY) != FLatency) {
        return HAL_ERROR;
    }
    // The bus dividers are set before the switch, so neither bus overshoots its limit
    // when the system clock rises.
    reg::modify(rcc::RCC_CFGR, rcc::HPRE.value(clk.AHBCLKDivider) |
                                   rcc::PPRE1.value(clk.APB1CLKDivider) |
                                   rcc::PPRE2.value(clk.APB2CLKDivider));
    reg::modify(rcc::RCC_CFGR, rcc::SW.value(clk.SYSCLKSource));
    const std::uint32_t tickstart = HAL_GetTick();
    while (!sysclk_is_pll()) {
        if (hal_detail::timed_out(tickstart, CLOCKSWITCH_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
    }
    SystemCoreClock = HAL_RCC_GetHCLKFreq();
    return hal_detail::restart_tick();
}

std::uint32_t HAL_RCC_GetSysClockFreq() {
    switch (reg::get(rcc::RCC_CFGR, rcc::SWS)) {
        case rcc::kSysclkHse:
            return HSE_VALUE;
        case rcc::kSysclkPll: {
            std::uint32_t mul = reg::get(rcc::RCC_CFGR, rcc::PLLMUL) + rcc::kPllMulOffset;
            if (mul > rcc::kPllMulMax) {
                mul = rcc::kPllMulMax;
            }
            std::uint32_t input = HSI_VALUE / kHsiPllDivider;
            if (reg::get(rcc::RCC_CFGR, rcc::PLLSRC) == RCC_PLLSOURCE_HSE) {
                input = HSE_VALUE >> reg::get(rcc::RCC_CFGR, rcc::PLLXTPRE);
            }
            return input * mul;
        }
        default:
            return HSI_VALUE;
    }
}

std::uint32_t HAL_RCC_GetHCLKFreq() {
    const std::uint32_t hpre = reg::get(rcc::RCC_CFGR, rcc::HPRE);
    const std::uint32_t sysclk = HAL_RCC_GetSysClockFreq();
    if ((hpre & rcc::kHpreDivideFlag) == 0) {
        return sysclk;
    }
    return sysclk >> kHpreShiftTable[hpre & ~rcc::kHpreDivideFlag];
}

std::uint32_t HAL_RCC_GetPCLK1Freq() {
    return HAL_RCC_GetHCLKFreq() >> apb_shift(reg::get(rcc::RCC_CFGR, rcc::PPRE1));
}

std::uint32_t HAL_RCC_GetPCLK2Freq() {
    return HAL_RCC_GetHCLKFreq() >> apb_shift(reg::get(rcc::RCC_CFGR, rcc::PPRE2));
}
