#include "runners/host/host_seam.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "sim/mcu/exceptions.h"
#include "sim/mcu/nvic.h"

namespace {

// Layout of the firmware's vector table entries (initial stack pointer or handler).
union LpVector {
    void (*handler)();
    const void* stack_top;
};

}  // namespace

extern "C" {
// The firmware's vector table: 16 system entries and 60 device interrupts.
extern const LpVector g_pfnVectors[76];
// The stack top the linker script gives the target; on the host only its address is used.
std::uint32_t _estack = 0;
}

namespace sim::host {

namespace {

struct Seam {
    Board* board = nullptr;
    Mcu* mcu = nullptr;
    Scheduler* scheduler = nullptr;
    Nanos until = 0;
    bool skip_idle_ticks = true;
    // The run's watch (BoardConfig::watch) and the first time at which advancing has to
    // look up: the time limit or the next watch point, whichever comes first.
    std::function<WatchStep(Nanos)> watch;
    WatchStep step;
    Nanos next_watch = 0;
    Nanos next_stop = 0;
    std::jmp_buf exit;
    SeamOutcome outcome;
    // Fraction of a nanosecond carried between accesses, in units of 1/hclk ns.
    std::uint64_t ns_remainder = 0;
    std::uint32_t remainder_hz = 0;
    // n cycles at remainder_hz (n up to kCostTable - 1): whole nanoseconds and the rest in
    // units of 1/hclk ns, so the hot path does not divide.
    static constexpr unsigned kCostTable = 16;
    std::array<std::uint64_t, kCostTable> cycles_ns{};
    std::array<std::uint64_t, kCostTable> cycles_rest{};
    // Idle detection.
    unsigned tick_polls_in_a_row = 0;
    std::uint32_t last_read_address = 0;
    std::uint32_t last_read_value = 0;
    unsigned identical_reads = 0;
    // A tick poll came since the last register read. Only reads separated by tick polls
    // count as a wait: the firmware's own work between two reads (staging a character,
    // say) is invisible here, and taking two back-to-back reads of one register for
    // polling would skip time the firmware spends working.
    bool tick_polled_since_read = false;
    // Tick polls since the last idle hint: a hint counts only when its own poll is the one
    // poll since the hint before it, so no other waiter (with a deadline of its own) read
    // the tick in between.
    unsigned polls_since_hint = 2;
    // Tick periods the current wait lets pass when the tick polls next jump ahead (0: none).
    std::uint32_t idle_ticks_to_pass = 0;
    // While the code waits for the tick (set by the idle jump, cleared by anything else the
    // code or an exception does): when that wait ends.
    std::optional<Nanos> wait_ends;
    std::optional<std::uint32_t> bus_error;
    TimeGate* gate = nullptr;
};

Seam* g_seam = nullptr;

// Check-point numbering and the test hook (see set_checkpoint_hook).
std::uint64_t g_checkpoints = 0;
CheckpointHook g_checkpoint_hook;

// Ends the run: back to run() with the outcome.
[[noreturn]] void finish(RunResult::End end, const std::string& reason) {
    g_seam->outcome.end = end;
    g_seam->outcome.reason = reason;
    std::longjmp(g_seam->exit, 1);
}

// The time limit, or a watch point: the watch is asked before time moves on.
void stop_point(Nanos target) {
    Seam& s = *g_seam;
    if (target >= s.until) {
        s.scheduler->advance_to(s.until);
        finish(RunResult::End::TimeReached, "time reached");
    }
    // Kept in the seam, not on this frame: finish() jumps over this frame's destructors.
    s.step = s.watch(s.scheduler->now());
    if (s.step.stop) {
        s.outcome.stop_signal = s.step.signal;
        finish(s.step.end, s.step.reason);
    }
    s.next_watch = std::max(s.step.next, s.scheduler->now() + 1);
    s.next_stop = std::min(s.until, s.next_watch);
}

// Stops at each bound of the time gate on the way to `target`; an idle jump (`idle`) ends
// at the first one where the world handed the board something.
void pass_gates(Nanos& target, bool idle) {
    Seam& s = *g_seam;
    while (std::min(target, s.until) > s.gate->horizon) {
        s.scheduler->advance_to(s.gate->horizon);
        std::string failure;
        std::optional<Nanos> next;
        try {
            next = s.gate->pass(s.gate->horizon);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            finish(RunResult::End::Crashed, "crashed: " + failure);  // outside the handler
        }
        if (!next) {
            finish(RunResult::End::TimeReached, "time reached");
        }
        s.gate->horizon = *next;
        if (idle && s.gate->woken) {
            target = s.scheduler->now();
            return;
        }
    }
}

void advance_to(Nanos target, bool idle = false) {
    Seam& s = *g_seam;
    if (s.gate != nullptr) {
        pass_gates(target, idle);
    }
    if (target >= s.next_stop) {
        stop_point(target);
    }
    s.scheduler->advance_to(target);
}

void spend_cycles(unsigned cycles) {
    Seam& s = *g_seam;
    const std::uint32_t hz = s.mcu->hclk_hz();
    if (hz != s.remainder_hz) {
        s.remainder_hz = hz;
        s.ns_remainder = 0;
        for (unsigned n = 0; n < Seam::kCostTable; ++n) {
            s.cycles_ns[n] = std::uint64_t{n} * kNsPerS / hz;
            s.cycles_rest[n] = std::uint64_t{n} * kNsPerS % hz;
        }
    }
    // The same whole nanoseconds and remainder as (cycles * 1e9 + remainder) / hz: both
    // rests are below hz, so their sum carries at most one nanosecond.
    std::uint64_t whole;
    std::uint64_t rest;
    if (cycles < Seam::kCostTable) {
        whole = s.cycles_ns[cycles];
        rest = s.cycles_rest[cycles] + s.ns_remainder;
    } else {
        const std::uint64_t total = std::uint64_t{cycles} * kNsPerS;
        whole = total / hz;
        rest = total % hz + s.ns_remainder;
    }
    if (rest >= hz) {
        rest -= hz;
        ++whole;
    }
    s.ns_remainder = rest;
    advance_to(s.scheduler->now() + whole);
}

// Time jumps to an event's own time, so the fraction of a nanosecond left from the
// cycles spent before does not carry over (it would depend on how the wait was spent).
void skip_to_next_event() {
    Seam& s = *g_seam;
    s.tick_polls_in_a_row = 0;
    s.identical_reads = 0;
    s.ns_remainder = 0;
    const auto next = s.scheduler->next_event_time();
    advance_to(next ? *next : s.until, true);
}

void reset_idle() {
    g_seam->tick_polls_in_a_row = 0;
    g_seam->identical_reads = 0;
    g_seam->idle_ticks_to_pass = 0;
    g_seam->wait_ends.reset();
}

// Lets the tick periods the waiting code does not need pass at once (see lp_host_tick_idle),
// just before the polls jump to the next event, which is then the last period's tick. The
// jump comes where it would come without skipping, so the code goes on exactly as then.
void pass_idle_ticks() {
    Seam& s = *g_seam;
    const std::uint32_t ticks = std::exchange(s.idle_ticks_to_pass, 0);
    if (ticks == 0 || s.mcu->current_exception() != 0 || s.mcu->primask() || !s.mcu->quiet()) {
        return;
    }
    // Up to the next watch point at most, so a long idle stretch still answers a stop.
    // Not past the time gate either: what the world delivers there may end the wait.
    const Nanos limit = s.gate != nullptr ? std::min(s.next_stop, s.gate->horizon) : s.next_stop;
    const std::uint64_t passed = s.mcu->pass_systick_zeros(ticks, limit);
    // The passed ticks' handler runs back to back in thread mode's place, as it would have
    // run for each; it must only count (one that reached the hardware would act at the
    // wrong time).
    const std::uint64_t checkpoints = g_checkpoints;
    void (*const tick_handler)() = g_pfnVectors[exc::kSysTick].handler;
    for (std::uint64_t i = 0; i < passed; ++i) {
        tick_handler();
    }
    if (g_checkpoints != checkpoints) {
        // A limit of this runner, not a fault of the firmware: a host-side failure.
        finish(RunResult::End::Failed,
               "simulator failed: the SysTick handler reached the hardware during an idle skip "
               "(the host seam skips idle time only for a handler that just counts)");
    }
    // The wait ends at the tick after the ones it let pass (all `ticks` of them, unless the
    // gate or another model's event came first).
    s.wait_ends = s.mcu->systick_zero_time_ahead(ticks - passed + 1);
}

std::string function_name(void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) {
        return "unknown function";
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    if (const auto paren = name.find('('); paren != std::string::npos) {
        name.resize(paren);
    }
    return name;
}

// The firmware function that waited: the caller of the seam, or its caller when that is
// one of the firmware's inline core helpers left out of line (debug builds, which keep
// frame pointers).
bool is_core_helper(const std::string& name) {
    return name.rfind("core::", 0) == 0 || name.rfind("mmio::", 0) == 0;
}

void take(int exception);

// An interrupt check point: a pending exception that may preempt the current priority is
// taken now, then the next one (tail-chaining), until none can.
void check_point() {
    Seam& s = *g_seam;
    const std::uint64_t index = g_checkpoints++;
    if (g_checkpoint_hook) {
        g_checkpoint_hook(index, s.scheduler->now());
    }
    if (s.mcu->quiet()) {
        return;  // the common case, decided in one call
    }
    if (s.mcu->take_reset_request()) {
        finish(RunResult::End::Halted, "halted: system reset requested (AIRCR SYSRESETREQ)");
    }
    if (const auto error = s.mcu->take_bus_error()) {
        // (architecture: a precise bus fault escalates to HardFault while BusFault is off)
        s.bus_error = error;
        s.mcu->record_fault(mcu::Nvic::CFSR_PRECISERR.mask() | mcu::Nvic::CFSR_BFARVALID.mask(),
                            mcu::Nvic::HFSR_FORCED.mask(), *error);
        s.mcu->set_pending(exc::kHardFault);
        take(exc::kHardFault);
    }
    while (const auto e = s.mcu->exception_to_take()) {
        take(*e);
    }
}

// Enters `exception` and runs its handler; when another exception can be taken the moment
// it returns, the core tail-chains into it (no unstacking and stacking in between) before
// returning to the code it interrupted.
void take(int exception) {
    Seam& s = *g_seam;
    spend_cycles(exc::kEntryCycles);
    for (int e = exception;;) {
        const LpVector& vector = g_pfnVectors[e];
        if (vector.handler == nullptr) {
            finish(RunResult::End::Halted, "halted: empty vector for exception " +
                                               std::to_string(e) + " (" + exc::name(e) + ")");
        }
        s.mcu->exception_enter(e);
        reset_idle();
        vector.handler();
        s.mcu->exception_return(e);
        reset_idle();
        const auto next = s.mcu->exception_to_take();
        if (!next) {
            break;
        }
        spend_cycles(exc::kTailChainCycles);
        e = *next;
    }
    spend_cycles(exc::kReturnCycles);
}

}  // namespace

std::optional<Nanos> code_wait_ends() {
    return g_seam != nullptr ? g_seam->wait_ends : std::nullopt;
}

void set_checkpoint_hook(CheckpointHook hook) {
    g_checkpoint_hook = std::move(hook);
}

std::uint64_t checkpoint_count() {
    return g_checkpoints;
}

SeamOutcome run(Board& board, Nanos until, bool skip_idle_ticks,
                std::function<WatchStep(Nanos)> watch, TimeGate* gate) {
    Seam seam;
    seam.gate = gate;
    seam.skip_idle_ticks = skip_idle_ticks;
    seam.board = &board;
    seam.mcu = &board.mcu();
    seam.scheduler = &board.scheduler();
    seam.until = until;
    seam.watch = std::move(watch);
    seam.next_stop = seam.watch ? 0 : until;
    g_seam = &seam;
    if (setjmp(seam.exit) == 0) {
        if (board.scheduler().now() >= until) {
            finish(RunResult::End::TimeReached, "time reached");
        }
        g_pfnVectors[1].handler();  // Reset_Handler: SystemInit, then main
        finish(RunResult::End::Halted, "halted: the reset handler returned");
    }
    g_seam = nullptr;
    return seam.outcome;
}

}  // namespace sim::host

using sim::host::g_seam;
using namespace sim::host;
using sim::RunResult;

extern "C" {

std::uint32_t lp_host_mmio_read32(std::uint32_t address) {
    Seam& s = *g_seam;
    spend_cycles(kAccessCycles);
    const std::uint32_t value = s.mcu->read(address);
    // A wait loop polls the tick for its time-out between two reads of the flag. Reads
    // with nothing between them are work (a character loop checking the active exception
    // once per character), and skipping time there would stall a busy CPU.
    s.tick_polls_in_a_row = 0;
    s.idle_ticks_to_pass = 0;
    s.wait_ends.reset();
    const bool waiting = s.tick_polled_since_read;
    s.tick_polled_since_read = false;
    if (waiting && s.identical_reads > 0 && address == s.last_read_address &&
        value == s.last_read_value) {
        ++s.identical_reads;
    } else {
        s.last_read_address = address;
        s.last_read_value = value;
        s.identical_reads = 1;
    }
    check_point();
    if (s.identical_reads >= kIdleRepeats) {
        skip_to_next_event();
        check_point();
    }
    return value;
}

void lp_host_mmio_write32(std::uint32_t address, std::uint32_t value) {
    spend_cycles(kAccessCycles);
    g_seam->mcu->write(address, value);
    reset_idle();
    check_point();
}

void lp_host_irq_disable(void) {
    g_seam->mcu->set_primask(true);
    reset_idle();
}

void lp_host_irq_enable(void) {
    g_seam->mcu->set_primask(false);
    reset_idle();
    check_point();  // a pending interrupt is taken right after CPSIE
}

std::uint32_t lp_host_primask(void) {
    return g_seam->mcu->primask() ? 1u : 0u;
}

void lp_host_wait_for_interrupt(void) {
    Seam& s = *g_seam;
    const int current = s.mcu->current_exception();
    if (current != 0) {
        std::ostringstream reason;
        reason << "halted: stuck in handler of exception " << current << " ("
               << sim::exc::name(current) << ")";
        if (current == sim::exc::kHardFault && s.bus_error) {
            reason << " after a bus error at 0x" << std::hex << *s.bus_error;
        }
        finish(RunResult::End::Halted, reason.str());
    }
    if (s.mcu->primask()) {
        std::string waiter = function_name(__builtin_return_address(0));
        if (is_core_helper(waiter)) {
            // Safe here: only out-of-line helpers get this far, and those builds keep frame
            // pointers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wframe-address"
            waiter = function_name(__builtin_return_address(1));
#pragma GCC diagnostic pop
        }
        finish(RunResult::End::Halted, "halted: interrupts masked in thread mode (" + waiter + ")");
    }
    // Sleep until an exception can be taken; only scheduled events can pend one.
    while (!s.mcu->exception_to_take()) {
        skip_to_next_event();
    }
    check_point();
    reset_idle();
}

void lp_host_tick_idle(std::uint32_t ticks) {
    Seam& s = *g_seam;
    const bool only_waiter = s.polls_since_hint == 1;
    s.polls_since_hint = 0;
    s.idle_ticks_to_pass = 0;
    if (s.skip_idle_ticks && only_waiter && ticks >= 2 &&
        g_pfnVectors[sim::exc::kSysTick].handler != nullptr) {
        s.idle_ticks_to_pass = ticks - 1;
    }
}

void lp_host_tick_poll(void) {
    Seam& s = *g_seam;
    spend_cycles(kTickPollCycles);
    ++s.tick_polls_in_a_row;
    s.tick_polled_since_read = true;
    ++s.polls_since_hint;
    check_point();
    if (s.tick_polls_in_a_row >= kIdleRepeats) {
        pass_idle_ticks();
        skip_to_next_event();
        check_point();
    }
}

}  // extern "C"
