// The emulated core against the Thumb-2 test image (images/thumb2.c, thumb2_cases.S): IT
// blocks of every shape under every condition in thread and handler mode, exceptions taken
// inside IT blocks, the exclusive monitor across an exception; every value held against
// the architecture's rules. Then the same run stopped and resumed anywhere (pause_every,
// the debugger's slices and steps) must give the same log, times, registers, memory and
// cycle count.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runners/emu/core.h"
#include "runners/emu/core_target.h"
#include "runners/emu/it_state.h"
#include "tests/runners/emu/test_machine.h"

namespace emu {
namespace {

using test::TestMachine;

// The image's marks and the layout of its log (images/thumb2.c).
constexpr std::uint32_t kMarkThread = 0x7EAD;
constexpr std::uint32_t kMarkHandler = 0x4A4D;
constexpr std::uint32_t kDone = 0xE0D;
constexpr std::uint32_t kSvcMark = 0x5C;
constexpr std::uint32_t kHandlerRanPlain = 15;                    // IRQ0's four unconditional adds
constexpr std::array<unsigned, 4> kFlags = {0x0, 0x6, 0x9, 0xA};  // NZCV per call
constexpr int kIrq1 = 17;
constexpr sim::Nanos kUntil = 60 * sim::kNsPerMs;

// ConditionPassed() for NZCV in bits 3:0 (architecture manual A7.3.1, table A7-1): each
// pair of codes tests one thing, the odd one its inverse.
bool condition_holds(unsigned cond, unsigned nzcv) {
    const bool n = (nzcv & 8) != 0;
    const bool z = (nzcv & 4) != 0;
    const bool c = (nzcv & 2) != 0;
    const bool v = (nzcv & 1) != 0;
    // EQ, CS, MI, VS, HI, GE, GT
    const std::array<bool, 7> tested = {z, c, n, v, c && !z, n == v, !z && n == v};
    if (cond >= 14) {
        return true;  // AL
    }
    return tested[cond >> 1] != ((cond & 1) != 0);
}

constexpr std::array<const char*, 14> kCondNames = {"eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                                    "vc", "hi", "ls", "ge", "lt", "gt", "le"};

// A case's descriptor (thumb2_cases.S, it_case): its condition, length, which instructions
// take the inverse condition, whether the last is a branch, which width comes first.
struct ItCase {
    explicit ItCase(std::uint32_t d)
        : cond(d & 0xF),
          length(((d >> 4) & 3) + 1),
          inverse((d >> 7) & 7),
          branch((d >> 10) & 1),
          wide_first((d >> 11) & 1) {}

    // What the block must leave under `nzcv`: instruction i ran (bit i), or the branch
    // went (0x100) or fell through (0x200).
    std::uint32_t expected(unsigned nzcv) const {
        std::uint32_t r = 0;
        for (unsigned i = 0; i < length; ++i) {
            const bool else_arm = i > 0 && ((inverse >> (i - 1)) & 1) != 0;
            const bool passes = condition_holds(else_arm ? cond ^ 1u : cond, nzcv);
            if (branch && i + 1 == length) {
                r |= passes ? 0x100 : 0x200;
            } else if (passes) {
                r |= 1u << i;
            }
        }
        return r;
    }
    std::string name() const {
        std::string s = "it";
        for (unsigned i = 1; i < length; ++i) {
            s += ((inverse >> (i - 1)) & 1) != 0 ? 'e' : 't';
        }
        s += std::string(" ") + kCondNames.at(cond);
        s += wide_first ? " (32-bit first)" : " (16-bit first)";
        return s + (branch ? ", branch last" : "");
    }

    unsigned cond, length, inverse, branch, wide_first;
};

// Everything a run leaves behind.
struct Outcome {
    CoreStop stop;
    std::vector<std::pair<sim::Nanos, std::uint32_t>> log;
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    sim::Nanos end = 0;
    std::vector<std::uint32_t> registers;
    std::vector<std::uint8_t> sram;
    std::uint64_t pauses = 0;
};

class Thumb2Test : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(LORAPROBE_EMU_THUMB2_IMAGE)) {
            GTEST_SKIP() << "test image " << LORAPROBE_EMU_THUMB2_IMAGE
                         << " was not built (arm-none-eabi-gcc missing?)";
        }
        image_ = ElfImage::load(LORAPROBE_EMU_THUMB2_IMAGE);
    }

    std::uint32_t symbol(const char* name) const {
        const auto v = image_.symbol(name);
        EXPECT_TRUE(v.has_value()) << name;
        return v.value_or(0) & ~1u;
    }

    // Runs the image to kUntil; `drive` runs the core (default: run_until at once).
    Outcome run(const std::function<CoreStop(Core&)>& drive = {}) {
        machine_ = std::make_unique<TestMachine>(0);
        core_ = std::make_unique<Core>(*machine_, image_);
        core_->reset();
        Outcome o;
        o.stop = drive ? drive(*core_) : core_->run_until(kUntil);
        for (const auto& e : machine_->log()) {
            o.log.emplace_back(e.time, e.value);
        }
        o.cycles = core_->cycles();
        o.instructions = core_->instructions_executed();
        o.end = core_->now();
        for (int r : {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                      UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                      UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                      UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK}) {
            o.registers.push_back(core_->reg(r));
        }
        o.registers.push_back(core_->pc());
        o.sram.resize(kSramSize);
        EXPECT_TRUE(core_->read_memory(kSramBase, o.sram));
        o.pauses = core_->pauses();
        return o;
    }

    ElfImage image_;
    std::unique_ptr<TestMachine> machine_;
    std::unique_ptr<Core> core_;
};

// Reads the log in order, naming where a value went wrong.
class LogReader {
  public:
    explicit LogReader(const Outcome& o) : log_(o.log) {}
    std::uint32_t next(const std::string& what) {
        if (at_ >= log_.size()) {
            ADD_FAILURE() << "log ends before " << what;
            return 0;
        }
        return log_[at_++].second;
    }
    bool done() const { return at_ == log_.size(); }

  private:
    const std::vector<std::pair<sim::Nanos, std::uint32_t>>& log_;
    std::size_t at_ = 0;
};

// IRQ0 (or SVC then IRQ0's part) logs: the plain run of its first instructions, the
// stacked xPSR, the stacked return address.
struct Frame {
    std::uint32_t plain = 0, xpsr = 0, pc = 0;
};
Frame read_frame(LogReader& in, const std::string& what) {
    Frame f;
    f.plain = in.next(what + ": handler's plain adds");
    f.xpsr = in.next(what + ": stacked xPSR");
    f.pc = in.next(what + ": stacked PC");
    EXPECT_EQ(f.plain, kHandlerRanPlain) << what << ": the handler started inside an IT block";
    return f;
}

TEST_F(Thumb2Test, EveryItBlockAndEveryExceptionInsideOneFollowsTheArchitecture) {
    const Outcome o = run();
    ASSERT_EQ(o.stop.kind, CoreStop::Kind::TimeReached) << o.stop.reason;
    LogReader in(o);
    const std::uint32_t cases_begin = symbol("it_cases");
    const std::uint32_t cases_end = symbol("it_cases_end");
    const std::size_t cases = (cases_end - cases_begin) / 8;
    ASSERT_EQ(cases, 3u * 14 * 15) << "every shape under every condition, three variants";

    for (const std::uint32_t mark : {kMarkThread, kMarkHandler}) {
        const bool handler = mark == kMarkHandler;
        const std::string mode = handler ? "handler mode" : "thread mode";
        ASSERT_EQ(in.next(mode + " mark"), mark);
        for (std::size_t i = 0; i < cases; ++i) {
            const ItCase c(in.next(mode + " case descriptor"));
            for (const unsigned nzcv : kFlags) {
                const std::uint32_t got = in.next(mode + " " + c.name());
                EXPECT_EQ(got, c.expected(nzcv)) << mode << ", " << c.name() << ", NZCV " << nzcv;
            }
        }
        EXPECT_GT(in.next(mode + ": ticks after the cases"), 0u);

        // IRQ0 taken at a 1 KiB boundary inside ITETE EQ, before instruction n: the frame
        // holds the IT state there. ITETE EQ sets 0x0B (firstcond 0000, mask 1011); each
        // instruction advances it: 0x16, 0x0C, 0x18 (architecture manual A7.3.3).
        constexpr std::array<std::uint8_t, 4> kItBefore = {0x0B, 0x16, 0x0C, 0x18};
        for (unsigned n = 0; n < 4; ++n) {
            const std::string name = "it_across_page_" + std::to_string(n);
            for (const unsigned nzcv : {kFlags[1], kFlags[0]}) {
                const std::string what = mode + ", " + name + ", NZCV " + std::to_string(nzcv);
                const Frame f = read_frame(in, what);
                EXPECT_EQ(it_of_xpsr(f.xpsr), kItBefore[n]) << what;
                EXPECT_EQ(f.xpsr >> 28, nzcv) << what << ": stacked flags";
                EXPECT_EQ(f.xpsr & 0x1FFu, handler ? 17u : 0u) << what << ": stacked IPSR";
                EXPECT_EQ(f.pc, symbol(name.c_str()) + 1024) << what << ": stacked PC";
                // EQ runs instructions 0 and 2 (1 + 4), NE 1 and 3 (2 + 8).
                EXPECT_EQ(in.next(what + ": result"), nzcv == kFlags[1] ? 5u : 10u) << what;
            }
        }

        // SVC as the second instruction of ITTET EQ: taken (EQ) with the state of the third
        // (0x05 set, advanced twice: 0x14), returning there; under NE it is skipped.
        {
            const std::string what = mode + ", svc_in_it";
            EXPECT_EQ(in.next(what + ": SVC mark"), kSvcMark);
            const Frame f = read_frame(in, what);
            EXPECT_EQ(it_of_xpsr(f.xpsr), 0x14u) << what;
            EXPECT_EQ(f.pc, symbol("svc_in_it") + 14) << what << ": the third instruction";
            EXPECT_EQ(in.next(what + " EQ"), 1u + 8u) << what;
            EXPECT_EQ(in.next(what + " NE"), 4u) << what;
        }

        // LDREX, an exception, STREX: the entry and return cleared the monitor, so the
        // STREX fails though nothing wrote the word; without the exception it succeeds.
        {
            const std::string what = mode + ", strex_after_pend";
            const Frame f = read_frame(in, what);
            EXPECT_EQ(it_of_xpsr(f.xpsr), 0u) << what;
            EXPECT_EQ(f.pc, symbol("strex_after_pend") + 12) << what << ": at the STREX";
            EXPECT_EQ(in.next(what + ": STREX after the exception"), 1u) << what;
            EXPECT_EQ(in.next(what + ": the pend that went to the log"), 0u) << what;
            EXPECT_EQ(in.next(what + ": STREX alone"), 0u) << what;
            EXPECT_EQ(in.next(what + ": the word"), handler ? 2u : 1u) << what;
        }
        in.next(mode + ": ticks at the end");
    }
    EXPECT_EQ(in.next("done"), kDone);
    EXPECT_TRUE(in.done()) << "more log than the image writes";
}

// How a run is cut: none, pause_every with a period or a seeded random schedule, the
// debugger's slices of instructions, run_until to times in between (as a world's steps cut
// it), or pauses at times in between that bound no skip (as the run loop's watch points
// cut it). The debugger steps every SysTick period, so its
// run is held against an uncut run without tick skipping (the same but for the
// instructions the skipping saves).
struct Cut {
    const char* name;
    std::uint32_t every = 0;
    std::uint64_t seed = 0;
    std::uint32_t debugger_slice = 0;  // CoreTarget::run slices of 1..this many
    sim::Nanos time_slice = 0;         // run_until every this many ns
    sim::Nanos pause_slice = 0;        // run_until's pause_at every this many ns
    bool tick_skipping() const { return debugger_slice == 0; }
};

class CutRunTest : public Thumb2Test, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutRunTest, GivesTheUncutRunExactly) {
    const Cut& cut = GetParam();
    const Outcome uncut = run([&](Core& core) {
        core.set_tick_skipping(cut.tick_skipping());
        return core.run_until(kUntil);
    });
    ASSERT_EQ(uncut.stop.kind, CoreStop::Kind::TimeReached) << uncut.stop.reason;
    const Outcome o = run([&](Core& core) {
        core.set_tick_skipping(cut.tick_skipping());
        if (cut.time_slice != 0) {
            for (sim::Nanos t = cut.time_slice; t < kUntil; t += cut.time_slice) {
                const CoreStop stop = core.run_until(t);
                if (stop.kind != CoreStop::Kind::TimeReached) {
                    return stop;
                }
            }
            return core.run_until(kUntil);
        }
        if (cut.pause_slice != 0) {
            for (sim::Nanos at = cut.pause_slice;; at += cut.pause_slice) {
                const CoreStop stop = core.run_until(kUntil, at);
                if (stop.kind != CoreStop::Kind::Paused) {
                    return stop;
                }
            }
        }
        if (cut.debugger_slice == 0) {
            core.pause_every(cut.every, cut.seed);
            return core.run_until(kUntil);
        }
        CoreTarget target(core, kUntil);
        for (std::uint32_t n = 0; !target.finished(); n = n % cut.debugger_slice + 7) {
            target.run(n % cut.debugger_slice + 1);
        }
        return *target.finished();
    });
    ASSERT_EQ(o.stop.kind, uncut.stop.kind) << cut.name << ": " << o.stop.reason;
    // At most every (or debugger_slice) instructions from one pause to the next, but for
    // the few a WFI or an exception entry holds on to.
    if (cut.time_slice == 0 && cut.pause_slice == 0) {
        EXPECT_GE(o.pauses * 2, uncut.instructions / std::max(cut.every, cut.debugger_slice))
            << cut.name << ": the run was cut";
    }
    ASSERT_EQ(o.log.size(), uncut.log.size()) << cut.name;
    for (std::size_t i = 0; i < o.log.size(); ++i) {
        ASSERT_EQ(o.log[i], uncut.log[i]) << cut.name << ": log entry " << i << " (value, time)";
    }
    EXPECT_EQ(o.cycles, uncut.cycles) << cut.name;
    EXPECT_EQ(o.instructions, uncut.instructions) << cut.name;
    EXPECT_EQ(o.end, uncut.end) << cut.name;
    EXPECT_EQ(o.registers, uncut.registers) << cut.name;
    EXPECT_TRUE(o.sram == uncut.sram) << cut.name << ": SRAM differs";
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutRunTest,
                         ::testing::Values(Cut{"every instruction", 1}, Cut{"every 2", 2},
                                           Cut{"every 3", 3}, Cut{"every 7", 7},
                                           Cut{"every 10000", 10000},
                                           Cut{"random 1..23 seed 5", 23, 5},
                                           Cut{"debugger slices", 0, 0, 61},
                                           Cut{"run_until every 7.777 us", 0, 0, 0, 7777},
                                           Cut{"paused every 7.777 us", 0, 0, 0, 0, 7777}),
                         [](const auto& info) {
                             std::string s;
                             for (const char ch : std::string(info.param.name)) {
                                 s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return s;
                         });

// What gdb sees stepping through svc_in_it: the IT state in the xPSR at each instruction,
// the exception at the SVC, and a write of the xPSR that clears the state (the rest of the
// block then runs unconditionally).
TEST_F(Thumb2Test, SteppingShowsTheItStateAndAnXpsrWriteSetsIt) {
    using sim::probe::Register;
    using sim::probe::Stop;
    machine_ = std::make_unique<TestMachine>(0);
    core_ = std::make_unique<Core>(*machine_, image_);
    core_->reset();
    CoreTarget target(*core_, kUntil);
    const std::uint32_t fn = symbol("svc_in_it");
    ASSERT_EQ(target.insert_point(sim::probe::PointKind::Hardware, fn, 2),
              sim::probe::PointResult::Ok);
    Stop stop;
    do {
        stop = target.run(10'000);
    } while (stop.kind == Stop::Kind::Running);
    ASSERT_EQ(stop.kind, Stop::Kind::Breakpoint);
    ASSERT_EQ(target.read_register(Register::Pc), fn);
    const std::size_t logged = machine_->values().size();  // svc_in_it logs next
    target.remove_point(sim::probe::PointKind::Hardware, fn, 2);

    struct Seen {
        std::uint32_t pc;
        std::uint8_t it;
    };
    std::vector<Seen> seen;
    const auto step = [&] {
        ASSERT_EQ(target.step().kind, Stop::Kind::Step);
        seen.push_back(
            {target.read_register(Register::Pc), it_of_xpsr(target.read_register(Register::Xpsr))});
    };
    // msr, mov.w, ittet eq, addeq, svceq: into the SVC handler.
    for (int i = 0; i < 5; ++i) {
        step();
    }
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> expected = {
        {fn + 4, 0}, {fn + 8, 0}, {fn + 10, 0x05}, {fn + 12, 0x0A}, {symbol("SVC_Handler"), 0}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].pc, expected[i].first) << "step " << i;
        EXPECT_EQ(seen[i].it, expected[i].second) << "step " << i;
    }
    // Through the handler back into the block, at its third instruction.
    while (target.read_register(Register::Pc) != fn + 14) {
        ASSERT_EQ(target.step().kind, Stop::Kind::Step);
    }
    EXPECT_EQ(it_of_xpsr(target.read_register(Register::Xpsr)), 0x14u);
    step();
    EXPECT_EQ(seen.back().pc, fn + 18) << "addne.w skipped under EQ";
    EXPECT_EQ(seen.back().it, 0x08u);
    // Leave the block's last instruction unconditional: it runs all the same under EQ, so
    // write a state whose condition fails (NE, last instruction: 0x18) instead.
    target.write_register(Register::Xpsr, xpsr_with_it(target.read_register(Register::Xpsr), 0x18));
    EXPECT_EQ(it_of_xpsr(target.read_register(Register::Xpsr)), 0x18u);
    target.run(100);
    // The SVC's log (mark and frame), then the result (EQ) without its last add: 1, not 9.
    const auto v = machine_->values();
    ASSERT_GT(v.size(), logged + 4);
    EXPECT_EQ(v[logged], kSvcMark);
    EXPECT_EQ(v[logged + 4], 1u);
}

}  // namespace
}  // namespace emu
