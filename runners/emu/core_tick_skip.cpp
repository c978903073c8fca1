// Tick skipping: while thread mode only waits for the tick, many SysTick periods pass at
// once instead of one handler run and one main-loop pass each.
//
// A period runs from one SysTick entry from thread mode to the next. The waiting loop's
// length rarely divides the tick period, so the loop's phase at the entry may take a few
// periods to come round: a cycle is the q periods (q <= kMaxCycle) after which the entry
// is again as far before the next crossing. The last cycle can be skipped when it was plain
// repetition: q exceptions (the SysTick's) and no other, the thread interrupted at the same
// place with the same registers, the live memory (see live_memory) the same except words
// (and registers) that grew by q (the tick count and copies the waiting code keeps), no
// bus access but to the NVIC's interrupt enables (the firmware's DIO guard) with the
// enables the same at both ends, and a whole number of nanoseconds. Whether a later cycle j
// is plain repetition too is found by running it speculatively: the counters advanced by
// j * q, the handlers and the thread run from the recorded entry, taking the SysTick where
// it was taken, and they must go exactly the recorded blocks and bus accesses (reads
// answered from the record, nothing reaches a model) and end at the recorded entry with the
// counters q further. Registers and SRAM are restored afterwards.
//
// The waiting code compares counts (elapsed >= period), so once a cycle is not plain
// repetition no later one is: the last plain cycle is found by doubling and bisection, and
// that many cycles pass (the SysTick model lets their crossings pass without events, only
// up to the next other event or the run's end). The counters advance by the periods passed
// and the core's cycles by as many cycle lengths, so the next tick finds the core exactly
// where running every period would have left it: console, traces and cycle counts are the
// same with skipping off.
//
// Assumes the images keep no state in SRAM outside their static data and their stack.
// Off while debugging, while CCR.UNALIGN_TRP is set, and with idle skipping off.

#include <algorithm>
#include <cstring>

#include "runners/emu/core_impl.h"

namespace emu {
namespace {

constexpr std::size_t kMaxCycle = 8;
constexpr std::size_t kMaxTrace = 8192;
constexpr std::size_t kMaxAccesses = 256;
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
    // The core at a SysTick entry from thread mode, and where the record of what followed
    // it starts.
    struct Snapshot {
        std::uint32_t pc = 0;
        RegState regs{};
        LiveMemory ranges{};
        std::vector<std::uint8_t> live = std::vector<std::uint8_t>(kSramSize);
        std::uint64_t cycles = 0;
        std::uint64_t exc_seq = 0;
        Nanos time = 0;
        std::optional<Nanos> to_next_event;  // the loop's phase against the next crossing
        std::uint32_t hclk = 0;
        std::array<std::uint32_t, kEnableWords> enables{};
        std::size_t trace_at = 0;
        std::size_t access_at = 0;
    };
    // The last entries, oldest first: snaps[0 .. count).
    std::array<Snapshot, kMaxCycle + 1> snaps;
    std::size_t count = 0;
    // Since the oldest entry: executed blocks (even addresses) and SysTick entries (the
    // interrupted address | 1) in order, and the bus accesses.
    std::vector<std::uint32_t> trace;
    std::vector<Access> accesses;
    bool poisoned = false;  // something since the last entry rules every cycle out
    // SRAM offsets of the words, and the registers (kStateRegs indices), that grew by q
    // over the cycle found.
    std::vector<std::uint32_t> counters;
    std::vector<std::size_t> reg_counters;

    // Speculation state.
    bool active = false;
    bool failed = false;
    bool entry_here = false;  // stopped where the record takes the SysTick
    std::size_t trace_at = 0;
    std::size_t trace_end = 0;
    std::size_t access_at = 0;
    std::uint32_t end_pc = 0;
    uc_context* context = nullptr;
    std::vector<std::uint8_t> saved = std::vector<std::uint8_t>(kSramSize);

    bool enabled = true;
    bool report_waits = false;  // look past the run's end for Core::waits_until
    std::uint64_t periods_skipped = 0;

    explicit TickSkip(uc_engine* uc) {
        trace.reserve(kMaxTrace);
        accesses.reserve(kMaxAccesses);
        counters.reserve(kSramSize / 4);
        reg_counters.reserve(kStateRegs.size());
        check(uc_context_alloc(uc, &context), "allocate a context");
    }
    ~TickSkip() { uc_context_free(context); }
    TickSkip(const TickSkip&) = delete;
    TickSkip& operator=(const TickSkip&) = delete;

    void forget() {
        count = 0;
        trace.clear();
        accesses.clear();
        poisoned = false;
    }
    // Makes room for one more entry: drops the oldest and its part of the record.
    void drop_oldest() {
        const std::size_t cut = snaps[1].trace_at;
        const std::size_t cut_access = snaps[1].access_at;
        trace.erase(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(cut));
        accesses.erase(accesses.begin(),
                       accesses.begin() + static_cast<std::ptrdiff_t>(cut_access));
        std::rotate(snaps.begin(), snaps.begin() + 1,
                    snaps.begin() + static_cast<std::ptrdiff_t>(count));
        --count;
        for (std::size_t i = 0; i < count; ++i) {
            snaps[i].trace_at -= cut;
            snaps[i].access_at -= cut_access;
        }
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
    tick->forget();
    waits_until.reset();
}

bool Core::Impl::speculating() const {
    return tick->active;
}

void Core::Impl::tick_record(std::uint32_t addr, unsigned size, bool write, std::uint32_t value) {
    TickSkip& t = *tick;
    if (addr < kEnablesBegin || addr >= kEnablesEnd) {
        waits_until.reset();
        t.poisoned = true;
        return;
    }
    if (t.accesses.size() == kMaxAccesses) {
        t.poisoned = true;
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
        if (t.trace.size() == kMaxTrace) {
            t.poisoned = true;
        } else {
            t.trace.push_back(addr);
        }
        return;
    }
    // A stopped block does not run: at the end of the record it starts the next cycle and
    // must be where the recorded cycle ended; at a recorded entry the SysTick comes first.
    if (t.trace_at == t.trace_end) {
        t.failed = addr != t.end_pc;
    } else if (t.trace[t.trace_at] == addr) {
        ++t.trace_at;
        return;
    } else if (t.trace[t.trace_at] == (addr | 1u)) {
        t.entry_here = true;
        stop_pc = addr;
    } else {
        t.failed = true;
    }
    cause = Cause::Speculation;
    uc_emu_stop(uc);
}

// Whether the q periods before the newest entry form a cycle that repeated plainly.
bool Core::Impl::tick_cycle_plain(std::size_t q) {
    TickSkip& t = *tick;
    const TickSkip::Snapshot& a = t.snaps[t.count - 1 - q];
    const TickSkip::Snapshot& b = t.snaps[t.count - 1];
    if (b.exc_seq != a.exc_seq + 2 * q || b.pc != a.pc || b.regs[kSpIndex] != a.regs[kSpIndex] ||
        b.hclk != a.hclk || b.enables != a.enables || b.ranges.ranges != a.ranges.ranges ||
        b.to_next_event != a.to_next_event || !b.to_next_event || b.cycles <= a.cycles ||
        (b.cycles - a.cycles) * 1'000'000'000u % b.hclk != 0) {
        return false;
    }
    const std::uint32_t sp = b.regs[kSpIndex];
    if (sp <= stack_bottom || sp > stack_top ||
        (static_hi - static_lo) + (stack_top - stack_bottom) > kSramSize) {
        return false;
    }
    const auto grew = static_cast<std::uint32_t>(q);
    t.reg_counters.clear();
    for (std::size_t i = 0; i < b.regs.size(); ++i) {
        if (b.regs[i] == a.regs[i] + grew) {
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
            if (load32(&b.live[i]) != load32(&a.live[i]) + grew) {
                return false;
            }
            t.counters.push_back(word);
            off = word + 4;
        }
        at += hi - lo;
    }
    return !t.counters.empty();
}

// Runs cycle j after the current one speculatively (see the top of this file).
bool Core::Impl::tick_cycle_boring(std::size_t q, std::uint64_t j) {
    TickSkip& t = *tick;
    const TickSkip::Snapshot& from = t.snaps[t.count - 1 - q];
    const TickSkip::Snapshot& s = t.snaps[t.count - 1];
    check(uc_context_save(uc, t.context), "save context");
    const bool monitor_was_open = monitor_open;  // the context holds the monitor itself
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
    add_to_counters(j * q);
    RegState expected = s.regs;
    for (const std::size_t i : t.reg_counters) {
        set_reg(kStateRegs[i], s.regs[i] + static_cast<std::uint32_t>(j * q));
        expected[i] += static_cast<std::uint32_t>((j + 1) * q);
    }

    t.active = true;
    t.failed = false;
    t.trace_at = from.trace_at;
    t.trace_end = s.trace_at;
    t.access_at = from.access_at;
    t.end_pc = s.pc;
    bool ended = false;
    std::uint32_t vector = 0;
    if (mem_read32(vector_table_base() + 4 * static_cast<std::uint32_t>(sim::exc::kSysTick),
                   vector)) {
        std::uint32_t pc = s.pc;
        t.entry_here = true;  // the record starts with the entry
        for (;;) {
            if (t.entry_here) {
                t.entry_here = false;
                if (t.trace[t.trace_at] != (pc | 1u) || !push_frame(pc)) {
                    break;
                }
                ++t.trace_at;
                pc = vector & ~1u;
            }
            cause = Cause::None;
            stop_pc.reset();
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
            if (cause == Cause::Speculation && t.entry_here) {
                pc = *stop_pc;
                continue;
            }
            ended = cause == Cause::Speculation && t.access_at == t.accesses.size();
            break;
        }
    }
    bool same = ended && read_state() == expected;
    if (same) {
        // Compared with the counters taken back to where they were at the entry.
        add_to_counters(~((j + 1) * q) + 1);  // -(j + 1) * q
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
    monitor_open = monitor_was_open;
    return same;
}

// The number of cycles of q periods from the current entry on that are plain repetition,
// at most `cap`.
std::uint64_t Core::Impl::tick_skip_search(std::size_t q, std::uint64_t cap) {
    if (cap == 0 || !tick_cycle_boring(q, 0)) {
        return 0;
    }
    std::uint64_t good = 0;
    std::uint64_t bad = cap;
    for (std::uint64_t probe = 1; probe < bad; probe *= 2) {
        if (!tick_cycle_boring(q, probe)) {
            bad = probe;
            break;
        }
        good = probe;
    }
    while (bad - good > 1) {
        const std::uint64_t mid = good + (bad - good) / 2;
        (tick_cycle_boring(q, mid) ? good : bad) = mid;
    }
    return good + 1;
}

void Core::Impl::tick_entry(std::uint32_t return_pc) {
    TickSkip& t = *tick;
    if (!t.enabled || !idle_enabled || debug.enabled || unaligned_hook) {
        tick_skip_reset();
        return;
    }
    if (t.poisoned) {
        t.forget();
    }
    if (t.count == t.snaps.size()) {
        t.drop_oldest();
    }
    const auto capture = [&](TickSkip::Snapshot& s) {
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
        const auto next = m.scheduler().next_event_time();
        s.to_next_event.reset();
        if (next && *next >= s.time) {
            s.to_next_event = *next - s.time;
        }
        s.hclk = hclk;
        for (std::size_t i = 0; i < kEnableWords; ++i) {
            s.enables[i] = m.read(Nvic::ISER + 4 * static_cast<std::uint32_t>(i), 4);
        }
        if (m.take_bus_error()) {
            s.enables.fill(0);
        }
        s.trace_at = t.trace.size();
        s.access_at = t.accesses.size();
    };
    capture(t.snaps[t.count++]);
    for (std::size_t q = 1; q < t.count; ++q) {
        if (!tick_cycle_plain(q)) {
            continue;
        }
        const TickSkip::Snapshot& a = t.snaps[t.count - 1 - q];
        const TickSkip::Snapshot& b = t.snaps[t.count - 1];
        const Nanos span = b.time - a.time;
        if (span <= 0 || until <= b.time) {
            break;
        }
        const std::uint64_t fit = std::min<std::uint64_t>(
            {kMaxSkip / q, static_cast<std::uint64_t>((until - b.time) / span),
             m.tick_periods_passable(until) / q});
        std::uint64_t plain = 0;
        if (t.report_waits && waits_until && *waits_until > b.time) {
            // Still inside the wait found before: every period up to its end only counts.
            plain = std::min<std::uint64_t>(fit, (*waits_until - b.time) / span);
        } else if (t.report_waits) {
            // How long the waiting goes on, also past this run's end (a world's step may
            // then hold all of it), up to the next event of another model.
            const std::uint64_t cap = kMaxSkip / q;
            const std::uint64_t all = tick_skip_search(
                q, std::min<std::uint64_t>(cap, m.tick_periods_passable(b.time + cap * span) / q));
            waits_until = b.time + all * span;
            plain = std::min(all, fit);
        } else {
            plain = tick_skip_search(q, fit);
        }
        const std::uint64_t passed = plain > 0 ? m.pass_tick_periods(plain * q, until) : 0;
        if (passed == 0) {
            break;
        }
        if (passed != plain * q) {
            throw std::logic_error("emulator: tick skip passed " + std::to_string(passed) +
                                   " periods of " + std::to_string(plain * q) + " asked");
        }
        for (const std::uint32_t w : t.counters) {
            store32(&sram[w], load32(&sram[w]) + static_cast<std::uint32_t>(passed));
        }
        for (const std::size_t i : t.reg_counters) {
            set_reg(kStateRegs[i], reg(kStateRegs[i]) + static_cast<std::uint32_t>(passed));
        }
        cycles += plain * (b.cycles - a.cycles);
        sync_time();
        t.periods_skipped += passed;
        cand_valid = false;
        next_probe = cycles;
        // The record before the skip no longer matches the counters.
        t.forget();
        capture(t.snaps[t.count++]);
        break;
    }
    t.trace.push_back(return_pc | 1u);
}

void Core::set_tick_skipping(bool on) {
    impl_->tick->enabled = on;
    impl_->tick_skip_reset();
}

void Core::set_wait_reporting(bool on) {
    impl_->tick->report_waits = on;
    impl_->waits_until.reset();
}

std::optional<sim::Nanos> Core::waits_until() const {
    return impl_->waits_until;
}

std::uint64_t Core::tick_periods_skipped() const {
    return impl_->tick->periods_skipped;
}

}  // namespace emu
