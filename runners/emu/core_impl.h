// Inside of the emulated core (runners/emu/core.h), shared by its units: the memory map and
// architectural constants, and Core::Impl, the one object every Unicorn hook calls back
// into. Each core_*.cpp defines one part of Impl and says at its top what that part owns:
//   core.cpp             engine set-up, the public Core operations
//   core_image.cpp       loading the image, reset, symbols for messages
//   core_time.cpp        cycles <-> virtual time, the next deadline
//   core_run.cpp         the run loop, block accounting, WFI
//   core_exceptions.cpp  exception entry, return, fault escalation
//   core_bus.cpp         peripheral and private-bus access, bit-band aliases, memory faults
//   core_usage.cpp       instructions checked before they run (UsageFaults Unicorn lacks,
//                        mask writes), the alignment trap, core exceptions Unicorn reports
//   core_idle.cpp        idle-loop detection and skipping
//   core_tick_skip.cpp   passing many idle SysTick periods at once
//   core_pause.cpp       stopping at any instruction and resuming exactly (the debug
//                        probe's break points and steps, pause_every); the exclusive monitor
// Only these units include this header.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runners/emu/core.h"
#include "runners/emu/it_state.h"
#include "runners/emu/usage_checks.h"
#include "sim/mcu/nvic.h"

namespace emu {

constexpr std::uint32_t kPeriphBitBand = 0x4200'0000;
constexpr std::uint32_t kSramBitBand = 0x2200'0000;
constexpr std::uint32_t kBitBandSize = 0x0200'0000;  // 32 MiB alias of the first 1 MiB

using sim::mcu::Nvic;

constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16;
constexpr std::uint32_t kShcsrBusFaultEna = 1u << 17;
constexpr std::uint32_t kShcsrUsgFaultEna = 1u << 18;
// Fault status of a precise data bus error, with its address in BFAR.
constexpr std::uint32_t kPreciseBusError =
    Nvic::CFSR_PRECISERR.mask() | Nvic::CFSR_BFARVALID.mask();

// EXC_RETURN values for a core that only uses the main stack (architecture manual B1.5.8).
constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;
constexpr std::uint32_t kExcReturnRegion = 0xFFFF'FF00;

constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrStackAligned = 1u << 9;  // frame was padded by 4 bytes
constexpr std::uint32_t kXpsrIpsrMask = 0x1FF;
constexpr std::uint32_t kXpsrFlagsMask = 0xF800'0000;
constexpr std::uint32_t kFrameBytes = 32;

// QEMU exception numbers Unicorn reports through its interrupt hook.
constexpr std::uint32_t kQemuUdef = 1;
constexpr std::uint32_t kQemuSwi = 2;
constexpr std::uint32_t kQemuPrefetchAbort = 3;
constexpr std::uint32_t kQemuDataAbort = 4;
constexpr std::uint32_t kQemuBkpt = 7;
constexpr std::uint32_t kQemuExceptionExit = 8;
constexpr std::uint32_t kQemuNoCp = 17;
constexpr std::uint32_t kQemuInvState = 18;
constexpr std::uint32_t kQemuUnaligned = 22;

constexpr std::uint64_t kNeverAddress = 0xFFFF'FFFE;  // uc_emu_start "until": never reached

// Idle detection: how long after the last peripheral access or exception to look for a
// loop, and the longest loop period searched for.
constexpr std::uint64_t kIdleProbeDelay = 64;
constexpr std::uint64_t kIdleMaxPeriod = 4096;
constexpr std::uint64_t kIdleMaxBackoff = 1u << 16;

constexpr std::array<int, 19> kStateRegs = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,       UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,       UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,       UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
using RegState = std::array<std::uint32_t, kStateRegs.size()>;
constexpr std::size_t kSpIndex = 13;  // UC_ARM_REG_SP in kStateRegs
static_assert(kStateRegs[kSpIndex] == UC_ARM_REG_SP);

// "0x%08X".
std::string hex(std::uint32_t v);
// Throws std::runtime_error naming `what` unless `err` is UC_ERR_OK.
void check(uc_err err, const char* what);

inline bool is_wide_thumb(std::uint16_t first_halfword) {
    // 32-bit Thumb-2 encodings start with 0b11101, 0b11110 or 0b11111.
    return (first_halfword >> 11) >= 0x1D;
}

struct Core::Impl {
    using Nanos = sim::Nanos;
    enum class Cause : std::uint8_t {
        None,
        Deadline,
        Check,
        Wfi,
        ExcReturn,
        Svc,
        Fault,
        Stop,
        Speculation,  // a speculative tick period ended (see core_tick_skip.cpp)
    };
    enum class FaultKind : std::uint8_t { MemManage, Bus, Usage, Hard };

    Machine& m;
    sim::mcu::Nvic& nvic;  // the exception model; the core mirrors its masks there
    const ElfImage& image;
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> sram;

    // Instructions per translated block, by block start; flash blocks are indexed by
    // halfword (both aliases share one entry), others by address.
    std::vector<std::uint16_t> flash_block_insns;
    std::unordered_map<std::uint32_t, std::uint16_t> other_block_insns;
    std::unordered_map<std::uint32_t, unsigned> wfi_sizes;   // WFI address -> encoding bytes
    std::unordered_map<std::uint32_t, CheckedInsn> checked;  // see usage_checks.h
    std::vector<std::uint32_t> exclusive_loads;              // LDREX, LDREXB, LDREXH
    // CCR as last written (trap enables), and while CCR.UNALIGN_TRP is set the hooks that
    // check every load and store for alignment: a code hook on every instruction (it
    // keeps Unicorn's PC exact, so the faulting instruction is known) and a memory hook.
    std::uint32_t ccr = 0;
    struct TrapHooks {
        uc_hook code;
        uc_hook memory;
    };
    std::optional<TrapHooks> unaligned_hook;
    // The access an alignment fault cut short: Unicorn still performs it after the hook,
    // so a store's bytes are put back and peripherals never see it.
    struct AbortedAccess {
        std::uint32_t address = 0;
        std::array<std::uint8_t, 4> old{};
        unsigned size = 0;  // SRAM bytes to put back; 0 for none
    };
    std::optional<AbortedAccess> aborted_access;
    // A mask write (MSR, CPS) about to run: the NVIC model applies it by its rules at the
    // next block (every such write ends Unicorn's block), and the result is written back.
    struct MaskWrite {
        unsigned sysm = 0;  // or CheckedInsn::kCps
        std::uint32_t value = 0;
    };
    std::optional<MaskWrite> mask_write;

    // Time: cycles since reset; now = base_ns + (cycles - base_cycles) / hclk.
    std::uint64_t cycles = 0;
    std::uint64_t executed = 0;
    std::uint64_t base_cycles = 0;
    Nanos base_ns = 0;
    std::uint32_t hclk = 8'000'000;
    std::uint64_t deadline_cycles = 0;
    Nanos until = 0;
    // Where the caller looks in (run_until's pause_at): the engine stops there, nothing else
    // minds it.
    Nanos pause_at = 0;
    std::uint64_t pause_cycles = 0;

    // Why the last uc_emu_start returned.
    Cause cause = Cause::None;
    bool check_requested = false;  // a peripheral access may have made an exception takeable
    std::uint32_t exc_return_value = 0;
    std::uint32_t wfi_pc = 0;
    FaultKind pending_fault_kind = FaultKind::Hard;
    std::string pending_fault_text;
    std::uint32_t pending_fault_status = 0;   // CFSR bits (HFSR bits for a hard fault)
    std::uint32_t pending_fault_address = 0;  // for MMFAR/BFAR when the status says valid

    std::uint64_t mmio_seq = 0;
    std::uint64_t exc_seq = 0;
    std::vector<std::string> fault_log;
    std::optional<CoreStop> stop;

    // Masked-WFI repetition: the board cannot run again.
    struct WfiMark {
        std::uint32_t pc;
        std::uint64_t mmio_seq;
        std::uint64_t exc_seq;
        Nanos time;
    };
    std::optional<WfiMark> masked_wfi;
    bool sleeping = false;  // in the WFI at wfi_pc, not yet woken

    // Idle loop detection.
    bool idle_enabled = true;
    bool cand_valid = false;
    std::uint32_t cand_addr = 0;
    std::uint64_t cand_cycles = 0;
    std::uint64_t cand_mmio = 0;
    std::uint64_t cand_exc = 0;
    Nanos cand_time = 0;
    RegState cand_regs{};
    // The candidate's live memory (see live_memory), in a buffer sized once for all SRAM.
    std::vector<std::uint8_t> cand_ram;
    std::size_t cand_ram_size = 0;
    bool cand_ram_valid = false;
    // The image's static data (.data and .bss) as offsets into SRAM, set at reset.
    std::uint32_t static_lo = 0;
    std::uint32_t static_hi = 0;
    std::uint64_t next_probe = 0;
    std::uint64_t idle_backoff = kIdleProbeDelay;

    // Stack painting.
    std::uint32_t stack_top = 0;
    std::uint32_t stack_bottom = 0;

    // Debugging: what the current debug_run asks for (see Core::debug_run).
    struct Debug {
        bool enabled = false;
        bool armed = false;  // inside debug_run
        bool single_step = false;
        std::uint64_t start_index = 0;        // instructions executed when the request began
        std::uint32_t start_pc = 0;           // runs even if it holds a break point
        std::uint32_t budget = 0;             // instructions before the request ends
        std::set<std::uint32_t> breakpoints;  // flash addresses in the 0x0800 alias
    } debug;

    // Pausing: the core stops before chosen instructions and goes on as if it had never
    // stopped (see core_pause.cpp). A per-instruction hook is installed while the debugger
    // or pause_every may ask for a pause; without them nothing of this runs.
    struct Pausing {
        std::optional<uc_hook> hook;
        std::uint32_t every = 0;  // pause_every's k (0: off)
        std::uint64_t seed = 0;   // 0: every k instructions; else a random 1..k, from this
        std::uint64_t random = 0;
        std::uint64_t next = 0;           // pause_every's next pause: before this instruction index
        std::optional<std::uint32_t> at;  // the current block's instruction to pause before
        // Where the next run must end (a pause inside an IT block, where Unicorn cannot
        // stop on request), and where the current run ends.
        std::optional<std::uint32_t> exit;
        std::optional<std::uint32_t> run_exit;
        bool hit = false;         // the hooks stopped the core for a pause
        bool resume = false;      // the next run goes on with the block a pause cut
        bool continuing = false;  // the next block the block hook sees is that rest
        std::uint64_t taken = 0;
    } pausing;

    // The block counted last, before it ran: a stop inside it takes back what did not run.
    struct Counted {
        std::uint32_t addr = 0;
        std::uint32_t end = 0;
    } counted;

    // The exclusive monitor (LDREX/STREX): exception entry and return clear it (architecture
    // manual B1.5.6, B1.5.8). Unicorn keeps it as an address it offers no register for.
    bool monitor_open = false;  // an LDREX may have run since it was last cleared
    uc_context* monitor_context = nullptr;

    // Observers.
    std::unordered_map<std::uint32_t, std::vector<std::function<void(std::uint64_t)>>> block_watch;
    std::vector<std::function<void(int, std::uint64_t)>> entry_watch;

    std::uint32_t pc_next = 0;  // where execution resumes
    std::uint32_t pc_before_return = 0;
    // An exception return whose cycles are not yet counted: the next entry, if it comes
    // before any instruction runs, is a tail-chain.
    bool returning = false;
    // The first block after a (re)start always runs, so a stop request can never starve
    // the core.
    std::uint64_t stop_guard_cycles = 0;
    std::optional<std::uint32_t> stop_pc;  // resume address of a stop in the block hook

    Impl(Machine& machine, const ElfImage& img);
    ~Impl();

    // ---- image and reset (core_image.cpp) ----
    void load_image();
    void scan_code(const ElfSegment& seg);
    std::optional<std::string> stack_symbol_choice(std::uint32_t& bottom) const;
    void reset();
    std::uint32_t flash_word(std::uint32_t offset) const;
    std::string describe(std::uint32_t addr) const;
    std::string function_name(std::uint32_t addr) const;
    void find_static_data();

    // Code in flash also runs through the boot alias.
    template <typename Fn>
    static void for_each_alias(std::uint32_t addr, Fn fn) {
        fn(addr);
        if (addr >= kFlashBase && addr < kFlashBase + kFlashSize) {
            fn(addr - kFlashBase);
        } else if (addr < kFlashSize) {
            fn(addr + kFlashBase);
        }
    }
    // The 0x0800 alias of a flash address.
    static std::uint32_t canonical(std::uint32_t addr) {
        return addr < kFlashSize ? addr + kFlashBase : addr;
    }

    // ---- registers ----
    std::uint32_t reg(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set_reg(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }

    // ---- time (core_time.cpp) ----
    Nanos now() const;
    std::uint64_t cycles_at(Nanos t) const;
    void rebase_if_clock_changed();
    void sync_time();
    void sleep_to(Nanos t);
    void compute_deadline();

    // ---- exception model (core_exceptions.cpp) ----
    int current_exception() const { return nvic.current_exception(); }
    int execution_priority() const { return nvic.execution_priority(); }
    // Brings the model's masks in line with the core: a mask write just executed goes
    // through the model's rules, otherwise the registers are taken as they are; the
    // model's values are written back (unimplemented BASEPRI bits, refused writes).
    void sync_masks();
    void write_masks();
    // After a block that wrote a mask: true when an exception can now be taken.
    bool mask_write_lets_in();
    bool cannot_run_again() const;
    bool wake_pending();
    std::uint32_t vector_table_base();
    // Stacks the frame of an exception interrupting code that resumes at `return_pc` and
    // switches SP, LR and xPSR to the handler's; nothing on a stacking error (registers
    // unchanged). No Machine bookkeeping: enter_exception and the tick skip share it.
    std::optional<std::uint32_t> push_frame(std::uint32_t return_pc);
    // Unstacks the frame at SP; the return address, or nothing on an unstacking error.
    std::optional<std::uint32_t> pop_frame();
    bool enter_exception(int exc, std::uint32_t return_pc);
    void return_from_exception(std::uint32_t exc_return);
    void raise_fault(FaultKind kind, const std::string& text, std::uint32_t return_pc,
                     std::uint32_t status, std::uint32_t address = 0);
    void set_fault(FaultKind kind, std::string text, std::uint32_t status,
                   std::uint32_t address = 0);
    std::string halt_reason(std::uint32_t pc, bool waiting) const;

    // ---- memory and the bus (core_bus.cpp) ----
    bool mem_read32(std::uint32_t addr, std::uint32_t& v) const;
    bool mem_write32(std::uint32_t addr, std::uint32_t v);
    std::uint32_t bus_read(std::uint32_t addr, unsigned size);
    void bus_write(std::uint32_t addr, std::uint32_t v, unsigned size);
    void after_access(std::uint32_t addr, const char* what);
    static std::uint64_t periph_read(uc_engine*, std::uint64_t off, unsigned size, void* user);
    static void periph_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v,
                             void* user);
    static std::uint64_t ppb_read(uc_engine*, std::uint64_t off, unsigned size, void* user);
    static void ppb_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v,
                          void* user);
    static std::pair<std::uint32_t, unsigned> bit_band(std::uint32_t alias, std::uint32_t region,
                                                       std::uint32_t alias_base);
    static std::uint64_t sram_bb_read(uc_engine*, std::uint64_t off, unsigned, void* user);
    static void sram_bb_write(uc_engine*, std::uint64_t off, unsigned, std::uint64_t v, void* user);
    static bool invalid_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                             std::int64_t, void* user);

    // ---- usage-fault checks and core exceptions (core_usage.cpp) ----
    static int uc_register(unsigned n);
    static void usage_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user);
    static void sram_code_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user);
    // Runs before `insn` at `address`: stops the core with a fault or the WFI, or records
    // a mask write.
    void check_insn(std::uint32_t address, const CheckedInsn& insn);
    static void trap_code_hook(uc_engine*, std::uint64_t, std::uint32_t, void*);
    static void unaligned_access_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                                      std::int64_t, void* user);
    // A bus access the alignment trap cut short: nothing reaches a model.
    bool access_aborted() const { return aborted_access.has_value(); }
    void undo_aborted_access();
    void apply_unaligned_trap();
    void refresh_ccr();
    static void intr_hook(uc_engine*, std::uint32_t intno, void* user);

    // ---- the run loop (core_run.cpp) ----
    CoreStop run_until(Nanos t, Nanos pause);
    void handle_wfi();
    void sleep_in_wfi();
    static void wfi_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user);
    std::uint16_t block_insns(std::uint32_t addr, std::uint32_t size);
    std::uint16_t count_insns(std::uint32_t from, std::uint32_t end) const;
    static void block_hook(uc_engine*, std::uint64_t address, std::uint32_t size, void* user);
    void on_block(std::uint32_t addr, std::uint32_t size);

    // ---- idle detection (core_idle.cpp) ----
    // What a loop that comes back to the same registers can depend on in SRAM, as offsets.
    struct LiveMemory {
        std::array<std::pair<std::uint32_t, std::uint32_t>, 2> ranges{};
    };
    void idle_probe(std::uint32_t addr);
    LiveMemory live_memory(std::uint32_t sp) const;
    void idle_failed();
    RegState read_state() const;
    void record_candidate(std::uint32_t addr);

    // ---- tick skipping (core_tick_skip.cpp) ----
    struct TickSkip;
    struct TickSkipDelete {
        void operator()(TickSkip* t) const;
    };
    std::unique_ptr<TickSkip, TickSkipDelete> tick;
    static std::unique_ptr<TickSkip, TickSkipDelete> make_tick_skip(uc_engine* engine);
    void tick_skip_reset();
    // At a SysTick entry from thread mode, before the frame is stacked.
    void tick_entry(std::uint32_t return_pc);
    // Per executed block: recorded for the period, or checked against it while speculating.
    void tick_block(std::uint32_t addr);
    // Bus accesses: recorded (real ones), or answered from the record while speculating
    // (true: the access was the speculation's and reached no model).
    void tick_record(std::uint32_t addr, unsigned size, bool write, std::uint32_t value);
    bool tick_replay(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value);
    bool speculating() const;
    bool tick_cycle_plain(std::size_t q);
    bool tick_cycle_boring(std::size_t q, std::uint64_t j);
    std::uint64_t tick_skip_search(std::size_t q, std::uint64_t cap);
    // While thread mode only waits for the tick: when the first period that may do more
    // than count begins (found at the last SysTick entry; dropped by any bus access but the
    // NVIC's enables, any other exception, and a reset of the skipping).
    std::optional<Nanos> waits_until;

    // ---- pausing and the exclusive monitor (core_pause.cpp) ----
    bool pausing_on() const { return pausing.hook.has_value(); }
    // Installs the per-instruction hook while anything may pause, removes it otherwise.
    void update_pause_hook();
    static void pause_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user);
    std::uint16_t halfword(std::uint32_t addr) const;
    bool debugger_wants(std::uint64_t index, std::uint32_t addr) const;
    bool pause_wanted(std::uint64_t index, std::uint32_t addr) const;
    // At a block's start (its instructions counted): where in it to pause, if anywhere.
    void plan_pause(std::uint32_t addr, std::uint32_t end, std::uint16_t n);
    // The core stopped for a pause before the instruction at `pc`: true when the
    // debugger's request ends there.
    bool pause_reached(std::uint32_t pc);
    // Instructions from one pause_every pause to the next.
    std::uint64_t pause_step();
    // A stop before the instruction at `pc`, inside the block counted last: what did not
    // run is taken back.
    void uncount_from(std::uint32_t pc);
    void clear_exclusive_monitor();
    static void ldrex_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user);
};

}  // namespace emu
