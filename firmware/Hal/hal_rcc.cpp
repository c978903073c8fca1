// Oscillators, PLL, bus dividers and flash wait states.
#include "hal_internal.h"
#include "stm32f1xx_hal.h"

namespace {

using hal_detail::wait_flag;

constexpr std::uint32_t kHsiPllDivider = 2;  // (reference manual: PLLSRC 0 is HSI / 2)
constexpr std::uint32_t kHpreShiftTable[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // HPRE 1xxx: /2^n

bool sysclk_is_pll() {
    return reg::get(rcc::RCC_CFGR, rcc::SWS) == rcc::kSysclkPll;
}

bool pll_source_is_hse() {
    return reg::get(rcc::RCC_CFGR, rcc::PLLSRC) == RCC_PLLSOURCE_HSE;
}

// True when the HSE feeds the system clock, directly or through the PLL.
bool hse_in_use() {
    const std::uint32_t sws = reg::get(rcc::RCC_CFGR, rcc::SWS);
    return sws == rcc::kSysclkHse || (sws == rcc::kSysclkPll && pll_source_is_hse());
}

bool hsi_in_use() {
    const std::uint32_t sws = reg::get(rcc::RCC_CFGR, rcc::SWS);
    return sws == rcc::kSysclkHsi || (sws == rcc::kSysclkPll && !pll_source_is_hse());
}

HAL_StatusTypeDef config_hse(const RCC_OscInitTypeDef& osc) {
    if (osc.HSEState > RCC_HSE_BYPASS || osc.HSEPredivValue > RCC_HSE_PREDIV_DIV2) {
        return HAL_ERROR;
    }
    if (hse_in_use()) {
        // The running clock cannot be switched off or changed under the core.
        return osc.HSEState == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
    }
    // (reference manual: HSEBYP may only be written while the HSE is off.)
    reg::clear(rcc::RCC_CR, rcc::HSEON);
    std::uint32_t tickstart = HAL_GetTick();
    if (wait_flag(rcc::RCC_CR, rcc::HSERDY, false, tickstart, HSE_STARTUP_TIMEOUT) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if (osc.HSEState == RCC_HSE_OFF) {
        return HAL_OK;
    }
    reg::modify(rcc::RCC_CR, rcc::HSEBYP.value(osc.HSEState == RCC_HSE_BYPASS ? 1u : 0u));
    reg::set(rcc::RCC_CR, rcc::HSEON);
    tickstart = HAL_GetTick();
    return wait_flag(rcc::RCC_CR, rcc::HSERDY, true, tickstart, HSE_STARTUP_TIMEOUT);
}

HAL_StatusTypeDef config_hsi(const RCC_OscInitTypeDef& osc) {
    if (osc.HSIState > RCC_HSI_ON || osc.HSICalibrationValue > rcc::HSITRIM.extract(~0u)) {
        return HAL_ERROR;
    }
    if (osc.HSIState == RCC_HSI_OFF) {
        if (hsi_in_use()) {
            return HAL_ERROR;
        }
        reg::clear(rcc::RCC_CR, rcc::HSION);
        return wait_flag(rcc::RCC_CR, rcc::HSIRDY, false, HAL_GetTick(), HSI_TIMEOUT_VALUE);
    }
    reg::set(rcc::RCC_CR, rcc::HSION);
    const HAL_StatusTypeDef status =
        wait_flag(rcc::RCC_CR, rcc::HSIRDY, true, HAL_GetTick(), HSI_TIMEOUT_VALUE);
    if (status == HAL_OK) {
        reg::modify(rcc::RCC_CR, rcc::HSITRIM.value(osc.HSICalibrationValue));
    }
    return status;
}

HAL_StatusTypeDef config_lsi(const RCC_OscInitTypeDef& osc) {
    if (osc.LSIState > RCC_LSI_ON) {
        return HAL_ERROR;
    }
    const bool on = osc.LSIState == RCC_LSI_ON;
    reg::modify(rcc::RCC_CSR, rcc::LSION.value(on ? 1u : 0u));
    return wait_flag(rcc::RCC_CSR, rcc::LSIRDY, on, HAL_GetTick(), LSI_TIMEOUT_VALUE);
}

HAL_StatusTypeDef config_pll(const RCC_OscInitTypeDef& osc) {
    const RCC_PLLInitTypeDef& pll = osc.PLL;
    if (pll.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    if (pll.PLLState > RCC_PLL_ON || pll.PLLSource > RCC_PLLSOURCE_HSE ||
        pll.PLLMUL > RCC_PLL_MUL16) {
        return HAL_ERROR;
    }
    if (sysclk_is_pll()) {
        // (reference manual: the PLL configuration cannot change while it clocks the
        // system.)
        return HAL_ERROR;
    }
    reg::clear(rcc::RCC_CR, rcc::PLLON);
    if (wait_flag(rcc::RCC_CR, rcc::PLLRDY, false, HAL_GetTick(), PLL_TIMEOUT_VALUE) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if (pll.PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    if (pll.PLLSource == RCC_PLLSOURCE_HSE) {
        if (!reg::is_set(rcc::RCC_CR, rcc::HSERDY) || osc.HSEPredivValue > RCC_HSE_PREDIV_DIV2) {
            return HAL_ERROR;
        }
        reg::modify(rcc::RCC_CFGR, rcc::PLLXTPRE.value(osc.HSEPredivValue));
    }
    reg::modify(rcc::RCC_CFGR, rcc::PLLSRC.value(pll.PLLSource) | rcc::PLLMUL.value(pll.PLLMUL));
    reg::set(rcc::RCC_CR, rcc::PLLON);
    return wait_flag(rcc::RCC_CR, rcc::PLLRDY, true, HAL_GetTick(), PLL_TIMEOUT_VALUE);
}

bool source_ready(std::uint32_t source) {
    switch (source) {
        case rcc::kSysclkHse:
            return reg::is_set(rcc::RCC_CR, rcc::HSERDY);
        case rcc::kSysclkPll:
            return reg::is_set(rcc::RCC_CR, rcc::PLLRDY);
        default:
            return reg::is_set(rcc::RCC_CR, rcc::HSIRDY);
    }
}

bool valid_hpre(std::uint32_t code) {
    return code == RCC_SYSCLK_DIV1 || (code >= RCC_SYSCLK_DIV2 && code <= RCC_SYSCLK_DIV512);
}

bool valid_ppre(std::uint32_t code) {
    return code == RCC_HCLK_DIV1 || (code >= RCC_HCLK_DIV2 && code <= RCC_HCLK_DIV16);
}

HAL_StatusTypeDef set_latency(std::uint32_t latency) {
    reg::modify(flash::FLASH_ACR, flash::LATENCY.value(latency));
    // (reference manual: read back to make sure the new wait states are in force before
    // the clock rises.)
    return reg::get(flash::FLASH_ACR, flash::LATENCY) == latency ? HAL_OK : HAL_ERROR;
}

std::uint32_t apb_shift(std::uint32_t ppre) {
    return (ppre & rcc::kPpreDivideFlag) != 0 ? (ppre & ~rcc::kPpreDivideFlag) + 1u : 0u;
}

}  // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    HAL_StatusTypeDef status = HAL_OK;
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0) {
        status = config_hse(osc);
        if (status != HAL_OK) {
            return status;
        }
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0) {
        status = config_hsi(osc);
        if (status != HAL_OK) {
            return status;
        }
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0) {
        status = config_lsi(osc);
        if (status != HAL_OK) {
            return status;
        }
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_LSE) != 0) {
        // The LSE lives in the backup domain, which this layer does not unlock.
        return HAL_ERROR;
    }
    return config_pll(osc);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                      std::uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_2) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    const std::uint32_t type = clk.ClockType;
    if (((type & RCC_CLOCKTYPE_HCLK) != 0 && !valid_hpre(clk.AHBCLKDivider)) ||
        ((type & RCC_CLOCKTYPE_PCLK1) != 0 && !valid_ppre(clk.APB1CLKDivider)) ||
        ((type & RCC_CLOCKTYPE_PCLK2) != 0 && !valid_ppre(clk.APB2CLKDivider)) ||
        ((type & RCC_CLOCKTYPE_SYSCLK) != 0 && clk.SYSCLKSource > RCC_SYSCLKSOURCE_PLLCLK)) {
        return HAL_ERROR;
    }

    // More wait states before the clock rises, fewer only after it fell.
    if (FLatency > reg::get(flash::FLASH_ACR, flash::LATENCY) && set_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }
    if ((type & RCC_CLOCKTYPE_PCLK1) != 0) {
        // Slowest APB dividers while the core clock changes, so neither bus overshoots.
        reg::modify(rcc::RCC_CFGR, rcc::PPRE1.value(RCC_HCLK_DIV16));
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0) {
        reg::modify(rcc::RCC_CFGR, rcc::PPRE2.value(RCC_HCLK_DIV16));
    }
    if ((type & RCC_CLOCKTYPE_HCLK) != 0) {
        reg::modify(rcc::RCC_CFGR, rcc::HPRE.value(clk.AHBCLKDivider));
    }
    if ((type & RCC_CLOCKTYPE_SYSCLK) != 0) {
        if (!source_ready(clk.SYSCLKSource)) {
            return HAL_ERROR;
        }
        reg::modify(rcc::RCC_CFGR, rcc::SW.value(clk.SYSCLKSource));
        const std::uint32_t tickstart = HAL_GetTick();
        while (reg::get(rcc::RCC_CFGR, rcc::SWS) != clk.SYSCLKSource) {
            if (hal_detail::timed_out(tickstart, CLOCKSWITCH_TIMEOUT_VALUE)) {
                return HAL_TIMEOUT;
            }
        }
    }
    if (FLatency < reg::get(flash::FLASH_ACR, flash::LATENCY) && set_latency(FLatency) != HAL_OK) {
        return HAL_ERROR;
    }
    if ((type & RCC_CLOCKTYPE_PCLK1) != 0) {
        reg::modify(rcc::RCC_CFGR, rcc::PPRE1.value(clk.APB1CLKDivider));
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0) {
        reg::modify(rcc::RCC_CFGR, rcc::PPRE2.value(clk.APB2CLKDivider));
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
            if (pll_source_is_hse()) {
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
