/*
 * Models the clock tree as stored registers plus timed events. A write changes control bits, a
 * scheduled callback raises the ready flag once the start-up delay is over, and bus rates are
 * computed from CFGR on request. CR and CFGR writes and the ready callbacks all end in
 * update_switch(), which moves SWS if it can and then tells the observers if a bus rate moved. The
 * order is ready flag, PLL lock, clock switch, because each step tests flags set before it.
 */
#include "sim/mcu/rcc.h"

namespace sim::mcu {

namespace {
// The ready flags and HSICAL are left out, so a CR write keeps their stored values. CFGR's SWS is
// left out of its mask in the same way, because update_switch() alone sets it.
constexpr std::uint32_t kCrWritable = Rcc::CR_HSION.mask() | Rcc::CR_HSITRIM.mask() |
                                      Rcc::CR_HSEON.mask() | Rcc::CR_HSEBYP.mask() |
                                      Rcc::CR_CSSON.mask() | Rcc::CR_PLLON.mask();
constexpr std::uint32_t kPllConfig =
    Rcc::CFGR_PLLSRC.mask() | Rcc::CFGR_PLLXTPRE.mask() | Rcc::CFGR_PLLMUL.mask();
constexpr std::uint32_t kCfgrWritable =
    Rcc::CFGR_SW.mask() | Rcc::CFGR_HPRE.mask() | Rcc::CFGR_PPRE1.mask() | Rcc::CFGR_PPRE2.mask() |
    Rcc::CFGR_ADCPRE.mask() | kPllConfig | Rcc::CFGR_USBPRE.mask() | Rcc::CFGR_MCO.mask();

// AHB prescaler: 0xxx = /1, 1000 = /2 ... 1111 = /512 (/32 does not exist).
unsigned ahb_divider(std::uint32_t hpre) {
    static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDiv[hpre - 8];
}
// APB prescaler: 0xx = /1, 100 = /2 ... 111 = /16.
unsigned apb_divider(std::uint32_t ppre) {
    return ppre < 4 ? 1 : 1u << (ppre - 3);
}
// PLLMUL: 0000 = x2 ... 1110 = x16, 1111 = x16 as well.
unsigned pll_multiplier(std::uint32_t pllmul) {
    return pllmul >= 14 ? 16 : pllmul + 2;
}
}  // namespace

Rcc::Rcc(Scheduler& scheduler, bool hse_fails) : scheduler_(scheduler), hse_fails_(hse_fails) {}

bool Rcc::enabled(ClockGate gate) const {
    switch (gate.reg) {
        case ClockGate::Enable::Ahb:
            return (ahbenr_ >> gate.bit) & 1u;
        case ClockGate::Enable::Apb1:
            return apb1_enabled(gate.bit);
        case ClockGate::Enable::Apb2:
            return apb2_enabled(gate.bit);
        case ClockGate::Enable::None:
            break;
    }
    return true;
}

std::uint32_t Rcc::read(std::uint32_t offset) {
    switch (offset) {
        case CR:
            return cr_;
        case CFGR:
            return cfgr_;
        case CIR:
            return cir_;
        case APB2RSTR:
            return apb2rstr_;
        case APB1RSTR:
            return apb1rstr_;
        case AHBENR:
            return ahbenr_;
        case APB2ENR:
            return apb2enr_;
        case APB1ENR:
            return apb1enr_;
        case BDCR:
            return bdcr_;
        case CSR:
            return csr_;
        default:
            return 0;
    }
}

bool Rcc::hse_in_use() const {
    const auto sws = static_cast<Source>(CFGR_SWS.get(cfgr_));
    // PLLON alone keeps the HSE busy, even before the lock or while SYSCLK runs from another
    // source.
    const bool pll_on_hse = CR_PLLON.get(cr_) && CFGR_PLLSRC.get(cfgr_);
    return sws == Source::Hse || pll_on_hse;
}

bool Rcc::hsi_in_use() const {
    const auto sws = static_cast<Source>(CFGR_SWS.get(cfgr_));
    const bool pll_on_hsi = CR_PLLON.get(cr_) && !CFGR_PLLSRC.get(cfgr_);
    return sws == Source::Hsi || pll_on_hsi;
}

bool Rcc::pll_source_ready() const {
    return CFGR_PLLSRC.get(cfgr_) ? CR_HSERDY.get(cr_) != 0 : CR_HSIRDY.get(cr_) != 0;
}

bool Rcc::source_ready(std::uint32_t sw) const {
    switch (sw) {
        case 0:
            return CR_HSIRDY.get(cr_) != 0;
        case 1:
            return CR_HSERDY.get(cr_) != 0;
        case 2:
            return CR_PLLRDY.get(cr_) != 0;
        default:
            return false;  // 11: not allowed, no switch happens
    }
}

void Rcc::start_pll_lock() {
    // PLLON may be set before its source is ready, since each oscillator's ready callback tries
    // again here. With PLLSRC on the HSE, and HSEON and PLLON set in one write, HSERDY comes after
    // 2 ms and PLLRDY at 2.2 ms. The pending test keeps a further CR write from restarting a lock
    // under way.
    if (!CR_PLLON.get(cr_) || CR_PLLRDY.get(cr_) || pll_event_.pending() || !pll_source_ready()) {
        return;
    }
    pll_event_ = scheduler_.after(kPllLock, [this] {
        cr_ = CR_PLLRDY.put(cr_, 1);
        update_switch();
    });
}

void Rcc::write(std::uint32_t offset, std::uint32_t value) {
    if (offset > CSR) {
        report_reserved_address(offset, value);
        return;
    }
    const std::uint32_t before = read(offset);
    write_register(offset, value);
    report_unmodelled(kUnmodelled, offset, before, read(offset));
}

void Rcc::write_register(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case CR: {
            std::uint32_t next = (cr_ & ~kCrWritable) | (value & kCrWritable);
            // (reference manual: HSION, HSEON and PLLON cannot be cleared while that clock is
            // used directly or through the PLL as the system clock)
            if (!CR_HSION.get(next) && hsi_in_use()) {
                next = CR_HSION.put(next, 1);
            }
            // The in-use tests still read the old cr_. If the PLL runs from the HSE but does not
            // drive SYSCLK, one write clearing both PLLON and HSEON stops only the PLL; the HSE
            // needs a second write.
            if (!CR_HSEON.get(next) && hse_in_use()) {
                next = CR_HSEON.put(next, 1);
            }
            if (!CR_PLLON.get(next) && system_clock_source() == Source::Pll) {
                next = CR_PLLON.put(next, 1);
            }
            // HSEBYP is writable only while the HSE is off.
            if (CR_HSEON.get(cr_)) {
                next = CR_HSEBYP.put(next, CR_HSEBYP.get(cr_));
            }
            const std::uint32_t old = cr_;
            cr_ = next;
            if (CR_HSION.get(next) && !CR_HSION.get(old)) {
                hsi_event_ = scheduler_.after(kHsiStartup, [this] {
                    cr_ = CR_HSIRDY.put(cr_, 1);
                    start_pll_lock();
                    update_switch();
                });
            } else if (!CR_HSION.get(next) && CR_HSION.get(old)) {
                // Without the cancel, a start-up still running would raise HSIRDY on a stopped
                // oscillator.
                hsi_event_.cancel();
                cr_ = CR_HSIRDY.put(cr_, 0);
            }
            // With a broken crystal HSEON reads back as 1 but no event is scheduled, so a PLL fed
            // by the HSE never locks and SW = 01 never takes effect.
            if (CR_HSEON.get(next) && !CR_HSEON.get(old) && !hse_fails_) {
                hse_event_ = scheduler_.after(kHseStartup, [this] {
                    cr_ = CR_HSERDY.put(cr_, 1);
                    start_pll_lock();
                    update_switch();
                });
            } else if (!CR_HSEON.get(next) && CR_HSEON.get(old)) {
                hse_event_.cancel();
                cr_ = CR_HSERDY.put(cr_, 0);
            }
            if (!CR_PLLON.get(next) && CR_PLLON.get(old)) {
                pll_event_.cancel();
                cr_ = CR_PLLRDY.put(cr_, 0);
            }
            start_pll_lock();
            update_switch();
            return;
        }
        case CFGR: {
            std::uint32_t next = (cfgr_ & ~kCfgrWritable) | (value & kCfgrWritable);
            // (reference manual: PLLSRC, PLLXTPRE and PLLMUL are writable only with the PLL off)
            if (CR_PLLON.get(cr_)) {
                // PLLON counts here, not PLLRDY, so the settings are frozen from the moment the
                // PLL is turned on. SW and the prescalers in the same write still go through.
                next = (next & ~kPllConfig) | (cfgr_ & kPllConfig);
            }
            cfgr_ = next;
            update_switch();
            return;
        }
        case CIR:
            cir_ = value & 0x0000'1F00;
            return;  // ready interrupt enables only
        case APB2RSTR:
            apb2rstr_ = value & 0x0038'FFFD;
            return;
        case APB1RSTR:
            apb1rstr_ = value & 0x3AFE'C9FF;
            return;
        case AHBENR:
            ahbenr_ = value & 0x0000'0557;
            return;
        case APB2ENR:
            apb2enr_ = value & 0x0038'FFFD;
            return;
        case APB1ENR:
            apb1enr_ = value & 0x3AFE'C9FF;
            return;
        case BDCR:
            bdcr_ = value & 0x0001'8305;
            return;
        case CSR:
            // RMVF clears the reset flags; LSION is the only other writable bit.
            csr_ = (value & (1u << 24)) ? (value & 1u) : ((csr_ & 0xFC00'0000) | (value & 1u));
            return;
        default:
            return;
    }
}

void Rcc::update_switch() {
    const std::uint32_t sw = CFGR_SW.get(cfgr_);
    // If the source is not ready, SWS keeps the old clock and the request waits in SW, to be tried
    // again at the next ready event or CR or CFGR write.
    if (sw != CFGR_SWS.get(cfgr_) && source_ready(sw)) {
        cfgr_ = CFGR_SWS.put(cfgr_, sw);
    }
    notify_if_changed();
}

void Rcc::notify_if_changed() {
    const std::uint32_t h = hclk_hz(), p1 = pclk1_hz(), p2 = pclk2_hz();
    // Moving from HSI to HSE with the same prescalers calls nobody, as both run at 8 MHz.
    if (h == last_hclk_ && p1 == last_pclk1_ && p2 == last_pclk2_) {
        return;
    }
    // The new rates are stored before the observers run, so an observer that leads back here is
    // compared with current values. Observers must not subscribe others from inside the call,
    // because the loop walks the vector itself.
    last_hclk_ = h;
    last_pclk1_ = p1;
    last_pclk2_ = p2;
    for (auto& o : observers_) {
        o();
    }
}

std::uint32_t Rcc::sysclk_hz() const {
    switch (static_cast<Source>(CFGR_SWS.get(cfgr_))) {
        case Source::Hse:
            return kHseHz;
        case Source::Pll: {
            const std::uint32_t in =
                CFGR_PLLSRC.get(cfgr_) ? kHseHz / (CFGR_PLLXTPRE.get(cfgr_) ? 2 : 1) : kHsiHz / 2;
            // With the HSE undivided and PLLMUL = 0111 this is 8 MHz * 9 = 72 MHz. The HSI is
            // halved first, so its highest result is 4 MHz * 16 = 64 MHz.
            return in * pll_multiplier(CFGR_PLLMUL.get(cfgr_));
        }
        case Source::Hsi:
        default:
            return kHsiHz;
    }
}

std::uint32_t Rcc::hclk_hz() const {
    return sysclk_hz() / ahb_divider(CFGR_HPRE.get(cfgr_));
}
std::uint32_t Rcc::pclk1_hz() const {
    return hclk_hz() / apb_divider(CFGR_PPRE1.get(cfgr_));
}
std::uint32_t Rcc::pclk2_hz() const {
    return hclk_hz() / apb_divider(CFGR_PPRE2.get(cfgr_));
}

// Subscribing makes no first call, so a consumer has to read the current rates itself.
// Subscriptions cannot be removed: whatever the observer captures must stay valid while clocks can
// change.
void Rcc::on_clock_change(std::function<void()> observer) {
    observers_.push_back(std::move(observer));
}

}  // namespace sim::mcu
