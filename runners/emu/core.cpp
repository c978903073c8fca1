#include "runners/emu/core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "runners/emu/usage_checks.h"
#include "sim/mcu/nvic.h"

namespace emu {
namespace {

using sim::Nanos;

constexpr std::uint32_t kPeriphBase = 0x4000'0000;
constexpr std::uint32_t kPeriphSize = 0x2000'0000;
constexpr std::uint32_t kPeriphBitBand = 0x4200'0000;
constexpr std::uint32_t kPpbBase = 0xE000'0000;
constexpr std::uint32_t kPpbSize = 0x0010'0000;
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

constexpr std::array<int, 17> kStateRegs = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
using RegState = std::array<std::uint32_t, kStateRegs.size()>;
constexpr std::size_t kSpIndex = 13;  // UC_ARM_REG_SP in kStateRegs
static_assert(kStateRegs[kSpIndex] == UC_ARM_REG_SP);

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
    }
}

bool is_wide_thumb(std::uint16_t first_halfword) {
    // 32-bit Thumb-2 encodings start with 0b11101, 0b11110 or 0b11111.
    return (first_halfword >> 11) >= 0x1D;
}

}  // namespace

struct Core::Impl {
    enum class Cause : std::uint8_t {
        None,
        Deadline,
        Check,
        Wfi,
        ExcReturn,
        Svc,
        Fault,
        Stop,
        Debug,
    };
    enum class FaultKind : std::uint8_t { MemManage, Bus, Usage, Hard };

    Machine& m;
    const ElfImage& image;
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> sram;

    // Instructions per translated block, by block start; flash blocks are indexed by
    // halfword (both aliases share one entry), others by address.
    std::vector<std::uint16_t> flash_block_insns;
    std::unordered_map<std::uint32_t, std::uint16_t> other_block_insns;
    std::unordered_map<std::uint32_t, unsigned> wfi_sizes;   // WFI address -> encoding bytes
    std::unordered_map<std::uint32_t, CheckedInsn> checked;  // UsageFault candidates
    // CCR as last written (trap enables), and the memory hook that checks every load and
    // store for alignment while CCR.UNALIGN_TRP is set.
    std::uint32_t ccr = 0;
    std::optional<uc_hook> unaligned_hook;

    // Time: cycles since reset; now = base_ns + (cycles - base_cycles) / hclk.
    std::uint64_t cycles = 0;
    std::uint64_t executed = 0;
    std::uint64_t base_cycles = 0;
    Nanos base_ns = 0;
    std::uint32_t hclk = 8'000'000;
    std::uint64_t deadline_cycles = 0;
    Nanos until = 0;

    // Why the last uc_emu_start returned.
    Cause cause = Cause::None;
    bool check_requested = false;  // a peripheral access may have made an exception takeable
    bool watch_primask = false;    // an exception waits for PRIMASK to clear
    std::uint32_t exc_return_value = 0;
    std::uint32_t wfi_pc = 0;
    FaultKind pending_fault_kind = FaultKind::Hard;
    std::string pending_fault_text;
    std::uint32_t pending_fault_status = 0;   // CFSR bits (HFSR bits for a hard fault)
    std::uint32_t pending_fault_address = 0;  // for MMFAR/BFAR when the status says valid

    // Exception model: active exceptions innermost last (our IPSR is active.back()).
    std::vector<int> active;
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

    // Debugging: a per-instruction hook, armed only inside debug_run.
    struct Debug {
        bool enabled = false;
        uc_hook hook{};
        bool armed = false;
        bool single_step = false;
        bool first_seen = false;     // the first instruction of the request was reached
        std::uint32_t start_pc = 0;  // runs even if it holds a break point
        std::uint32_t budget = 0;    // instructions left
        std::uint32_t block_addr = 0, block_size = 0;  // the block being executed
        std::set<std::uint32_t> breakpoints;           // flash addresses in the 0x0800 alias
    } debug;

    // Observers.
    std::unordered_map<std::uint32_t, std::vector<std::function<void(std::uint64_t)>>> block_watch;
    std::vector<std::function<void(int, std::uint64_t)>> entry_watch;

    Impl(Machine& machine, const ElfImage& img)
        : m(machine),
          image(img),
          flash(kFlashSize, 0xFF),
          sram(kSramSize, 0),
          flash_block_insns(kFlashSize / 2, 0),
          cand_ram(kSramSize, 0) {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
              "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
        check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
              "map flash");
        check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
              "map flash boot alias");
        check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram.data()), "map SRAM");
        check(uc_mmio_map(uc, kPeriphBase, kPeriphSize, &Impl::periph_read, this,
                          &Impl::periph_write, this),
              "map peripherals");
        check(uc_mmio_map(uc, kPpbBase, kPpbSize, &Impl::ppb_read, this, &Impl::ppb_write, this),
              "map private peripheral bus");
        check(uc_mmio_map(uc, kSramBitBand, kBitBandSize, &Impl::sram_bb_read, this,
                          &Impl::sram_bb_write, this),
              "map SRAM bit-band alias");

        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::block_hook), this,
                          1, 0),
              "block hook");
        check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::intr_hook), this, 1,
                          0),
              "interrupt hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::invalid_hook),
                          this, 1, 0),
              "invalid access hook");
        load_image();
        for (const auto& [addr, size] : wfi_sizes) {
            check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::wfi_hook), this,
                              addr, addr + size - 1),
                  "WFI hook");
        }
        for (const auto& [addr, insn] : checked) {
            check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::usage_hook),
                              this, addr, addr + insn.size - 1),
                  "usage check hook");
        }
    }

    ~Impl() {
        if (uc != nullptr) {
            uc_close(uc);
        }
    }

    // ---- image ----

    void load_image() {
        for (const auto& seg : image.segments()) {
            const std::uint64_t lo = seg.load_address;
            const std::uint64_t hi = lo + seg.bytes.size();
            if (lo >= kFlashBase && hi <= std::uint64_t{kFlashBase} + kFlashSize) {
                std::copy(seg.bytes.begin(), seg.bytes.end(), flash.begin() + (lo - kFlashBase));
            } else if (hi <= kFlashSize) {
                std::copy(seg.bytes.begin(), seg.bytes.end(), flash.begin() + lo);
            } else if (lo >= kSramBase && hi <= std::uint64_t{kSramBase} + kSramSize) {
                // Loaded into SRAM by the programmer/debugger; kept across resets here.
            } else {
                throw std::runtime_error("image segment at " + hex(seg.load_address) + " (" +
                                         std::to_string(seg.bytes.size()) +
                                         " bytes) lies outside flash and SRAM");
            }
            if (seg.executable) {
                scan_code(seg);
            }
        }
    }

    // Instructions the core must see before they run: WFI (T1 0xBF30, T2 0xF3AF 0x8003)
    // and the UsageFault candidates. A match inside a literal pool or in the second half of
    // a wide instruction is never fetched as an instruction start, so a hook there never
    // fires.
    void scan_code(const ElfSegment& seg) {
        for (std::size_t i = 0; i + 1 < seg.bytes.size(); i += 2) {
            const std::uint16_t hw = seg.bytes[i] | (seg.bytes[i + 1] << 8);
            const std::uint16_t hw2 =
                i + 3 < seg.bytes.size() ? seg.bytes[i + 2] | (seg.bytes[i + 3] << 8) : 0;
            const std::uint32_t addr = seg.load_address + static_cast<std::uint32_t>(i);
            if (hw == 0xBF30) {
                for_each_alias(addr, [&](std::uint32_t a) { wfi_sizes[a] = 2; });
            } else if (hw == 0xF3AF && hw2 == 0x8003) {
                for_each_alias(addr, [&](std::uint32_t a) { wfi_sizes[a] = 4; });
            } else if (const CheckedInsn insn = decode_checked(hw, hw2);
                       insn.kind != CheckedInsn::Kind::None) {
                for_each_alias(addr, [&](std::uint32_t a) { checked[a] = insn; });
            }
        }
    }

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

    std::optional<std::string> stack_symbol_choice(std::uint32_t& bottom) const {
        for (const char* name : {"_sstack", "__stack_start__", "__StackLimit", "_stack_start",
                                 "__stack_bottom", "_Min_Stack_Bottom"}) {
            if (auto v = image.symbol(name)) {
                bottom = *v;
                return std::string(name);
            }
        }
        for (const char* name : {"_ebss", "__bss_end__", "__bss_end", "_end", "end", "__end__"}) {
            if (auto v = image.symbol(name)) {
                bottom = *v;
                return std::string(name);
            }
        }
        return std::nullopt;
    }

    void reset() {
        std::fill(sram.begin(), sram.end(), 0);
        for (const auto& seg : image.segments()) {
            const std::uint64_t lo = seg.load_address;
            if (lo >= kSramBase && lo + seg.bytes.size() <= std::uint64_t{kSramBase} + kSramSize) {
                std::copy(seg.bytes.begin(), seg.bytes.end(), sram.begin() + (lo - kSramBase));
            }
        }
        const std::uint32_t sp = flash_word(0);
        const std::uint32_t pc = flash_word(4);
        find_static_data();
        stack_top = sp;
        stack_bottom = kSramBase;
        std::uint32_t bottom = 0;
        if (stack_symbol_choice(bottom) && bottom >= kSramBase && bottom < sp) {
            stack_bottom = bottom;
        }
        if (sp > kSramBase && sp <= kSramBase + kSramSize) {
            std::fill(sram.begin() + (stack_bottom - kSramBase), sram.begin() + (sp - kSramBase),
                      kStackPaint);
        }

        cycles = executed = base_cycles = 0;
        base_ns = m.scheduler().now();
        hclk = m.hclk_hz();
        active.clear();
        returning = false;
        refresh_ccr();
        stop.reset();
        masked_wfi.reset();
        cand_valid = false;
        next_probe = 0;
        fault_log.clear();
        m.set_primask(false);

        const std::uint32_t zero = 0;
        const std::uint32_t lr = 0xFFFF'FFFF;  // reset value of LR (architecture manual)
        const std::uint32_t xpsr = kXpsrThumb;
        const std::uint32_t control = 0;
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
            uc_reg_write(uc, r, &zero);
        }
        uc_reg_write(uc, UC_ARM_REG_CONTROL, &control);
        uc_reg_write(uc, UC_ARM_REG_SP, &sp);
        uc_reg_write(uc, UC_ARM_REG_LR, &lr);
        uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
        uc_reg_write(uc, UC_ARM_REG_PRIMASK, &zero);
        pc_next = pc & ~1u;
        if ((pc & 1u) == 0) {
            // Reset into ARM state is an INVSTATE UsageFault that escalates (lockup is
            // what the part does; report it plainly).
            stop = CoreStop{CoreStop::Kind::Crashed,
                            "reset vector " + hex(pc) + " lacks the Thumb bit", now()};
        }
    }

    std::uint32_t pc_next = 0;

    std::uint32_t flash_word(std::uint32_t offset) const {
        std::uint32_t v;
        std::memcpy(&v, flash.data() + offset, 4);
        return v;
    }

    // ---- registers and memory ----

    std::uint32_t reg(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set_reg(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }

    bool mem_read32(std::uint32_t addr, std::uint32_t& v) const {
        return uc_mem_read(uc, addr, &v, 4) == UC_ERR_OK;
    }
    bool mem_write32(std::uint32_t addr, std::uint32_t v) {
        if (addr < kSramBase || addr + 4 > kSramBase + kSramSize) {
            return false;  // exception frames live in SRAM; anything else is a stacking error
        }
        std::memcpy(sram.data() + (addr - kSramBase), &v, 4);
        return true;
    }

    std::string describe(std::uint32_t addr) const {
        std::uint32_t a = addr & ~1u;
        const ElfSymbol* f = image.function_at(a);
        if (f == nullptr && a < kFlashSize) {
            f = image.function_at(a + kFlashBase);
            a += kFlashBase;
        }
        if (f == nullptr) {
            return hex(addr);
        }
        const std::uint32_t off = a - f->value;
        if (off == 0) {
            return f->name;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "+0x%X", off);
        return f->name + buf;
    }

    std::string function_name(std::uint32_t addr) const {
        std::uint32_t a = addr & ~1u;
        const ElfSymbol* f = image.function_at(a);
        if (f == nullptr && a < kFlashSize) {
            f = image.function_at(a + kFlashBase);
        }
        return f != nullptr ? f->name : hex(addr);
    }

    // ---- time ----

    Nanos now() const {
        const unsigned __int128 d =
            static_cast<unsigned __int128>(cycles - base_cycles) * 1'000'000'000u;
        return base_ns + static_cast<Nanos>(d / hclk);
    }

    std::uint64_t cycles_at(Nanos t) const {
        if (t <= base_ns) {
            return base_cycles;
        }
        const unsigned __int128 n = static_cast<unsigned __int128>(t - base_ns) * hclk;
        return base_cycles + static_cast<std::uint64_t>((n + 999'999'999u) / 1'000'000'000u);
    }

    void rebase_if_clock_changed() {
        const std::uint32_t h = m.hclk_hz();
        if (h != hclk && h != 0) {
            base_ns = now();
            base_cycles = cycles;
            hclk = h;
        }
    }

    // Brings the peripherals' time up to the core's.
    void sync_time() {
        const Nanos t = now();
        if (t > m.scheduler().now()) {
            m.scheduler().advance_to(t);
        }
    }

    // Sleeping core: time passes without cycles being executed.
    void sleep_to(Nanos t) {
        m.scheduler().advance_to(t);
        base_ns = std::max(t, m.scheduler().now());
        base_cycles = cycles;
    }

    void compute_deadline() {
        Nanos t = until;
        if (auto next = m.scheduler().next_event_time()) {
            t = std::min(t, *next);
        }
        deadline_cycles = cycles_at(t);
        if (deadline_cycles <= cycles) {
            deadline_cycles = cycles + 1;
        }
    }

    // ---- exception model ----

    int current_exception() const { return active.empty() ? 0 : active.back(); }

    // Execution priority from the active exceptions and PRIMASK (256 = thread, no boost).
    int execution_priority() const {
        int p = 256;
        for (int e : active) {
            p = std::min(p, m.group_priority(e));
        }
        if (reg(UC_ARM_REG_PRIMASK) & 1u) {
            p = std::min(p, 0);
        }
        return p;
    }

    void sync_primask() { m.set_primask((reg(UC_ARM_REG_PRIMASK) & 1u) != 0); }

    // Nothing configurable can ever preempt the running code again.
    bool cannot_run_again() const {
        if (reg(UC_ARM_REG_PRIMASK) & 1u) {
            return true;
        }
        return !active.empty() && execution_priority() <= 0;
    }

    // Wake-up condition of WFI: an exception that would preempt if PRIMASK were clear.
    bool wake_pending() {
        m.set_primask(false);
        const bool pending = m.exception_to_take().has_value();
        sync_primask();
        return pending;
    }

    std::uint32_t vector_table_base() {
        const std::uint32_t vtor = m.read(Nvic::VTOR, 4);
        if (m.take_bus_error()) {
            return 0;  // no VTOR model: the table stays at the start of the boot alias
        }
        return vtor & ~0x7Fu;
    }

    // Pushes the 8-word frame and branches to the handler. False on a stacking error.
    // Costs the entry cycles, or the tail-chain cycles straight after a return.
    bool enter_exception(int exc, std::uint32_t return_pc) {
        cycles += returning ? sim::exc::kTailChainCycles : sim::exc::kEntryCycles;
        returning = false;
        std::uint32_t sp = reg(UC_ARM_REG_SP);
        if (reg(UC_ARM_REG_CONTROL) & 2u) {
            stop = CoreStop{CoreStop::Kind::Crashed,
                            "thread mode on the process stack (PSP) is not emulated", now()};
            return false;
        }
        std::uint32_t xpsr = reg(UC_ARM_REG_XPSR) & ~(kXpsrIpsrMask | kXpsrStackAligned);
        xpsr |= static_cast<std::uint32_t>(current_exception()) & kXpsrIpsrMask;
        if (sp & 4u) {
            xpsr |=
                kXpsrStackAligned;  // (architecture manual: 8-byte aligned frames, CCR.STKALIGN)
        }
        const std::uint32_t frame = (sp - kFrameBytes) & ~7u;
        const std::array<std::uint32_t, 8> words = {
            reg(UC_ARM_REG_R0),  reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
            reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), return_pc & ~1u,    xpsr};
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (!mem_write32(frame + 4 * static_cast<std::uint32_t>(i), words[i])) {
                stop = CoreStop{CoreStop::Kind::Crashed,
                                std::string("stacking error entering ") + sim::exc::name(exc) +
                                    " (exception " + std::to_string(exc) + "): SP " + hex(sp) +
                                    " outside SRAM (stack overflow?) at " + describe(return_pc),
                                now()};
                return false;
            }
        }
        std::uint32_t vector = 0;
        const std::uint32_t vaddr = vector_table_base() + 4 * static_cast<std::uint32_t>(exc);
        if (!mem_read32(vaddr, vector)) {
            stop = CoreStop{CoreStop::Kind::Crashed,
                            "vector fetch for exception " + std::to_string(exc) + " at " +
                                hex(vaddr) + " failed",
                            now()};
            return false;
        }
        const std::uint32_t lr = active.empty() ? kExcReturnThreadMsp : kExcReturnHandler;
        m.exception_enter(exc);
        active.push_back(exc);
        ++exc_seq;
        masked_wfi.reset();
        set_reg(UC_ARM_REG_SP, frame);
        set_reg(UC_ARM_REG_LR, lr);
        set_reg(UC_ARM_REG_XPSR, (xpsr & kXpsrFlagsMask) | kXpsrThumb);
        pc_next = vector & ~1u;
        for (auto& fn : entry_watch) {
            fn(exc, cycles);
        }
        if ((vector & 1u) == 0) {
            raise_fault(FaultKind::Usage,
                        "invalid state: vector of exception " + std::to_string(exc) + " (" +
                            hex(vector) + ") lacks the Thumb bit",
                        vector, Nvic::CFSR_INVSTATE.mask());
        }
        return true;
    }

    void return_from_exception(std::uint32_t exc_return) {
        const bool to_thread = exc_return == kExcReturnThreadMsp;
        const bool to_handler = exc_return == kExcReturnHandler;
        if (active.empty() || exc_return == kExcReturnThreadPsp || (!to_thread && !to_handler) ||
            (to_thread && active.size() != 1) || (to_handler && active.size() < 2)) {
            // (architecture manual: an EXC_RETURN that does not match the active state is an
            // INVPC UsageFault; in thread mode 0xFFFFFFxx is an execute-never address.)
            if (active.empty()) {
                raise_fault(FaultKind::MemManage,
                            "instruction fetch from execute-never address " + hex(exc_return),
                            exc_return, Nvic::CFSR_IACCVIOL.mask());
            } else {
                raise_fault(FaultKind::Usage,
                            "invalid EXC_RETURN " + hex(exc_return) + " returning from " +
                                function_name(pc_before_return),
                            exc_return, Nvic::CFSR_INVPC.mask());
            }
            return;
        }
        const int exc = active.back();
        m.exception_return(exc);
        active.pop_back();
        ++exc_seq;
        const std::uint32_t frame = reg(UC_ARM_REG_SP);
        std::array<std::uint32_t, 8> w{};
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (!mem_read32(frame + 4 * static_cast<std::uint32_t>(i), w[i])) {
                stop = CoreStop{CoreStop::Kind::Crashed,
                                "unstacking error returning from exception " + std::to_string(exc) +
                                    ": SP " + hex(frame),
                                now()};
                return;
            }
        }
        set_reg(UC_ARM_REG_R0, w[0]);
        set_reg(UC_ARM_REG_R1, w[1]);
        set_reg(UC_ARM_REG_R2, w[2]);
        set_reg(UC_ARM_REG_R3, w[3]);
        set_reg(UC_ARM_REG_R12, w[4]);
        set_reg(UC_ARM_REG_LR, w[5]);
        const std::uint32_t sp = frame + kFrameBytes + ((w[7] & kXpsrStackAligned) ? 4u : 0u);
        set_reg(UC_ARM_REG_SP, sp);
        set_reg(UC_ARM_REG_XPSR, (w[7] & ~(kXpsrIpsrMask | kXpsrStackAligned)) | kXpsrThumb);
        pc_next = w[6] & ~1u;
        returning = true;
    }
    std::uint32_t pc_before_return = 0;
    // An exception return whose cycles are not yet counted: the next entry, if it comes
    // before any instruction runs, is a tail-chain.
    bool returning = false;

    // Takes a synchronous fault: `status` holds its CFSR bits (HFSR bits for a hard fault),
    // recorded in the SCB for the handler together with `address` where the status says
    // the address is valid.
    void raise_fault(FaultKind kind, const std::string& text, std::uint32_t return_pc,
                     std::uint32_t status, std::uint32_t address = 0) {
        int target = sim::exc::kHardFault;
        std::uint32_t enable_bit = 0;
        const char* kind_name = "hard fault";
        switch (kind) {
            case FaultKind::MemManage:
                target = sim::exc::kMemManage, enable_bit = kShcsrMemFaultEna,
                kind_name = "memory management fault";
                break;
            case FaultKind::Bus:
                target = sim::exc::kBusFault, enable_bit = kShcsrBusFaultEna,
                kind_name = "bus fault";
                break;
            case FaultKind::Usage:
                target = sim::exc::kUsageFault, enable_bit = kShcsrUsgFaultEna,
                kind_name = "usage fault";
                break;
            case FaultKind::Hard:
                break;
        }
        if (enable_bit != 0) {
            const std::uint32_t shcsr = m.read(Nvic::SHCSR, 4);
            const bool enabled = !m.take_bus_error() && (shcsr & enable_bit) != 0;
            // A disabled fault, or one that cannot preempt the current priority,
            // escalates to HardFault (architecture manual B1.5.13).
            if (!enabled || m.group_priority(target) >= execution_priority()) {
                target = sim::exc::kHardFault;
            }
            m.record_fault(status, target == sim::exc::kHardFault ? Nvic::HFSR_FORCED.mask() : 0,
                           address);
        } else {
            m.record_fault(0, status, 0);
        }
        const std::string line =
            std::string(kind_name) + ": " + text + " in " + describe(return_pc);
        fault_log.push_back(line);
        if (!active.empty() && execution_priority() <= -1) {
            stop = CoreStop{CoreStop::Kind::Crashed,
                            "lockup: " + line + " while in " + sim::exc::name(current_exception()),
                            now()};
            return;
        }
        m.set_pending(target);
        enter_exception(target, return_pc);
    }

    // ---- Unicorn hooks ----

    std::uint16_t block_insns(std::uint32_t addr, std::uint32_t size) {
        std::uint16_t* slot = nullptr;
        const std::uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
        if (off < kFlashSize && (addr < kFlashSize || addr >= kFlashBase)) {
            slot = &flash_block_insns[off / 2];
        } else {
            slot = &other_block_insns[addr];
            *slot = 0;  // code in RAM may change; count every time
        }
        if (*slot == 0) {
            *slot = std::max<std::uint16_t>(count_insns(addr, addr + size), 1);
        }
        return *slot;
    }

    std::uint16_t count_insns(std::uint32_t from, std::uint32_t end) const {
        std::uint16_t n = 0;
        for (std::uint32_t a = from; a < end; ++n) {
            std::uint16_t hw = 0;
            uc_mem_read(uc, a, &hw, 2);
            a += is_wide_thumb(hw) ? 4 : 2;
        }
        return n;
    }

    static void block_hook(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
        static_cast<Impl*>(user)->on_block(static_cast<std::uint32_t>(address), size);
    }

    void on_block(std::uint32_t addr, std::uint32_t size) {
        const std::uint16_t n = block_insns(addr, size);
        const bool must_stop = check_requested || cycles + n > deadline_cycles ||
                               (watch_primask && (reg(UC_ARM_REG_PRIMASK) & 1u) == 0);
        if (must_stop && cycles > stop_guard_cycles) {
            // A block stopped at its start is not executed; it is counted when it runs.
            if (cause != Cause::Fault) {
                cause = check_requested ? Cause::Check : Cause::Deadline;
            }
            // Unicorn does not write the PC back on chained blocks: the block's own address
            // is where execution resumes.
            stop_pc = addr;
            uc_emu_stop(uc);
            return;
        }
        cycles += n;
        executed += n;
        debug.block_addr = addr;
        debug.block_size = size;
        if (!block_watch.empty()) {
            auto it = block_watch.find(addr >= kFlashBase ? addr : addr + kFlashBase);
            if (it != block_watch.end()) {
                const auto fns = it->second;  // observers may add watches
                for (const auto& fn : fns) {
                    fn(cycles - n);
                }
            }
        }
        if (idle_enabled) {
            idle_probe(addr);
        }
    }
    // The first block after a (re)start always runs, so a stop request can never starve
    // the core.
    std::uint64_t stop_guard_cycles = 0;
    std::optional<std::uint32_t> stop_pc;  // resume address of a stop in the block hook

    void idle_probe(std::uint32_t addr) {
        if (!cand_valid) {
            if (cycles >= next_probe) {
                record_candidate(addr);
            }
            return;
        }
        if (mmio_seq != cand_mmio || exc_seq != cand_exc) {
            if (exc_seq != cand_exc) {
                idle_backoff = kIdleProbeDelay;
            }
            cand_valid = false;
            next_probe = cycles + kIdleProbeDelay;
            return;
        }
        if (addr != cand_addr) {
            if (cycles - cand_cycles > kIdleMaxPeriod) {
                idle_failed();
            }
            return;
        }
        if (read_state() != cand_regs) {
            idle_failed();
            return;
        }
        const LiveMemory live = live_memory(cand_regs[kSpIndex]);
        if (!cand_ram_valid) {
            // Registers repeat; now see whether memory does too, over one more period.
            cand_ram_size = 0;
            for (const auto& [lo, hi] : live.ranges) {
                std::memcpy(cand_ram.data() + cand_ram_size, sram.data() + lo, hi - lo);
                cand_ram_size += hi - lo;
            }
            cand_ram_valid = true;
            cand_cycles = cycles;
            cand_time = now();
            return;
        }
        std::size_t at = 0;
        for (const auto& [lo, hi] : live.ranges) {
            if (std::memcmp(sram.data() + lo, cand_ram.data() + at, hi - lo) != 0) {
                idle_failed();
                return;
            }
            at += hi - lo;
        }
        // Same place, same registers, same memory, no peripheral touched and no exception
        // taken: the loop repeats unchanged until something outside the core happens.
        idle_backoff = kIdleProbeDelay;
        const std::uint64_t period = cycles - cand_cycles;
        if (cannot_run_again()) {
            stop = CoreStop{CoreStop::Kind::Halted, halt_reason(addr, false), cand_time};
            cause = Cause::Stop;
            stop_pc = addr;
            uc_emu_stop(uc);
            return;
        }
        if (period > 0 && deadline_cycles > cycles + period) {
            const std::uint64_t k = (deadline_cycles - cycles - 1) / period;
            cycles += k * period;
        }
        cand_valid = false;
        next_probe = cycles;
    }

    // What a loop that comes back to the same registers can depend on in SRAM: the image's
    // static data and the live stack, from SP up. Memory below SP belongs to whatever
    // interrupt comes next (procedure call standard), so no code carries a value there from
    // one pass to the next; the images have no heap. Comparing these instead of all 64 KiB
    // keeps the probe at a few hundred bytes for the firmware. Offsets into SRAM.
    struct LiveMemory {
        std::array<std::pair<std::uint32_t, std::uint32_t>, 2> ranges{};
    };
    LiveMemory live_memory(std::uint32_t sp) const {
        LiveMemory live;
        live.ranges[0] = {static_lo, static_hi};
        const std::uint32_t top = std::min<std::uint32_t>(stack_top - kSramBase, kSramSize);
        std::uint32_t lo = sp >= kSramBase ? std::min(sp - kSramBase, top) : 0;
        // The stack may reach into the static range only on an overflow; never count a
        // byte twice.
        if (lo < static_hi && top > static_lo) {
            lo = std::max(lo, static_hi);
        }
        live.ranges[1] = {std::min(lo, top), top};
        return live;
    }

    // The static data's extent in SRAM: every loaded or zeroed segment placed there.
    void find_static_data() {
        static_lo = kSramSize;
        static_hi = 0;
        for (const auto& seg : image.segments()) {
            const std::uint64_t lo = seg.virtual_address;
            const std::uint64_t hi = lo + seg.memory_size;
            if (seg.memory_size == 0 || lo < kSramBase ||
                hi > std::uint64_t{kSramBase} + kSramSize) {
                continue;
            }
            static_lo = std::min(static_lo, static_cast<std::uint32_t>(lo - kSramBase));
            static_hi = std::max(static_hi, static_cast<std::uint32_t>(hi - kSramBase));
        }
        if (static_lo >= static_hi) {
            static_lo = static_hi = 0;
        }
    }

    // Busy code that is not idle: look again later, less often each time, so the probe
    // costs little in real computation.
    void idle_failed() {
        cand_valid = false;
        idle_backoff = std::min<std::uint64_t>(idle_backoff * 2, kIdleMaxBackoff);
        next_probe = cycles + idle_backoff;
    }

    RegState read_state() const {
        RegState v{};
        std::array<void*, kStateRegs.size()> ptrs{};
        for (std::size_t i = 0; i < v.size(); ++i) {
            ptrs[i] = &v[i];
        }
        uc_reg_read_batch(uc, const_cast<int*>(kStateRegs.data()), ptrs.data(),
                          static_cast<int>(v.size()));
        return v;
    }

    void record_candidate(std::uint32_t addr) {
        cand_valid = true;
        cand_ram_valid = false;
        cand_addr = addr;
        cand_cycles = cycles;
        cand_mmio = mmio_seq;
        cand_exc = exc_seq;
        cand_regs = read_state();
    }

    std::string halt_reason(std::uint32_t pc, bool waiting) const {
        const std::string where = function_name(pc);
        std::string why;
        if (reg(UC_ARM_REG_PRIMASK) & 1u) {
            why = "interrupts masked";
        } else {
            why = std::string("no interrupt can preempt ") + sim::exc::name(current_exception()) +
                  " (exception " + std::to_string(current_exception()) + ")";
        }
        std::string r = "halted in " + where + ": " +
                        (waiting ? "waiting for interrupts" : "looping") + " with " + why;
        if (!fault_log.empty() && current_exception() >= sim::exc::kNmi &&
            current_exception() <= sim::exc::kUsageFault) {
            r += " after " + fault_log.back();
        }
        return r;
    }

    static std::uint32_t canonical(std::uint32_t addr) {
        return addr < kFlashSize ? addr + kFlashBase : addr;
    }

    static void debug_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<Impl*>(user)->on_instruction(static_cast<std::uint32_t>(address));
    }

    void on_instruction(std::uint32_t addr) {
        if (!debug.armed) {
            return;
        }
        const bool first = !debug.first_seen;
        debug.first_seen = true;
        if (first && addr == debug.start_pc) {
            --debug.budget;
            return;
        }
        // Any other instruction ends a step: the one instruction ran, or an exception was
        // taken before it and this is the handler's first.
        const bool pause =
            debug.single_step || debug.budget == 0 || debug.breakpoints.contains(canonical(addr));
        if (!pause) {
            --debug.budget;
            return;
        }
        // The block hook counted the whole block; what follows this instruction has not run.
        const std::uint32_t end = debug.block_addr + debug.block_size;
        if (addr >= debug.block_addr && addr < end) {
            const std::uint16_t rest = count_insns(addr, end);
            cycles -= rest;
            executed -= rest;
        }
        cause = Cause::Debug;
        stop_pc = addr;
        uc_emu_stop(uc);
    }

    static int uc_register(unsigned n) {
        switch (n) {
            case 13:
                return UC_ARM_REG_SP;
            case 14:
                return UC_ARM_REG_LR;
            case 15:
                return UC_ARM_REG_PC;
            default:
                return UC_ARM_REG_R0 + static_cast<int>(n);
        }
    }

    // Runs before a UsageFault candidate: a fault stops the core with the instruction not
    // executed, and its address as the stacked PC.
    static void usage_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        const auto a = static_cast<std::uint32_t>(address);
        const auto it = self->checked.find(a);
        if (it == self->checked.end()) {
            return;
        }
        const CheckedInsn& insn = it->second;
        const std::uint32_t v = self->reg(uc_register(insn.reg));
        switch (insn.kind) {
            case CheckedInsn::Kind::Multiple:
            case CheckedInsn::Kind::Dual:
                if ((v & 3u) == 0) {
                    return;
                }
                self->set_fault(
                    FaultKind::Usage,
                    std::string("unaligned ") +
                        (insn.kind == CheckedInsn::Kind::Dual ? "LDRD/STRD" : "LDM/STM") + " at " +
                        hex(v),
                    Nvic::CFSR_UNALIGNED.mask());
                break;
            case CheckedInsn::Kind::Divide:
                if (v != 0 || !Nvic::CCR_DIV_0_TRP.get(self->ccr)) {
                    return;  // (architecture: without the trap a division by zero gives 0)
                }
                self->set_fault(FaultKind::Usage, "division by zero", Nvic::CFSR_DIVBYZERO.mask());
                break;
            case CheckedInsn::Kind::None:
                return;
        }
        self->stop_pc = a;
        uc_emu_stop(self->uc);
    }

    // While CCR.UNALIGN_TRP is set: every halfword or word access must be aligned. The
    // access has been issued when the hook runs, so this fault is reported like a bus
    // error, at the end of the block.
    static void unaligned_access_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                                      std::int64_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (size <= 1 || address % static_cast<unsigned>(size) == 0 ||
            self->cause == Cause::Fault) {
            return;
        }
        self->set_fault(FaultKind::Usage,
                        "unaligned " + std::to_string(size) + "-byte " +
                            (type == UC_MEM_WRITE ? "write to " : "read of ") +
                            hex(static_cast<std::uint32_t>(address)),
                        Nvic::CFSR_UNALIGNED.mask());
        uc_emu_stop(self->uc);
    }

    // Brings the alignment check in line with CCR, between blocks. Unicorn calls memory
    // hooks from its access helpers, so a new one also covers code translated before it
    // (tested); no translation needs dropping.
    void apply_unaligned_trap() {
        const bool want = Nvic::CCR_UNALIGN_TRP.get(ccr) != 0;
        if (want == unaligned_hook.has_value()) {
            return;
        }
        if (want) {
            uc_hook h;
            check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                              reinterpret_cast<void*>(&Impl::unaligned_access_hook), this, 1, 0),
                  "alignment hook");
            unaligned_hook = h;
        } else {
            uc_hook_del(uc, *unaligned_hook);
            unaligned_hook.reset();
        }
    }

    void refresh_ccr() {
        ccr = m.read(Nvic::CCR, 4);
        if (m.take_bus_error()) {
            ccr = 0;  // a machine without CCR: no traps
        }
    }

    static void wfi_hook(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->cause = Cause::Wfi;
        self->wfi_pc = static_cast<std::uint32_t>(address);
        uc_emu_stop(self->uc);
    }

    static void intr_hook(uc_engine*, std::uint32_t intno, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::uint32_t pc = self->reg(UC_ARM_REG_PC);
        switch (intno) {
            case kQemuExceptionExit:
                self->cause = Cause::ExcReturn;
                self->exc_return_value = pc | 1u;
                break;
            case kQemuSwi:
                self->cause = Cause::Svc;
                break;
            case kQemuUdef:
                self->set_fault(FaultKind::Usage, "undefined instruction",
                                Nvic::CFSR_UNDEFINSTR.mask());
                break;
            case kQemuNoCp:
                self->set_fault(FaultKind::Usage, "coprocessor instruction",
                                Nvic::CFSR_NOCP.mask());
                break;
            case kQemuInvState:
                self->set_fault(FaultKind::Usage, "invalid state (ARM instruction set)",
                                Nvic::CFSR_INVSTATE.mask());
                break;
            case kQemuUnaligned:
                self->set_fault(FaultKind::Usage, "unaligned access", Nvic::CFSR_UNALIGNED.mask());
                break;
            case kQemuPrefetchAbort:
                self->set_fault(FaultKind::Bus, "bus error on instruction fetch",
                                Nvic::CFSR_IBUSERR.mask());
                break;
            case kQemuDataAbort:
                self->set_fault(FaultKind::Bus, "bus error", Nvic::CFSR_PRECISERR.mask());
                break;
            case kQemuBkpt:
                self->set_fault(FaultKind::Hard, "breakpoint without a debugger",
                                Nvic::HFSR_DEBUGEVT.mask());
                break;
            default:
                self->set_fault(FaultKind::Hard,
                                "unexpected core exception " + std::to_string(intno),
                                Nvic::HFSR_FORCED.mask());
                break;
        }
        uc_emu_stop(self->uc);
    }

    void set_fault(FaultKind kind, std::string text, std::uint32_t status,
                   std::uint32_t address = 0) {
        cause = Cause::Fault;
        pending_fault_kind = kind;
        pending_fault_text = std::move(text);
        pending_fault_status = status;
        pending_fault_address = address;
    }

    static bool invalid_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                             std::int64_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        const auto a = static_cast<std::uint32_t>(address);
        switch (type) {
            case UC_MEM_FETCH_UNMAPPED:
            case UC_MEM_FETCH_PROT:
                if (a >= kPpbBase) {  // (architecture: the system region is execute-never)
                    self->set_fault(FaultKind::MemManage, "instruction fetch from " + hex(a),
                                    Nvic::CFSR_IACCVIOL.mask());
                } else {
                    self->set_fault(FaultKind::Bus, "instruction fetch from " + hex(a),
                                    Nvic::CFSR_IBUSERR.mask());
                }
                break;
            case UC_MEM_WRITE_PROT:
                self->set_fault(FaultKind::Bus,
                                std::to_string(size) + "-byte write to read-only " + hex(a),
                                kPreciseBusError, a);
                break;
            case UC_MEM_WRITE_UNMAPPED:
                self->set_fault(FaultKind::Bus,
                                std::to_string(size) + "-byte write to unmapped " + hex(a),
                                kPreciseBusError, a);
                break;
            default:
                self->set_fault(FaultKind::Bus,
                                std::to_string(size) + "-byte read of unmapped " + hex(a),
                                kPreciseBusError, a);
                break;
        }
        return false;
    }

    // Peripheral accesses: bring time up to date first, so a busy-wait loop sees the
    // peripheral progress; then ask for a check at the next block boundary, since the
    // access may have pended, enabled or unmasked an exception, or scheduled an event.
    std::uint32_t bus_read(std::uint32_t addr, unsigned size) {
        sync_time();
        const std::uint32_t v = m.read(addr, size);
        after_access(addr, "read of");
        return v;
    }
    void bus_write(std::uint32_t addr, std::uint32_t v, unsigned size) {
        sync_time();
        m.write(addr, v, size);
        after_access(addr, "write to");
        if ((addr & ~3u) == Nvic::CCR) {
            refresh_ccr();
            check_requested = true;  // the alignment check changes between blocks
        }
    }
    void after_access(std::uint32_t addr, const char* what) {
        ++mmio_seq;
        masked_wfi.reset();
        if (m.take_bus_error()) {
            // Reported as a precise bus fault at the next block boundary.
            if (cause != Cause::Fault) {
                set_fault(FaultKind::Bus,
                          std::string(what) + " unanswered peripheral address " + hex(addr),
                          kPreciseBusError, addr);
            }
        }
        if (m.take_reset_request()) {
            // The part resets; the run ends here the way the host build ends it.
            stop = CoreStop{CoreStop::Kind::Halted,
                            "halted: system reset requested (AIRCR SYSRESETREQ)", now()};
            cause = Cause::Stop;
            uc_emu_stop(uc);
            return;
        }
        rebase_if_clock_changed();
        // Stopping costs a restart of the emulator: only when the access made an exception
        // takeable (or wakes a masked wait); a sooner event just moves the deadline.
        if (auto next = m.scheduler().next_event_time()) {
            deadline_cycles = std::min(deadline_cycles, std::max(cycles_at(*next), cycles + 1));
        }
        sync_primask();
        if (cause == Cause::Fault || m.exception_to_take()) {
            check_requested = true;
        } else if ((reg(UC_ARM_REG_PRIMASK) & 1u) != 0 && wake_pending()) {
            watch_primask = true;
        }
    }

    static std::uint64_t periph_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
        auto* self = static_cast<Impl*>(user);
        const auto addr = kPeriphBase + static_cast<std::uint32_t>(off);
        if (addr >= kPeriphBitBand && addr < kPeriphBitBand + kBitBandSize) {
            const auto [word, bit] = bit_band(addr, kPeriphBase, kPeriphBitBand);
            return (self->bus_read(word, 4) >> bit) & 1u;
        }
        return self->bus_read(addr, size);
    }
    static void periph_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v,
                             void* user) {
        auto* self = static_cast<Impl*>(user);
        const auto addr = kPeriphBase + static_cast<std::uint32_t>(off);
        if (addr >= kPeriphBitBand && addr < kPeriphBitBand + kBitBandSize) {
            // (architecture manual: a bit-band write is a read-modify-write of the word)
            const auto [word, bit] = bit_band(addr, kPeriphBase, kPeriphBitBand);
            std::uint32_t w = self->bus_read(word, 4);
            w = (v & 1u) ? (w | (1u << bit)) : (w & ~(1u << bit));
            self->bus_write(word, w, 4);
            return;
        }
        self->bus_write(addr, static_cast<std::uint32_t>(v), size);
    }
    static std::uint64_t ppb_read(uc_engine*, std::uint64_t off, unsigned size, void* user) {
        return static_cast<Impl*>(user)->bus_read(kPpbBase + static_cast<std::uint32_t>(off), size);
    }
    static void ppb_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v,
                          void* user) {
        static_cast<Impl*>(user)->bus_write(kPpbBase + static_cast<std::uint32_t>(off),
                                            static_cast<std::uint32_t>(v), size);
    }
    static std::pair<std::uint32_t, unsigned> bit_band(std::uint32_t alias, std::uint32_t region,
                                                       std::uint32_t alias_base) {
        const std::uint32_t off = alias - alias_base;
        const std::uint32_t byte = off / 32;
        const unsigned bit = (off % 32) / 4 + (byte & 3u) * 8;
        return {region + (byte & ~3u), bit};
    }
    static std::uint64_t sram_bb_read(uc_engine*, std::uint64_t off, unsigned, void* user) {
        auto* self = static_cast<Impl*>(user);
        const auto [word, bit] =
            bit_band(kSramBitBand + static_cast<std::uint32_t>(off), kSramBase, kSramBitBand);
        if (word - kSramBase + 4 > kSramSize) {
            return 0;
        }
        std::uint32_t w;
        std::memcpy(&w, self->sram.data() + (word - kSramBase), 4);
        return (w >> bit) & 1u;
    }
    static void sram_bb_write(uc_engine*, std::uint64_t off, unsigned, std::uint64_t v,
                              void* user) {
        auto* self = static_cast<Impl*>(user);
        const auto [word, bit] =
            bit_band(kSramBitBand + static_cast<std::uint32_t>(off), kSramBase, kSramBitBand);
        if (word - kSramBase + 4 > kSramSize) {
            return;
        }
        std::uint32_t w;
        std::memcpy(&w, self->sram.data() + (word - kSramBase), 4);
        w = (v & 1u) ? (w | (1u << bit)) : (w & ~(1u << bit));
        std::memcpy(self->sram.data() + (word - kSramBase), &w, 4);
    }

    // ---- the run loop ----

    CoreStop run_until(Nanos t) {
        until = t;
        for (;;) {
            if (stop) {
                return *stop;
            }
            sync_time();
            if (now() >= until) {
                return CoreStop{CoreStop::Kind::TimeReached, "time reached", now()};
            }
            sync_primask();
            if (auto exc = m.exception_to_take()) {
                enter_exception(*exc, pc_next);
                continue;
            }
            if (returning) {
                returning = false;
                cycles += sim::exc::kReturnCycles;
                continue;  // events due within the unstacking come before the next block
            }
            // A pending exception held off by PRIMASK is taken as soon as cpsie runs.
            watch_primask = (reg(UC_ARM_REG_PRIMASK) & 1u) != 0 && wake_pending();
            apply_unaligned_trap();
            compute_deadline();
            cause = Cause::None;
            check_requested = false;
            stop_guard_cycles = cycles;
            const std::uint64_t before = cycles;
            stop_pc.reset();
            const uc_err err = uc_emu_start(uc, pc_next | 1u, kNeverAddress, 0, 0);
            const std::uint32_t pc = stop_pc ? *stop_pc : reg(UC_ARM_REG_PC);
            pc_next = pc;
            if (cause == Cause::Stop) {
                continue;
            }
            if (cause == Cause::Debug) {
                return CoreStop{CoreStop::Kind::Paused, "paused by the debugger", now()};
            }
            if (err != UC_ERR_OK || cause == Cause::Fault) {
                if (cause != Cause::Fault) {
                    if (err == UC_ERR_INSN_INVALID) {
                        set_fault(FaultKind::Usage, "undefined instruction",
                                  Nvic::CFSR_UNDEFINSTR.mask());
                    } else {
                        set_fault(FaultKind::Bus, uc_strerror(err), Nvic::CFSR_PRECISERR.mask());
                    }
                }
                // Precise faults return to the faulting instruction; Unicorn reports the
                // start of its block.
                raise_fault(pending_fault_kind, pending_fault_text, pc, pending_fault_status,
                            pending_fault_address);
                cause = Cause::None;
                continue;
            }
            switch (cause) {
                case Cause::ExcReturn:
                    pc_before_return = pc;
                    return_from_exception(exc_return_value);
                    break;
                case Cause::Svc: {
                    const int svc_prio = m.group_priority(sim::exc::kSvCall);
                    if (svc_prio >= execution_priority()) {
                        raise_fault(FaultKind::Hard, "SVC where SVCall cannot be taken", pc,
                                    Nvic::HFSR_FORCED.mask());
                    } else {
                        m.set_pending(sim::exc::kSvCall);
                    }
                    break;
                }
                case Cause::Wfi:
                    handle_wfi();
                    break;
                case Cause::None:
                    if (cycles == before) {
                        stop = CoreStop{CoreStop::Kind::Crashed,
                                        "emulation stopped without progress at " + describe(pc),
                                        now()};
                    }
                    break;
                default:
                    break;
            }
        }
    }

    void handle_wfi() {
        const std::uint32_t pc = wfi_pc;
        pc_next = pc + wfi_sizes[pc];
        cycles += 1;  // the WFI itself
        executed += 1;
        const bool dead = cannot_run_again();
        if (dead && masked_wfi && masked_wfi->pc == pc && masked_wfi->mmio_seq == mmio_seq &&
            masked_wfi->exc_seq == exc_seq) {
            stop = CoreStop{CoreStop::Kind::Halted, halt_reason(pc, true), masked_wfi->time};
            return;
        }
        if (dead) {
            masked_wfi = WfiMark{pc, mmio_seq, exc_seq, now()};
        }
        sync_time();
        while (!wake_pending()) {
            auto next = m.scheduler().next_event_time();
            if (!next || *next >= until) {
                if (dead) {
                    stop = CoreStop{CoreStop::Kind::Halted, halt_reason(pc, true),
                                    masked_wfi ? masked_wfi->time : now()};
                    return;
                }
                sleep_to(until);
                return;
            }
            sleep_to(*next);
        }
    }
};

Core::Core(Machine& machine, const ElfImage& image)
    : impl_(std::make_unique<Impl>(machine, image)) {}
Core::~Core() = default;

void Core::reset() {
    impl_->reset();
}
CoreStop Core::run_until(sim::Nanos until) {
    return impl_->run_until(until);
}
sim::Nanos Core::now() const {
    return impl_->now();
}
std::uint64_t Core::cycles() const {
    return impl_->cycles;
}
std::uint64_t Core::instructions_executed() const {
    return impl_->executed;
}
const std::vector<std::string>& Core::faults() const {
    return impl_->fault_log;
}
std::string Core::describe(std::uint32_t address) const {
    return impl_->describe(address);
}
std::uint32_t Core::reg(int uc_reg) const {
    return impl_->reg(uc_reg);
}
void Core::enable_debugging() {
    if (impl_->debug.enabled) {
        return;
    }
    check(uc_hook_add(impl_->uc, &impl_->debug.hook, UC_HOOK_CODE,
                      reinterpret_cast<void*>(&Impl::debug_hook), impl_.get(), 1, 0),
          "debug hook");
    // Blocks translated before the hook would not call it.
    check(uc_ctl_remove_cache(impl_->uc, 0, 0xFFFF'FFFFull), "flush translations");
    impl_->debug.enabled = true;
}

void Core::disable_debugging() {
    if (!impl_->debug.enabled) {
        return;
    }
    check(uc_hook_del(impl_->uc, impl_->debug.hook), "remove debug hook");
    check(uc_ctl_remove_cache(impl_->uc, 0, 0xFFFF'FFFFull), "flush translations");
    impl_->debug = {};
}

void Core::insert_breakpoint(std::uint32_t address) {
    impl_->debug.breakpoints.insert(Impl::canonical(address & ~1u));
}

bool Core::remove_breakpoint(std::uint32_t address) {
    return impl_->debug.breakpoints.erase(Impl::canonical(address & ~1u)) != 0;
}

CoreStop Core::debug_run(sim::Nanos until, std::uint32_t max_instructions, bool single_step) {
    if (!impl_->debug.enabled) {
        throw std::logic_error("emulator: debug_run without enable_debugging");
    }
    auto& d = impl_->debug;
    d.armed = true;
    d.single_step = single_step;
    d.first_seen = false;
    d.start_pc = impl_->pc_next;
    d.budget = std::max<std::uint32_t>(max_instructions, 1);
    const CoreStop stop = impl_->run_until(until);
    d.armed = false;
    return stop;
}

std::uint32_t Core::pc() const {
    return impl_->pc_next;
}

void Core::set_pc(std::uint32_t address) {
    impl_->pc_next = address & ~1u;
}

void Core::set_reg(int uc_reg, std::uint32_t value) {
    impl_->set_reg(uc_reg, value);
}

int Core::current_exception() const {
    return impl_->current_exception();
}

bool Core::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
    const std::uint64_t end = std::uint64_t{address} + out.size();
    const bool in_flash =
        (address >= kFlashBase && end <= std::uint64_t{kFlashBase} + kFlashSize) ||
        end <= kFlashSize;
    const bool in_sram = address >= kSramBase && end <= std::uint64_t{kSramBase} + kSramSize;
    if (!in_flash && !in_sram) {
        return false;
    }
    return out.empty() || uc_mem_read(impl_->uc, address, out.data(), out.size()) == UC_ERR_OK;
}

bool Core::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = std::uint64_t{address} + bytes.size();
    if (address < kSramBase || end > std::uint64_t{kSramBase} + kSramSize) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), impl_->sram.begin() + (address - kSramBase));
    return true;
}

void Core::set_idle_skipping(bool on) {
    impl_->idle_enabled = on;
    impl_->cand_valid = false;
}

std::uint32_t Core::read32(std::uint32_t address) const {
    std::uint32_t v = 0;
    if (!impl_->mem_read32(address, v)) {
        throw std::out_of_range("emulator: no memory at " + hex(address));
    }
    return v;
}

StackReport Core::stack() const {
    StackReport r;
    r.top = impl_->stack_top;
    r.bottom = impl_->stack_bottom;
    if (r.top <= kSramBase || r.top > kSramBase + kSramSize || r.bottom >= r.top) {
        return r;
    }
    std::uint32_t lowest_used = r.top;
    for (std::uint32_t a = r.bottom; a < r.top; ++a) {
        if (impl_->sram[a - kSramBase] != kStackPaint) {
            lowest_used = a;
            break;
        }
    }
    r.high_water_bytes = r.top - lowest_used;
    r.reached_bottom = lowest_used == r.bottom;
    return r;
}

void Core::on_block_at(std::uint32_t address, std::function<void(std::uint64_t)> fn) {
    const std::uint32_t a = address & ~1u;
    impl_->block_watch[a < kFlashSize ? a + kFlashBase : a].push_back(std::move(fn));
}

void Core::on_exception_entry(std::function<void(int, std::uint64_t)> fn) {
    impl_->entry_watch.push_back(std::move(fn));
}

}  // namespace emu
