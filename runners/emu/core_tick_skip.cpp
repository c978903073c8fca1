// Tick skipping: while thread mode only waits for the tick, many SysTick periods pass at
// once instead of one handler run and one main-loop pass each.
//
// A period runs from one SysTick entry from thread mode to the next. It can be skipped
// when the last one was plain repetition: one exception (the SysTick) and no other, the
// thread interrupted at the same place with the same registers, the live memory (see
// live_memory) the same except words that each grew by one (the tick count and copies of
// it the waiting code keeps), no bus access but to the NVIC's interrupt enables (the
// firmware's DIO guard) with the enables the same at both ends, and a whole number of
// nanoseconds. Whether a later period j is plain repetition too is found by running it
// speculatively: the counters advanced by j, the handler and the thread run from the
// recorded entry, and they must take exactly the recorded blocks and bus accesses (reads
// answered from the record, nothing reaches a model) and end at the recorded entry with
// the counters one further. Registers and SRAM are restored afterwards.
//
// The waiting code compares counts (elapsed >= period), so once a period is not plain
// repetition no later one is: the last plain period is found by doubling and bisection,
// and that many periods pass (the SysTick model lets their crossings pass without events,
// only up to the next other event or the run's end). The counters advance by the periods
// passed and the core's cycles by as many period lengths, so the next tick finds the core
// exactly where running every period would have left it: console, traces and cycle counts
// are the same with skipping off.
//
// Assumes the images keep no state in SRAM outside their static data and their stack.
// Off while debugging, while CCR.UNALIGN_TRP is set, and with idle skipping off.

#include <algorithm>
#include <cstring>

#include "runners/emu/core_impl.h"

namespace emu {
namespace {

constexpr std::size_t kMaxPeriodBlocks = 4096;
constexpr std::size_t kMaxPeriodAccesses = 64;
// At most this many periods per skip, well inside the counters' wrap-around.
constexpr std::uint64_t kMaxSkip = std::uint64_t{1} << 20;
// Interrupt set-enable and clear-enable registers: the only bus a skipped period may use.
constexpr std::uint32_t kEnablesBegin = Nvic::ISER;
constexpr std::uint32_t kEnablesEnd = Nvic::ISPR;
constexpr std::size_t kEnableWords = 2;  // 60 interrupts on the STM32F103xE

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace

struct Core::Impl::TickSkip {
    struct Access {
        std::uint32_t addr = 0;
        std::uint32_t value = 0;
        unsigned size = 0;
        bool write = false;
    };
    // The core at a SysTick entry from thread mode.
    struct Snapshot {
        bool valid = false;
        std::uint32_t pc = 0;
        RegState regs{};
        LiveMemory ranges{};
        std::vector<std::uint8_t> live = std::vector<std::uint8_t>(kSramSize);
        std::uint64_t cycles = 0;
        std::uint64_t exc_seq = 0;
        Nanos time = 0;
        std::uint32_t hclk = 0;
        std::array<std::uint32_t, kEnableWords> enables{};
    };
    Snapshot prev;
    Snapshot cur;
    // Since prev: blocks executed and bus accesses made, in order.
    std::vector<std::uint32_t> blocks;
    std::vector<Access> accesses;
    bool period_ok = true;
    // SRAM offsets of the words, and the registers (kStateRegs indices), that grew by one
    // over the last period: the tick count and the copies the waiting code keeps.
    std::vector<std::uint32_t> counters;
    std::vector<std::size_t> reg_counters;

    // Speculation state.
    bool active = false;
    bool failed = false;
    std::size_t block_at = 0;
    std::size_t access_at = 0;
    uc_context* context = nullptr;
    std::vector<std::uint8_t> saved = std::vector<std::uint8_t>(kSramSize);

    bool enabled = true;
    std::uint64_t periods_skipped = 0;

    explicit TickSkip(uc_engine* uc) {
        blocks.reserve(kMaxPeriodBlocks);
        accesses.reserve(kMaxPeriodAccesses);
        counters.reserve(kSramSize / 4);
        reg_counters.reserve(kStateRegs.size());
        check(uc_context_alloc(uc, &context), "allocate a context");
    }
    ~TickSkip() { uc_context_free(context); }
    TickSkip(const TickSkip&) = delete;
    TickSkip& operator=(const TickSkip&) = delete;
    void new_period() {
        blocks.clear();
        accesses.clear();
        period_ok = true;
    }
};

void Core::Impl::TickSkipDelete::operator()(TickSkip* t) const {
    delete t;
}

std::unique_ptr<Core::Impl::TickSkip, Core::Impl::TickSkipDelete> Core::Impl::make_tick_skip(
    uc_engine* engine) {
    return std::unique_ptr<TickSkip, TickSkipDelete>(new TickSkip(engine));
}

void Core::Impl::tick_skip_reset() {
    tick->prev.valid = false;
    tick->new_period();
}

bool Core::Impl::speculating() const {
    return tick->active;
}

void Core::Impl::tick_record(std::uint32_t addr, unsigned size, bool write, std::uint32_t value) {
    TickSkip& t = *tick;
    if (addr < kEnablesBegin || addr >= kEnablesEnd || t.accesses.size() == kMaxPeriodAccesses) {
        t.period_ok = false;
        return;
    }
    t.accesses.push_back({addr, value, size, write});
}

bool Core::Impl::tick_replay(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value) {
    TickSkip& t = *tick;
    if (!t.active) {
        return false;
    }
    const bool match = t.access_at < t.accesses.size() && t.accesses[t.access_at].addr == addr &&
                       t.accesses[t.access_at].size == size &&
                       t.accesses[t.access_at].write == write &&
                       (!write || t.accesses[t.access_at].value == value);
    if (!match) {
        t.failed = true;
        cause = Cause::Speculation;
        uc_emu_stop(uc);
        value = 0;
        return true;
    }
    if (!write) {
        value = t.accesses[t.access_at].value;
    }
    ++t.access_at;
    return true;
}

void Core::Impl::tick_block(std::uint32_t addr) {
    TickSkip& t = *tick;
    if (!t.active) {
        if (t.blocks.size() == kMaxPeriodBlocks) {
            t.period_ok = false;
        } else {
            t.blocks.push_back(addr);
        }
        return;
    }
    // The block after the last recorded one starts the next period: it must be where the
    // recorded period ended. A stopped block does not run.
    if (t.block_at == t.blocks.size()) {
        t.failed = addr != t.cur.pc;
    } else if (t.blocks[t.block_at] == addr) {
        ++t.block_at;
        return;
    } else {
        t.failed = true;
    }
    cause = Cause::Speculation;
    uc_emu_stop(uc);
}

bool Core::Impl::tick_period_eligible() {
    TickSkip& t = *tick;
    const TickSkip::Snapshot& a = t.prev;
    const TickSkip::Snapshot& b = t.cur;
    if (!a.valid || !t.period_ok || b.exc_seq != a.exc_seq + 2 || b.pc != a.pc ||
        b.regs[kSpIndex] != a.regs[kSpIndex] || b.hclk != a.hclk || b.enables != a.enables ||
        b.ranges.ranges != a.ranges.ranges || b.cycles <= a.cycles ||
        (b.cycles - a.cycles) * 1'000'000'000u % b.hclk != 0) {
        return false;
    }
    const std::uint32_t sp = b.regs[kSpIndex];
    if (sp <= stack_bottom || sp > stack_top ||
        (static_hi - static_lo) + (stack_top - stack_bottom) > kSramSize) {
        return false;
    }
    t.reg_counters.clear();
    for (std::size_t i = 0; i < b.regs.size(); ++i) {
        if (b.regs[i] == a.regs[i] + 1u) {
            t.reg_counters.push_back(i);
        } else if (b.regs[i] != a.regs[i]) {
            return false;
        }
    }
    t.counters.clear();
    std::size_t at = 0;
    for (const auto& [lo, hi] : b.ranges.ranges) {
        for (std::uint32_t off = lo; off < hi;) {
            if (a.live[at + off - lo] == b.live[at + off - lo]) {
                ++off;
                continue;
            }
            const std::uint32_t word = off & ~3u;
            if (word < lo || word + 4 > hi) {
                return false;
            }
            const std::size_t i = at + word - lo;
            if (load32(&b.live[i]) != load32(&a.live[i]) + 1u) {
                return false;
            }
            t.counters.push_back(word);
            off = word + 4;
        }
        at += hi - lo;
    }
    return !t.counters.empty();
}

// Runs period j after the current one speculatively (see the top of this file).
bool Core::Impl::tick_period_boring(std::uint64_t j) {
    TickSkip& t = *tick;
    const TickSkip::Snapshot& s = t.cur;
    check(uc_context_save(uc, t.context), "save context");
    const std::uint32_t stack_lo = stack_bottom - kSramBase;
    const std::uint32_t stack_hi = stack_top - kSramBase;
    std::memcpy(t.saved.data(), sram.data() + static_lo, static_hi - static_lo);
    std::memcpy(t.saved.data() + (static_hi - static_lo), sram.data() + stack_lo,
                stack_hi - stack_lo);
    const auto add_to_counters = [&](std::uint64_t n) {
        for (const std::uint32_t w : t.counters) {
            store32(&sram[w], load32(&sram[w]) + static_cast<std::uint32_t>(n));
        }
    };
    add_to_counters(j);
    RegState expected = s.regs;
    for (const std::size_t i : t.reg_counters) {
        set_reg(kStateRegs[i], s.regs[i] + static_cast<std::uint32_t>(j));
        expected[i] += static_cast<std::uint32_t>(j + 1);
    }

    t.active = true;
    t.failed = false;
    t.block_at = 0;
    t.access_at = 0;
    bool ended = false;
    std::uint32_t vector = 0;
    if (push_frame(s.pc) &&
        mem_read32(vector_table_base() + 4 * static_cast<std::uint32_t>(sim::exc::kSysTick),
                   vector)) {
        std::uint32_t pc = vector & ~1u;
        for (;;) {
            cause = Cause::None;
            const uc_err err = uc_emu_start(uc, pc | 1u, kNeverAddress, 0, 0);
            if (err != UC_ERR_OK || t.failed) {
                break;
            }
            if (cause == Cause::ExcReturn && exc_return_value == kExcReturnThreadMsp) {
                const auto resume = pop_frame();
                if (!resume) {
                    break;
                }
                pc = *resume;
                continue;
            }
            ended = cause == Cause::Speculation && t.access_at == t.accesses.size();
            break;
        }
    }
    bool same = ended && read_state() == expected;
    if (same) {
        // Compared with the counters taken back to where they were at the entry.
        add_to_counters(~j);  // -(j + 1)
        std::size_t at = 0;
        for (const auto& [lo, hi] : s.ranges.ranges) {
            same = same && std::memcmp(sram.data() + lo, s.live.data() + at, hi - lo) == 0;
            at += hi - lo;
        }
    }

    t.active = false;
    cause = Cause::None;
    stop_pc.reset();
    std::memcpy(sram.data() + static_lo, t.saved.data(), static_hi - static_lo);
    std::memcpy(sram.data() + stack_lo, t.saved.data() + (static_hi - static_lo),
                stack_hi - stack_lo);
    check(uc_context_restore(uc, t.context), "restore context");
    return same;
}

// The number of periods from the current one on that are plain repetition, at most as
// many as fit before the run's end.
std::uint64_t Core::Impl::tick_skip_search() {
    const TickSkip& t = *tick;
    const Nanos period = t.cur.time - t.prev.time;
    if (period <= 0 || until <= t.cur.time) {
        return 0;
    }
    const std::uint64_t cap = std::min<std::uint64_t>(
        kMaxSkip, static_cast<std::uint64_t>((until - t.cur.time) / period));
    if (cap == 0 || !tick_period_boring(0)) {
        return 0;
    }
    std::uint64_t good = 0;
    std::uint64_t bad = cap;
    for (std::uint64_t probe = 1; probe < bad; probe *= 2) {
        if (!tick_period_boring(probe)) {
            bad = probe;
            break;
        }
        good = probe;
    }
    while (bad - good > 1) {
        const std::uint64_t mid = good + (bad - good) / 2;
        (tick_period_boring(mid) ? good : bad) = mid;
    }
    return good + 1;
}

void Core::Impl::tick_entry(std::uint32_t return_pc) {
    TickSkip& t = *tick;
    if (!t.enabled || !idle_enabled || debug.enabled || unaligned_hook) {
        tick_skip_reset();
        return;
    }
    const auto capture = [&](TickSkip::Snapshot& s) {
        s.valid = true;
        s.pc = return_pc;
        s.regs = read_state();
        s.ranges = live_memory(s.regs[kSpIndex]);
        std::size_t at = 0;
        for (const auto& [lo, hi] : s.ranges.ranges) {
            std::memcpy(s.live.data() + at, sram.data() + lo, hi - lo);
            at += hi - lo;
        }
        s.cycles = cycles;
        s.exc_seq = exc_seq;
        s.time = now();
        s.hclk = hclk;
        for (std::size_t i = 0; i < kEnableWords; ++i) {
            s.enables[i] = m.read(Nvic::ISER + 4 * static_cast<std::uint32_t>(i), 4);
        }
        if (m.take_bus_error()) {
            s.enables.fill(0);
        }
    };
    capture(t.cur);
    if (tick_period_eligible()) {
        const std::uint64_t plain = tick_skip_search();
        const std::uint64_t passed = plain > 0 ? m.pass_tick_periods(plain, until) : 0;
        if (passed > 0) {
            for (const std::uint32_t w : t.counters) {
                store32(&sram[w], load32(&sram[w]) + static_cast<std::uint32_t>(passed));
            }
            for (const std::size_t i : t.reg_counters) {
                set_reg(kStateRegs[i], reg(kStateRegs[i]) + static_cast<std::uint32_t>(passed));
            }
            cycles += passed * (t.cur.cycles - t.prev.cycles);
            sync_time();
            t.periods_skipped += passed;
            cand_valid = false;
            next_probe = cycles;
            capture(t.cur);
        }
    }
    std::swap(t.prev, t.cur);
    t.new_period();
}

void Core::set_tick_skipping(bool on) {
    impl_->tick->enabled = on;
    impl_->tick_skip_reset();
}

std::uint64_t Core::tick_periods_skipped() const {
    return impl_->tick->periods_skipped;
}

}  // namespace emu
