#include "sim/board/host_seam.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <sstream>
#include <utility>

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

constexpr int kHardFault = 3;

struct Seam {
    Board* board = nullptr;
    Mcu* mcu = nullptr;
    Scheduler* scheduler = nullptr;
    Nanos until = 0;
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
    std::optional<std::uint32_t> bus_error;
};

Seam* g_seam = nullptr;

// Check-point numbering and the test hook (see set_checkpoint_hook).
std::uint64_t g_checkpoints = 0;
CheckpointHook g_checkpoint_hook;

// Ends the run: back to run() with the outcome.
[[noreturn]] void finish(RunResult::End end, const std::string& reason) {
    g_seam->outcome = {end, reason};
    std::longjmp(g_seam->exit, 1);
}

void advance_to(Nanos target) {
    Seam& s = *g_seam;
    if (target >= s.until) {
        s.scheduler->advance_to(s.until);
        finish(RunResult::End::TimeReached, "time reached");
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

void skip_to_next_event() {
    Seam& s = *g_seam;
    s.tick_polls_in_a_row = 0;
    s.identical_reads = 0;
    const auto next = s.scheduler->next_event_time();
    advance_to(next ? *next : s.until);
}

void reset_idle() {
    g_seam->tick_polls_in_a_row = 0;
    g_seam->identical_reads = 0;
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
        s.mcu->set_pending(kHardFault);
        take(kHardFault);
    }
    while (const auto e = s.mcu->exception_to_take()) {
        take(*e);
    }
}

void take(int exception) {
    Seam& s = *g_seam;
    const LpVector& vector = g_pfnVectors[exception];
    if (vector.handler == nullptr) {
        finish(RunResult::End::Halted, "halted: empty vector for exception " +
                                           std::to_string(exception) + " (" +
                                           exception_name(exception) + ")");
    }
    spend_cycles(kExceptionEntryCycles);
    s.mcu->exception_enter(exception);
    reset_idle();
    vector.handler();
    spend_cycles(kExceptionReturnCycles);
    s.mcu->exception_return(exception);
    reset_idle();
}

}  // namespace

std::string exception_name(int exception) {
    static const char* const kSystem[16] = {"thread",    "Reset",      "NMI",        "HardFault",
                                            "MemManage", "BusFault",   "UsageFault", "reserved7",
                                            "reserved8", "reserved9",  "reserved10", "SVCall",
                                            "DebugMon",  "reserved13", "PendSV",     "SysTick"};
    if (exception >= 0 && exception < 16) {
        return kSystem[exception];
    }
    return "IRQ " + std::to_string(exception - 16);
}

void set_checkpoint_hook(CheckpointHook hook) {
    g_checkpoint_hook = std::move(hook);
}

std::uint64_t checkpoint_count() {
    return g_checkpoints;
}

SeamOutcome run(Board& board, Nanos until) {
    Seam seam;
    seam.board = &board;
    seam.mcu = &board.mcu();
    seam.scheduler = &board.scheduler();
    seam.until = until;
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
    s.tick_polls_in_a_row = 0;
    if (s.identical_reads > 0 && address == s.last_read_address && value == s.last_read_value) {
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
               << exception_name(current) << ")";
        if (current == 3 && s.bus_error) {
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

void lp_host_tick_poll(void) {
    Seam& s = *g_seam;
    spend_cycles(kTickPollCycles);
    ++s.tick_polls_in_a_row;
    check_point();
    if (s.tick_polls_in_a_row >= kIdleRepeats) {
        skip_to_next_event();
        check_point();
    }
}

}  // extern "C"
