// NVIC and SCB of the Cortex-M3 with the exception bookkeeping both code runners share
// (ARMv7-M architecture reference manual B1.5, B3.2, B3.4; STM32F103: 60 interrupts,
// 4 implemented priority bits).
//
// Rules: an exception is taken when it is pending, enabled, and its group priority is
// strictly higher (numerically lower) than the current execution priority: the highest
// active group priority (256 in thread mode), boosted by the core's masks, BASEPRI to its
// group priority, PRIMASK to 0, FAULTMASK to -1 (architecture manual B1.5.4,
// ExecutionPriority()). Among candidates the lowest group priority wins, then the lowest
// sub-priority, then the lowest exception number. A pending bit holds one event. An
// interrupt line still asserted when its handler returns pends again (level-sensitive, as
// EXTI's pending bits are). Returning from any exception but NMI clears FAULTMASK.
// A synchronous fault escalates to HardFault when its exception is disabled or cannot
// preempt, and locks the core up when HardFault cannot preempt either (fault_target).
// The fault status registers (CFSR, HFSR, MMFAR, BFAR) hold what the code runner records
// when it raises a fault and clear as software writes 1s, so a fault handler can read them.
// The masks belong to the core: a code runner mirrors them here and writes to them through
// write_special/change_processor_state, so MSR and CPS follow the rules here.
// Not modelled: VTOR relocation, sleep-on-exit, CCR.BFHFNMIGN (bus faults at priority -1
// and -2 lock up like any other fault).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/mcu/bus.h"
#include "sim/mcu/exceptions.h"
#include "sim/mcu/regs.h"

namespace sim::mcu {

class Nvic {
  public:
    static constexpr int kExceptions = exc::kCount;
    static constexpr int kIrqs = exc::kIrqs;

    // System control space: the interrupt controller type and auxiliary control registers.
    static constexpr std::uint32_t ICTR = 0xE000'E004;
    static constexpr std::uint32_t ACTLR = 0xE000'E008;
    // NVIC register addresses.
    static constexpr std::uint32_t ISER = 0xE000'E100;
    static constexpr std::uint32_t ICER = 0xE000'E180;
    static constexpr std::uint32_t ISPR = 0xE000'E200;
    static constexpr std::uint32_t ICPR = 0xE000'E280;
    static constexpr std::uint32_t IABR = 0xE000'E300;
    static constexpr std::uint32_t IPR = 0xE000'E400;
    static constexpr std::uint32_t STIR = 0xE000'EF00;
    // SCB register addresses.
    static constexpr std::uint32_t CPUID = 0xE000'ED00;
    static constexpr std::uint32_t ICSR = 0xE000'ED04;
    static constexpr std::uint32_t VTOR = 0xE000'ED08;
    static constexpr std::uint32_t AIRCR = 0xE000'ED0C;
    static constexpr std::uint32_t SCR = 0xE000'ED10;
    static constexpr std::uint32_t CCR = 0xE000'ED14;
    static constexpr std::uint32_t SHPR1 = 0xE000'ED18;  // SHPR2, SHPR3 follow
    static constexpr std::uint32_t SHCSR = 0xE000'ED24;
    static constexpr std::uint32_t CFSR = 0xE000'ED28;  // MMFSR, BFSR, UFSR
    static constexpr std::uint32_t HFSR = 0xE000'ED2C;
    static constexpr std::uint32_t DFSR = 0xE000'ED30;
    static constexpr std::uint32_t MMFAR = 0xE000'ED34;
    static constexpr std::uint32_t BFAR = 0xE000'ED38;
    static constexpr std::uint32_t AFSR = 0xE000'ED3C;
    static constexpr std::uint32_t ID_PFR0 = 0xE000'ED40;  // the feature registers follow
    static constexpr std::uint32_t kIdRegisters = 13;      // ID_PFR0 .. ID_ISAR4
    // Windows of the system control space on the bus (base, size).
    static constexpr std::uint32_t kScsBase = 0xE000'E000, kScsSize = 0x10;
    static constexpr std::uint32_t kNvicBase = ISER, kNvicSize = 0x3F0;  // ISER .. IPR
    static constexpr std::uint32_t kScbBase = CPUID, kScbSize = 0x80;    // CPUID .. ID_ISAR4
    static constexpr std::uint32_t kStirBase = STIR, kStirSize = 4;

    static constexpr Field ICSR_VECTACTIVE = {0, 9};
    static constexpr Field ICSR_RETTOBASE = bit(11);
    static constexpr Field ICSR_VECTPENDING = {12, 9};
    static constexpr Field ICSR_ISRPENDING = bit(22);
    static constexpr Field ICSR_PENDSTCLR = bit(25);
    static constexpr Field ICSR_PENDSTSET = bit(26);
    static constexpr Field ICSR_PENDSVCLR = bit(27);
    static constexpr Field ICSR_PENDSVSET = bit(28);
    static constexpr Field ICSR_NMIPENDSET = bit(31);
    static constexpr Field AIRCR_SYSRESETREQ = bit(2);
    static constexpr Field AIRCR_PRIGROUP = {8, 3};
    static constexpr Field AIRCR_VECTKEY = {16, 16};
    // CFSR: MemManage status in bits 0..7, BusFault in 8..15, UsageFault in 16..31.
    static constexpr Field CFSR_IACCVIOL = bit(0);
    static constexpr Field CFSR_DACCVIOL = bit(1);
    static constexpr Field CFSR_MUNSTKERR = bit(3);
    static constexpr Field CFSR_MSTKERR = bit(4);
    static constexpr Field CFSR_MMARVALID = bit(7);
    static constexpr Field CFSR_IBUSERR = bit(8);
    static constexpr Field CFSR_PRECISERR = bit(9);
    static constexpr Field CFSR_IMPRECISERR = bit(10);
    static constexpr Field CFSR_UNSTKERR = bit(11);
    static constexpr Field CFSR_STKERR = bit(12);
    static constexpr Field CFSR_BFARVALID = bit(15);
    static constexpr Field CFSR_UNDEFINSTR = bit(16);
    static constexpr Field CFSR_INVSTATE = bit(17);
    static constexpr Field CFSR_INVPC = bit(18);
    static constexpr Field CFSR_NOCP = bit(19);
    static constexpr Field CFSR_UNALIGNED = bit(24);
    static constexpr Field CFSR_DIVBYZERO = bit(25);
    static constexpr Field HFSR_VECTTBL = bit(1);
    static constexpr Field HFSR_FORCED = bit(30);
    static constexpr Field HFSR_DEBUGEVT = bit(31);
    static constexpr Field CCR_UNALIGN_TRP = bit(3);
    static constexpr Field CCR_DIV_0_TRP = bit(4);
    static constexpr std::uint32_t kVectKey = 0x05FA;
    static constexpr std::uint32_t kVectKeyStat = 0xFA05;
    static constexpr std::uint8_t kPriorityMask = 0xF0;  // 4 implemented bits
    static constexpr int kThreadPriority = 256;
    // Special registers of MSR/MRS by their SYSm number (architecture manual B5.1.1).
    static constexpr unsigned kSysmPrimask = 16;
    static constexpr unsigned kSysmBasepri = 17;
    static constexpr unsigned kSysmBasepriMax = 18;
    static constexpr unsigned kSysmFaultmask = 19;

    // Registers by absolute address; addresses of the windows below that hold nothing
    // read as zero and ignore writes.
    std::uint32_t read(std::uint32_t address) const;
    void write(std::uint32_t address, std::uint32_t value);
    bool lane_sensitive(std::uint32_t address) const;

    // One window of the system control space as a bus device (offsets from its base).
    class Window final : public BusDevice {
      public:
        Window(Nvic& nvic, std::uint32_t base) : nvic_(nvic), base_(base) {}
        std::uint32_t read(std::uint32_t offset) override { return nvic_.read(base_ + offset); }
        void write(std::uint32_t offset, std::uint32_t value) override {
            nvic_.write(base_ + offset, value);
        }
        bool lane_sensitive(std::uint32_t offset) const override {
            return nvic_.lane_sensitive(base_ + offset);
        }

      private:
        Nvic& nvic_;
        std::uint32_t base_;
    };

    // What the code runner records when it raises a fault: status bits to set in CFSR and
    // HFSR, and the faulting address for MMFAR/BFAR when the matching VALID bit is set.
    void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address = 0);
    std::uint32_t ccr() const { return ccr_; }

    // Interrupt request lines of the peripherals (level: asserted or not), as a mask with
    // bit n for interrupt n.
    void set_irq_lines_query(std::function<std::uint64_t()> query) { lines_ = std::move(query); }
    // Re-samples the request lines: an asserted line pends its interrupt unless it is active.
    void sample_lines();

    void set_pending(int exception) { put_pending(exception, true); }
    void clear_pending(int exception) { put_pending(exception, false); }
    bool pending(int exception) const { return pending_[exception]; }
    bool active(int exception) const { return active_[exception]; }
    bool enabled(int exception) const;
    // The core's priority masks as its registers hold them.
    struct Masks {
        bool primask = false;
        std::uint8_t basepri = 0;  // implemented bits only: 0 or a multiple of 0x10
        bool faultmask = false;
        bool operator==(const Masks&) const = default;
    };
    void set_primask(bool masked) { set_masks({masked, masks_.basepri, masks_.faultmask}); }
    bool primask() const { return masks_.primask; }
    const Masks& masks() const { return masks_; }
    // Takes the registers as they are (a reset, a debugger's write); unimplemented BASEPRI
    // bits read as zero.
    void set_masks(Masks masks);
    // MSR to a mask register by SYSm, as privileged code executes it (architecture manual
    // B5.2.3): BASEPRI_MAX only raises the mask, FAULTMASK is not written at execution
    // priority -1 or below. Other SYSm values change nothing here.
    void write_special(unsigned sysm, std::uint32_t value);
    // CPSID (disable) / CPSIE on PRIMASK (i) and FAULTMASK (f); CPSID f is ignored at
    // execution priority -1 or below (architecture manual B5.2.1).
    void change_processor_state(bool disable, bool i, bool f);

    // Priority byte as programmed (negative for Reset, NMI, HardFault).
    int priority(int exception) const;
    int group_priority(int exception) const;
    // The group priority a priority byte has under the current PRIGROUP.
    int group_of(int priority) const;
    int execution_priority() const { return priority_under(masks_); }
    // An exception that would preempt with PRIMASK clear: what wakes the core from WFI
    // (architecture manual B1.5.19).
    bool wakes_from_wfi() const;
    // Where a synchronous fault of `exception` (MemManage, BusFault, UsageFault or
    // HardFault) goes: the fault itself while enabled and able to preempt, otherwise
    // HardFault (escalated: HFSR.FORCED), and nothing when HardFault cannot preempt either
    // (execution priority -1 or -2: HardFault or NMI active, or FAULTMASK): the core locks
    // up (architecture manual B1.5.15).
    struct FaultTarget {
        int exception;
        bool escalated;
    };
    std::optional<FaultTarget> fault_target(int exception) const;
    // Cached between changes of pending, enable, priority, PRIMASK and active state: the
    // code runners ask at every register access and tick poll.
    std::optional<int> exception_to_take() const {
        if (!any_pending_enabled()) {
            return std::nullopt;
        }
        if (dirty_) {
            to_take_ = highest_pending(execution_priority());
            dirty_ = false;
        }
        return to_take_;
    }
    void enter(int exception);
    void exit(int exception);
    int current_exception() const { return stack_.empty() ? 0 : stack_.back(); }
    // How many exceptions are active (nested handlers), 0 in thread mode.
    std::size_t active_count() const { return stack_.size(); }
    // A core reset: nothing active, the masks clear (pending state and registers stay).
    void reset_core();
    unsigned prigroup() const { return prigroup_; }

    // Nothing pending and enabled, so no exception can be taken whatever the priorities.
    bool idle() const { return !any_pending_enabled(); }
    // Something other than `exception` pending and enabled (taken now or once the current
    // handler returns, whatever the priorities).
    bool pending_besides(int exception) const {
        for (int w = 0; w < kMaskWords; ++w) {
            std::uint64_t bits = pending_mask_[w] & enabled_mask_[w];
            if (exception / 64 == w) {
                bits &= ~(std::uint64_t{1} << (exception % 64));
            }
            if (bits != 0) {
                return true;
            }
        }
        return false;
    }
    // Set when software wrote SYSRESETREQ with the right key; cleared by reading it.
    bool take_reset_request() {
        const bool r = reset_request_;
        reset_request_ = false;
        return r;
    }
    bool reset_requested() const { return reset_request_; }

  private:
    static constexpr int kMaskWords = (kExceptions + 63) / 64;

    void put_pending(int exception, bool on) {
        pending_[exception] = on;
        const std::uint64_t b = std::uint64_t{1} << (exception % 64);
        if (on) {
            pending_mask_[exception / 64] |= b;
        } else {
            pending_mask_[exception / 64] &= ~b;
        }
        dirty_ = true;
    }
    // The highest pending enabled exception; with `preempting`, only one whose group
    // priority is higher than that execution priority.
    std::optional<int> highest_pending(std::optional<int> preempting) const;
    int priority_under(const Masks& masks) const;
    bool may_set_faultmask() const;
    bool any_pending_enabled() const {
        std::uint64_t any = 0;
        for (int w = 0; w < kMaskWords; ++w) {
            any |= pending_mask_[w] & enabled_mask_[w];
        }
        return any != 0;
    }
    int sub_priority(int exception) const;
    std::uint32_t bits32(const std::array<bool, kExceptions>& a, int word) const;
    std::uint32_t read_priority_word(int first) const;
    void write_priority_word(int first, std::uint32_t value);

    std::array<bool, kExceptions> pending_{};
    std::array<std::uint64_t, kMaskWords> pending_mask_{};  // pending_ as bits, for scans
    std::array<bool, kExceptions> active_{};
    // Enabled exceptions as bits: Reset is never taken; NMI, HardFault, SVCall, DebugMon,
    // PendSV and SysTick always run; MemManage, BusFault and UsageFault follow SHCSR.
    static constexpr std::uint64_t kAlwaysEnabled = 0xFF8C;
    std::array<std::uint64_t, kMaskWords> enabled_mask_{kAlwaysEnabled};
    void put_irq_enables(int word, std::uint32_t value, bool on);
    std::array<std::uint8_t, kExceptions> priority_{};
    std::vector<int> stack_;  // active exceptions, innermost last
    unsigned prigroup_ = 0;
    Masks masks_;
    bool reset_request_ = false;
    std::uint32_t vtor_ = 0;
    std::uint32_t scr_ = 0;
    std::uint32_t ccr_ = 0;
    std::uint32_t shcsr_ = 0;
    std::uint32_t cfsr_ = 0;
    std::uint32_t hfsr_ = 0;
    std::uint32_t mmfar_ = 0;
    std::uint32_t bfar_ = 0;
    std::function<std::uint64_t()> lines_;
    mutable bool dirty_ = true;  // to_take_ must be recomputed
    mutable std::optional<int> to_take_;
};

}  // namespace sim::mcu
