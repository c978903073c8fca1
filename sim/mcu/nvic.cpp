/*
 * Keeps the interrupt and fault state of a Cortex-M3 and decides which exception runs next.
 * Register writes, line sampling and direct calls change the pending, enabled, priority and mask
 * state, and set dirty_ where the choice may change. exception_to_take() then rescans through
 * highest_pending() against the current execution priority and caches the answer. enter() turns a
 * pending exception into an active one on stack_, and exit() removes it and samples the request
 * lines again. Pending state lives twice, as an array and as a bit mask, so it has to change
 * through put_pending().
 */
#include "sim/mcu/nvic.h"

#include <algorithm>
#include <bit>

#include "sim/mcu/exceptions.h"

namespace sim::mcu {

namespace {
using exc::kIrq0;
using exc::kNmi;
using exc::kPendSv;
using exc::kSysTick;

// Cortex-M3 r1p1 feature registers ID_PFR0 .. ID_ISAR4 (technical reference manual).
constexpr std::array<std::uint32_t, Nvic::kIdRegisters> kIdValues = {
    0x0000'0030, 0x0000'0200, 0x0010'0000, 0x0000'0000, 0x0010'0030, 0x0000'0000, 0x0100'0000,
    0x0000'0000, 0x0114'1110, 0x0211'1000, 0x2111'2231, 0x0111'1110, 0x0131'0102};
// ICTR.INTLINESNUM: interrupt lines in groups of 32, minus one (60 lines: 1).
constexpr std::uint32_t kIntLinesNum = (Nvic::kIrqs + 31) / 32 - 1;
// Writable CFSR and HFSR bits (the reserved ones read as zero).
constexpr std::uint32_t kCfsrBits = 0x030F'BFBB;
constexpr std::uint32_t kHfsrBits = 0xC000'0002;
}  // namespace

// Names the registers where a written 1 acts on its own bit, or where a write triggers something.
// If a narrow write to them were widened by reading the word and merging, the bits read back would
// act too: a byte write to ICPR would also clear pending interrupts in the other three bytes.
bool Nvic::lane_sensitive(std::uint32_t a) const {
    return a < IABR || a == ICSR || a == STIR || a == CFSR || a == HFSR || a == DFSR;
}

// Status bits accumulate over several faults until software clears them. An address register
// changes only when this call carries its VALID bit, so a later fault without an address leaves
// the earlier MMFAR or BFAR in place.
void Nvic::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t address) {
    cfsr_ |= cfsr_bits & kCfsrBits;
    hfsr_ |= hfsr_bits & kHfsrBits;
    if (CFSR_MMARVALID.get(cfsr_bits)) {
        mmfar_ = address;
    }
    if (CFSR_BFARVALID.get(cfsr_bits)) {
        bfar_ = address;
    }
}

bool Nvic::enabled(int exception) const {
    if (exception >= kIrq0) {
        return (enabled_mask_[exception / 64] >> (exception % 64)) & 1u;
    }
    // MemManage, BusFault and UsageFault need their SHCSR enables; the rest always run.
    if (exception >= 4 && exception <= 6) {
        // SHCSR holds the three enables in bits 16 to 18, so exception 4 reads bit 16 and
        // exception 6 reads bit 18.
        return (shcsr_ >> (16 + exception - 4)) & 1u;
    }
    return exception >= 2;
}

int Nvic::priority(int exception) const {
    if (exception <= 3) {
        return exception - 4;  // Reset -3, NMI -2, HardFault -1
    }
    return priority_[exception];
}

int Nvic::group_priority(int exception) const {
    const int p = priority(exception);
    // Negative priorities are fixed and skip the PRIGROUP split, which would otherwise mask them
    // into the 0..255 range.
    return p < 0 ? p : group_of(p);
}

int Nvic::group_of(int priority) const {
    // PRIGROUP n: bits [7:n+1] are the group priority, [n:0] the sub-priority.
    const unsigned sub_bits = prigroup_ + 1;
    // With prigroup_ 4 the low five bits are sub-priority, so 0x70 has group 0x60 and sub-priority
    // 0x10. With prigroup_ 7 no group bits are left: every programmable priority falls in group 0
    // and none of them can preempt another.
    return sub_bits >= 8 ? 0 : priority & (0xFF << sub_bits) & 0xFF;
}

int Nvic::sub_priority(int exception) const {
    const int p = priority(exception);
    return p < 0 ? 0 : p & ~group_priority(exception);
}

// Takes the masks as a parameter so that callers can ask what the priority would be under other
// masks than the current ones, as wakes_from_wfi() and may_set_faultmask() do.
int Nvic::priority_under(const Masks& masks) const {
    int prio = kThreadPriority;
    // Every active exception counts, not just the innermost, because software can change the
    // priority of a handler while it is active.
    for (const int e : stack_) {
        prio = std::min(prio, group_priority(e));
    }
    // BASEPRI 0 means no masking. Taken as a priority it would block everything from 0 downwards.
    if (masks.basepri != 0) {
        prio = std::min(prio, group_of(masks.basepri));
    }
    if (masks.primask) {
        prio = std::min(prio, 0);
    }
    if (masks.faultmask) {
        prio = std::min(prio, -1);
    }
    return prio;
}

// With PRIMASK set in thread mode the execution priority is 0 and an interrupt of group 0x50 is
// not taken. Without PRIMASK the priority is 256, so the same interrupt still wakes the core.
// BASEPRI and FAULTMASK keep their effect.
bool Nvic::wakes_from_wfi() const {
    const Masks without_primask{false, masks_.basepri, masks_.faultmask};
    return any_pending_enabled() && highest_pending(priority_under(without_primask)).has_value();
}

std::optional<Nvic::FaultTarget> Nvic::fault_target(int exception) const {
    const int prio = execution_priority();
    FaultTarget t{exception, false};
    // Equal group priority is not enough to preempt: a MemManage fault at group 0x40 raised inside
    // a handler at 0x40 escalates.
    if (exception != exc::kHardFault &&
        (!enabled(exception) || group_priority(exception) >= prio)) {
        t = {exc::kHardFault, true};
    }
    // Also covers a HardFault asked for directly, which skips the escalation above. At execution
    // priority -1 the test is -1 >= -1, so there is no target.
    if (t.exception == exc::kHardFault && priority(exc::kHardFault) >= prio) {
        return std::nullopt;
    }
    return t;
}

void Nvic::set_masks(Masks masks) {
    // Masking comes before the comparison, so writing 0x45 over a stored 0x40 counts as no change
    // and keeps the cached choice.
    masks.basepri &= kPriorityMask;
    if (masks != masks_) {
        masks_ = masks;
        dirty_ = true;
    }
}

// Setting FAULTMASK is refused where HardFault or NMI runs; clearing it never is (what
// the rule guards against is a handler at -1 or -2 boosting itself).
bool Nvic::may_set_faultmask() const {
    // FAULTMASK is left out of the question, so setting it again while it is already set is
    // allowed unless HardFault or NMI is active.
    return priority_under({masks_.primask, masks_.basepri, false}) > -1;
}

void Nvic::write_special(unsigned sysm, std::uint32_t value) {
    Masks next = masks_;
    switch (sysm) {
        case kSysmPrimask:
            next.primask = (value & 1u) != 0;
            break;
        case kSysmBasepri:
            next.basepri = static_cast<std::uint8_t>(value);
            break;
        case kSysmBasepriMax: {
            // Compared as written, bits the part does not implement included; they then
            // read as zero (architecture manual B5.2.3).
            const auto v = static_cast<std::uint8_t>(value);
            // A lower number masks more, so BASEPRI_MAX accepts 0x40 over 0x80 but not the
            // reverse. A stored 0 means no masking, so any nonzero value may replace it, while a
            // written 0 never removes a mask.
            if (v != 0 && (v < masks_.basepri || masks_.basepri == 0)) {
                next.basepri = v;
            }
            break;
        }
        case kSysmFaultmask:
            if ((value & 1u) == 0 || may_set_faultmask()) {
                next.faultmask = (value & 1u) != 0;
            }
            break;
        default:
            return;
    }
    set_masks(next);
}

void Nvic::change_processor_state(bool disable, bool i, bool f) {
    Masks next = masks_;
    if (i) {
        next.primask = disable;
    }
    if (f && (!disable || may_set_faultmask())) {
        next.faultmask = disable;
    }
    set_masks(next);
}

// Scans just the bits that are both pending and enabled; bits &= bits - 1 drops the lowest set bit
// on each turn. The result is empty when nothing qualifies.
std::optional<int> Nvic::highest_pending(std::optional<int> preempting) const {
    std::optional<int> best;
    for (int w = 0; w < kMaskWords; ++w) {
        for (std::uint64_t bits = pending_mask_[w] & enabled_mask_[w]; bits != 0;
             bits &= bits - 1) {
            const int e = w * 64 + std::countr_zero(bits);
            if (((enabled_mask_[w] >> (e % 64)) & 1u) == 0) {
                continue;
            }
            if (!best || group_priority(e) < group_priority(*best) ||
                (group_priority(e) == group_priority(*best) &&
                 sub_priority(e) < sub_priority(*best))) {
                best = e;  // ascending scan: equal priorities keep the lower number
            }
        }
    }
    // Checking the winner is enough: it has the lowest group priority, so if it cannot preempt, no
    // other candidate can.
    if (best && preempting && group_priority(*best) >= *preempting) {
        return std::nullopt;
    }
    return best;
}

// One ISER/ICER word: bit i is interrupt 32 * word + i, exception 16 + 32 * word + i.
void Nvic::put_irq_enables(int word, std::uint32_t value, bool on) {
    const int first = kIrq0 + 32 * word;
    if (first >= kExceptions) {
        return;
    }
    // With 76 exceptions, word 1 starts at exception 48 and has room for 28 interrupts, so its top
    // four bits are dropped.
    if (first + 32 > kExceptions) {
        value &= (1u << (kExceptions - first)) - 1;  // interrupts the chip does not have
    }
    const unsigned w = static_cast<unsigned>(first) / 64, shift = static_cast<unsigned>(first) % 64;
    std::uint64_t lo = std::uint64_t{value} << shift;
    // The 16 system exceptions shift the words out of step with the 64-bit masks. Word 1 has shift
    // 48: its low 16 bits land in the top of mask word 0 and the rest, value >> 16, in mask word
    // 1. Word 0 has shift 16 and fits whole.
    std::uint64_t hi = shift > 32 ? std::uint64_t{value} >> (64 - shift) : 0;
    if (on) {
        enabled_mask_[w] |= lo;
        if (hi != 0) {
            enabled_mask_[w + 1] |= hi;
        }
    } else {
        enabled_mask_[w] &= ~lo;
        if (hi != 0) {
            enabled_mask_[w + 1] &= ~hi;
        }
    }
}

// Clearing the pending bit at entry lets a new event pend while the handler runs. put_pending()
// also sets dirty_, which the change to the active state needs as well.
void Nvic::enter(int exception) {
    put_pending(exception, false);
    active_[exception] = true;
    stack_.push_back(exception);
}

void Nvic::exit(int exception) {
    active_[exception] = false;
    dirty_ = true;
    if (exception != kNmi) {
        masks_.faultmask = false;  // (architecture manual B1.5.8: exception return)
    }
    // Searches from the innermost end and removes one entry, so an exception that is not on top
    // can also be ended. One that is not on the stack leaves it unchanged.
    for (auto it = stack_.end(); it != stack_.begin();) {
        --it;
        if (*it == exception) {
            stack_.erase(it);
            break;
        }
    }
    // Has to follow the clearing of active_, because sample_lines() skips active interrupts and
    // would miss a line that its own handler left asserted.
    sample_lines();
}

void Nvic::reset_core() {
    active_.fill(false);
    stack_.clear();
    masks_ = {};
    dirty_ = true;
}

void Nvic::sample_lines() {
    if (!lines_) {
        return;
    }
    for (std::uint64_t asserted = lines_(); asserted != 0; asserted &= asserted - 1) {
        const int irq = std::countr_zero(asserted);
        // An interrupt already pending is skipped, so a line that stays asserted does not set
        // dirty_ and force a rescan at each sampling. Line bits beyond the chip's interrupts are
        // ignored.
        if (irq < kIrqs && !active_[kIrq0 + irq] && !pending_[kIrq0 + irq]) {
            put_pending(kIrq0 + irq, true);
        }
    }
}

std::uint32_t Nvic::bits32(const std::array<bool, kExceptions>& a, int word) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 32; ++i) {
        const int irq = word * 32 + i;
        if (irq < kIrqs && a[kIrq0 + irq]) {
            v |= 1u << i;
        }
    }
    return v;
}

// Packs four priority bytes with the lowest exception in the low byte. Slots past the last
// exception read as zero, and write_priority_word() ignores them.
std::uint32_t Nvic::read_priority_word(int first) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (first + i < kExceptions) {
            v |= static_cast<std::uint32_t>(priority_[first + i]) << (8 * i);
        }
    }
    return v;
}

void Nvic::write_priority_word(int first, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        if (first + i < kExceptions) {
            priority_[first + i] = static_cast<std::uint8_t>((value >> (8 * i)) & kPriorityMask);
        }
    }
}

// Has no side effects: it changes no pending state and leaves the cached choice alone. Address
// windows are tested first, then single registers.
std::uint32_t Nvic::read(std::uint32_t a) const {
    if (a >= ISER && a < ISER + 8) {
        // Interrupt n is exception 16 + n: its enable bit sits 16 places up in the mask.
        const unsigned first = kIrq0 + 32 * ((a - ISER) / 4);
        if (first >= 64 * kMaskWords) {
            return 0;
        }
        const unsigned w = first / 64, shift = first % 64;
        std::uint64_t bits = enabled_mask_[w] >> shift;
        if (shift != 0 && w + 1 < kMaskWords) {
            // Word 1 starts at exception 48, so 16 of its bits come from mask word 0 and the
            // others from mask word 1, shifted up by 16. A shift of 64 would be undefined, hence
            // the test for a nonzero shift.
            bits |= enabled_mask_[w + 1] << (64 - shift);
        }
        return static_cast<std::uint32_t>(bits);
    }
    if (a >= ICER && a < ICER + 8) {
        // Both enable registers read back the same state; they differ only in what a written 1
        // does.
        return read(ISER + (a - ICER));
    }
    if (a >= ISPR && a < ISPR + 8) {
        return bits32(pending_, static_cast<int>((a - ISPR) / 4));
    }
    if (a >= ICPR && a < ICPR + 8) {
        return bits32(pending_, static_cast<int>((a - ICPR) / 4));
    }
    if (a >= IABR && a < IABR + 8) {
        return bits32(active_, static_cast<int>((a - IABR) / 4));
    }
    if (a >= IPR && a < IPR + kIrqs) {
        return read_priority_word(kIrq0 + static_cast<int>(a - IPR));
    }
    if (a >= SHPR1 && a < SHPR1 + 12) {
        // The first byte belongs to exception 4, so the 12 bytes cover exceptions 4 to 15.
        return read_priority_word(4 + static_cast<int>(a - SHPR1));
    }
    if (a >= ID_PFR0 && a < ID_PFR0 + 4 * kIdRegisters) {
        return kIdValues[(a - ID_PFR0) / 4];
    }
    switch (a) {
        case ICTR:
            return kIntLinesNum;
        case CFSR:
            return cfsr_;
        case HFSR:
            return hfsr_;
        case MMFAR:
            return mmfar_;
        case BFAR:
            return bfar_;
        case CPUID:
            return 0x411F'C231;  // Cortex-M3 r1p1
        case ICSR: {
            std::uint32_t v =
                ICSR_VECTACTIVE.put(0, static_cast<std::uint32_t>(current_exception()));
            if (stack_.size() <= 1) {
                v = ICSR_RETTOBASE.put(v, stack_.empty() ? 0 : 1);
            }
            // Asked without an execution priority, so an exception held back by the masks or by an
            // active handler still shows here.
            if (const auto p = highest_pending(std::nullopt)) {
                v = ICSR_VECTPENDING.put(v, static_cast<std::uint32_t>(*p));
            }
            // Looks at pending interrupts whether enabled or not, unlike VECTPENDING above.
            for (int e = kIrq0; e < kExceptions; ++e) {
                if (pending_[e]) {
                    v = ICSR_ISRPENDING.put(v, 1);
                    break;
                }
            }
            if (pending_[kSysTick]) {
                v = ICSR_PENDSTSET.put(v, 1);
            }
            if (pending_[kPendSv]) {
                v = ICSR_PENDSVSET.put(v, 1);
            }
            if (pending_[kNmi]) {
                v = ICSR_NMIPENDSET.put(v, 1);
            }
            return v;
        }
        case VTOR:
            return vtor_;
        case AIRCR:
            return AIRCR_VECTKEY.put(AIRCR_PRIGROUP.put(0, prigroup_), kVectKeyStat);
        case SCR:
            return scr_;
        case CCR:
            return ccr_;
        case SHCSR: {
            std::uint32_t v = shcsr_;
            for (int e = 4; e <= 6; ++e) {
                if (active_[e]) {
                    // The active bits sit at 0, 1 and 3 for exceptions 4, 5 and 6; they are
                    // derived from active_ and not stored in shcsr_.
                    v |= 1u << (e == 4 ? 0 : e == 5 ? 1 : 3);
                }
            }
            return v;
        }
        default:
            return 0;
    }
}

void Nvic::write(std::uint32_t a, std::uint32_t value) {
    dirty_ = true;  // enables, pending bits and priorities all decide what is taken
    // Calls fn with the interrupt number of each set bit, so zeros in the written word change
    // nothing. Bit 5 of word 1 is interrupt 37; numbers from kIrqs up are dropped.
    auto for_bits = [&](std::uint32_t base, auto fn) {
        const int word = static_cast<int>((a - base) / 4);
        for (std::uint32_t bits = value; bits != 0; bits &= bits - 1) {
            const int irq = word * 32 + std::countr_zero(bits);
            if (irq < kIrqs) {
                fn(irq);
            }
        }
    };
    if (a >= ISER && a < ISER + 8) {
        put_irq_enables(static_cast<int>((a - ISER) / 4), value, true);
        return;
    }
    if (a >= ICER && a < ICER + 8) {
        put_irq_enables(static_cast<int>((a - ICER) / 4), value, false);
        return;
    }
    if (a >= ISPR && a < ISPR + 8) {
        for_bits(ISPR, [&](int irq) { put_pending(kIrq0 + irq, true); });
        return;
    }
    if (a >= ICPR && a < ICPR + 8) {
        for_bits(ICPR, [&](int irq) { put_pending(kIrq0 + irq, false); });
        sample_lines();  // a line still asserted pends again at once
        return;
    }
    if (a >= IPR && a < IPR + kIrqs) {
        write_priority_word(kIrq0 + static_cast<int>(a - IPR), value);
        return;
    }
    if (a >= SHPR1 && a < SHPR1 + 12) {
        write_priority_word(4 + static_cast<int>(a - SHPR1), value);
        return;
    }
    switch (a) {
        case STIR:
            if ((value & 0x1FF) < kIrqs) {
                put_pending(kIrq0 + (value & 0x1FF), true);
            }
            return;
        case ICSR:
            if (ICSR_NMIPENDSET.get(value)) {
                put_pending(kNmi, true);
            }
            // When set and clear are both written as 1, set wins, here and for SysTick below.
            if (ICSR_PENDSVSET.get(value)) {
                put_pending(kPendSv, true);
            } else if (ICSR_PENDSVCLR.get(value)) {
                put_pending(kPendSv, false);
            }
            if (ICSR_PENDSTSET.get(value)) {
                put_pending(kSysTick, true);
            } else if (ICSR_PENDSTCLR.get(value)) {
                put_pending(kSysTick, false);
            }
            return;
        case VTOR:
            // Drops the low seven bits, so the table base is a multiple of 128: 0x2000'0123 is
            // stored as 0x2000'0100.
            vtor_ = value & 0x3FFF'FF80;
            return;
        case AIRCR:
            // (architecture: writes without the VECTKEY are ignored)
            if (AIRCR_VECTKEY.get(value) != kVectKey) {
                return;
            }
            // Regroups the stored priorities without changing them. Writing 0x05FA'0300 gives
            // prigroup_ 3, which makes all four implemented bits group priority.
            prigroup_ = AIRCR_PRIGROUP.get(value);
            if (AIRCR_SYSRESETREQ.get(value)) {
                // Only recorded here; the request stays set until take_reset_request() collects
                // it.
                reset_request_ = true;
            }
            return;
        case SCR:
            scr_ = value & 0x16;
            return;
        case CCR:
            ccr_ = value & 0x31B;
            return;
        case CFSR:  // (architecture: status bits clear by writing 1)
            // With 0x8200 stored, writing 0x0200 leaves 0x8000. The address registers are not
            // touched.
            cfsr_ &= ~value;
            return;
        case HFSR:
            hfsr_ &= ~value;
            return;
        case MMFAR:
            mmfar_ = value;
            return;
        case BFAR:
            bfar_ = value;
            return;
        case SHCSR:
            // Keeps just the three enable bits; active bits written here are dropped.
            shcsr_ = value & 0x0007'0000;
            for (int e = 4; e <= 6; ++e) {
                const std::uint64_t b = std::uint64_t{1} << e;
                // enabled() reads shcsr_ for these three, so shcsr_ must be stored first. The copy
                // in enabled_mask_ is what the pending scans use, and without it a newly enabled
                // fault would never be picked.
                enabled_mask_[0] = enabled(e) ? enabled_mask_[0] | b : enabled_mask_[0] & ~b;
            }
            return;
        default:
            return;
    }
}

}  // namespace sim::mcu
