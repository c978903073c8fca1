// RCC: oscillators, PLL, system clock switch, bus prescalers and peripheral clock enables
// of the STM32F103 (reference manual RM0008, section 7.3).
//
// Oscillators start after their documented start-up times in virtual time; HSERDY never
// comes when the board's crystal is broken. The clock switch (SWS) follows SW only once the
// selected source is ready, as the hardware does. Clock consumers subscribe to changes.
// Not modelled, reported as a warning when the firmware turns it on (kUnmodelled): the
// clock security system, the MCO output, the ready interrupts, the backup domain's
// oscillator and RTC (BDCR beyond storage), the peripheral reset registers; likewise
// writes to reserved addresses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/mcu/bus.h"
#include "sim/mcu/regs.h"
#include "sim/time/scheduler.h"

namespace sim::mcu {

class Rcc final : public BusDevice {
  public:
    static constexpr std::uint32_t kBase = 0x4002'1000;
    static constexpr std::uint32_t kSize = 0x400;

    // Register offsets.
    static constexpr std::uint32_t CR = 0x00;
    static constexpr std::uint32_t CFGR = 0x04;
    static constexpr std::uint32_t CIR = 0x08;
    static constexpr std::uint32_t APB2RSTR = 0x0C;
    static constexpr std::uint32_t APB1RSTR = 0x10;
    static constexpr std::uint32_t AHBENR = 0x14;
    static constexpr std::uint32_t APB2ENR = 0x18;
    static constexpr std::uint32_t APB1ENR = 0x1C;
    static constexpr std::uint32_t BDCR = 0x20;
    static constexpr std::uint32_t CSR = 0x24;

    // RCC_CR fields.
    static constexpr Field CR_HSION = bit(0);
    static constexpr Field CR_HSIRDY = bit(1);
    static constexpr Field CR_HSITRIM = {3, 5};
    static constexpr Field CR_HSICAL = {8, 8};
    static constexpr Field CR_HSEON = bit(16);
    static constexpr Field CR_HSERDY = bit(17);
    static constexpr Field CR_HSEBYP = bit(18);
    static constexpr Field CR_CSSON = bit(19);
    static constexpr Field CR_PLLON = bit(24);
    static constexpr Field CR_PLLRDY = bit(25);
    // RCC_CFGR fields.
    static constexpr Field CFGR_SW = {0, 2};
    static constexpr Field CFGR_SWS = {2, 2};
    static constexpr Field CFGR_HPRE = {4, 4};
    static constexpr Field CFGR_PPRE1 = {8, 3};
    static constexpr Field CFGR_PPRE2 = {11, 3};
    static constexpr Field CFGR_ADCPRE = {14, 2};
    static constexpr Field CFGR_PLLSRC = bit(16);
    static constexpr Field CFGR_PLLXTPRE = bit(17);
    static constexpr Field CFGR_PLLMUL = {18, 4};
    static constexpr Field CFGR_USBPRE = bit(22);
    static constexpr Field CFGR_MCO = {24, 3};
    static constexpr Field CIR_RDYIE = {8, 5};  // LSIRDYIE, LSERDYIE, HSIRDYIE, HSERDYIE, PLLRDYIE
    static constexpr Field BDCR_LSEON = bit(0);
    static constexpr Field BDCR_RTCEN = bit(15);
    static constexpr Field RSTR_ALL = {0, 32};
    static constexpr std::array<Unmodelled, 7> kUnmodelled = {{
        {CR, CR_CSSON, "CR.CSSON", "clock security system"},
        {CFGR, CFGR_MCO, "CFGR.MCO", "clock output on PA8"},
        {CIR, CIR_RDYIE, "CIR.xxxRDYIE", "interrupt on an oscillator or the PLL ready"},
        {APB2RSTR, RSTR_ALL, "APB2RSTR", "peripheral reset"},
        {APB1RSTR, RSTR_ALL, "APB1RSTR", "peripheral reset"},
        {BDCR, BDCR_LSEON, "BDCR.LSEON", "LSE oscillator"},
        {BDCR, BDCR_RTCEN, "BDCR.RTCEN", "RTC"},
    }};
    // Clock enable bits.
    static constexpr unsigned APB2ENR_AFIOEN = 0;
    static constexpr unsigned APB2ENR_IOPAEN = 2;  // IOPBEN..IOPGEN follow
    static constexpr unsigned APB2ENR_SPI1EN = 12;
    static constexpr unsigned APB2ENR_USART1EN = 14;
    static constexpr unsigned APB1ENR_SPI2EN = 14;
    static constexpr unsigned APB1ENR_SPI3EN = 15;
    static constexpr unsigned APB1ENR_USART2EN = 17;
    static constexpr unsigned APB1ENR_USART3EN = 18;
    static constexpr unsigned APB1ENR_PWREN = 28;

    enum class Source : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

    static constexpr std::uint32_t kHsiHz = 8'000'000;
    static constexpr std::uint32_t kHseHz = 8'000'000;  // the board's crystal
    // Start-up times (datasheet: tsu(HSI) 1..2 us, tsu(HSE) typ. 2 ms, tlock(PLL) max 200 us).
    static constexpr Nanos kHsiStartup = 2 * kNsPerUs;
    static constexpr Nanos kHseStartup = 2 * kNsPerMs;
    static constexpr Nanos kPllLock = 200 * kNsPerUs;

    Rcc(Scheduler& scheduler, bool hse_fails);

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool enabled(ClockGate gate) const;

    std::uint32_t sysclk_hz() const;
    std::uint32_t hclk_hz() const;
    std::uint32_t pclk1_hz() const;
    std::uint32_t pclk2_hz() const;
    Source system_clock_source() const { return static_cast<Source>(CFGR_SWS.get(cfgr_)); }

    bool apb2_enabled(unsigned bit_no) const { return (apb2enr_ >> bit_no) & 1u; }
    bool apb1_enabled(unsigned bit_no) const { return (apb1enr_ >> bit_no) & 1u; }

    // Called after any change of SYSCLK, HCLK, PCLK1 or PCLK2.
    void on_clock_change(std::function<void()> observer);

  private:
    void write_register(std::uint32_t offset, std::uint32_t value);
    bool hse_in_use() const;
    bool hsi_in_use() const;
    bool pll_source_ready() const;
    bool source_ready(std::uint32_t sw) const;
    void start_pll_lock();
    void update_switch();
    void notify_if_changed();

    Scheduler& scheduler_;
    bool hse_fails_;
    std::uint32_t cr_ = 0x0000'0083;  // HSION, HSIRDY, HSITRIM = 16
    std::uint32_t cfgr_ = 0;
    std::uint32_t cir_ = 0;
    std::uint32_t apb2rstr_ = 0;
    std::uint32_t apb1rstr_ = 0;
    std::uint32_t ahbenr_ = 0x0000'0014;  // SRAMEN, FLITFEN
    std::uint32_t apb2enr_ = 0;
    std::uint32_t apb1enr_ = 0;
    std::uint32_t bdcr_ = 0;
    std::uint32_t csr_ = 0x0C00'0000;  // PINRSTF, PORRSTF after power-on
    Event hsi_event_;
    Event hse_event_;
    Event pll_event_;
    std::uint32_t last_hclk_ = kHsiHz, last_pclk1_ = kHsiHz, last_pclk2_ = kHsiHz;
    std::vector<std::function<void()>> observers_;
};

}  // namespace sim::mcu
