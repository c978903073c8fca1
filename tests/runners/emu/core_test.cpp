// The emulated Cortex-M3 against a test image: reset, exception entry and return frame
// by frame, preemption and its tail, PRIMASK, WFI and SysTick, idle loops, faults.
#include "runners/emu/core.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "runners/emu/usage_checks.h"
#include "sim/mcu/nvic.h"
#include "tests/runners/emu/images/core_scenarios.h"
#include "tests/runners/emu/test_machine.h"

namespace emu {
namespace {

using sim::mcu::Nvic;
using test::TestMachine;

// Register-wide bit masks taken from the simulated NVIC's own field definitions, so the expected
// CFSR and HFSR words below can be compared whole: a stray extra bit fails a case just as a
// missing one does.
constexpr std::uint32_t kUndefInstr = Nvic::CFSR_UNDEFINSTR.mask();
constexpr std::uint32_t kUnaligned = Nvic::CFSR_UNALIGNED.mask();
constexpr std::uint32_t kDivByZeroBit = Nvic::CFSR_DIVBYZERO.mask();
constexpr std::uint32_t kForced = Nvic::HFSR_FORCED.mask();

constexpr std::uint32_t kDataWord = 0x600DDA7A;  // initialised static: proves the .data copy
// Logged by a scenario as its last word; an expected log that ends with it also proves that the
// code after the tested event ran.
constexpr std::uint32_t kDone = 0xE0D;
// First word the HardFault handler logs. FaultTest searches for it to find where the handler's
// report begins, whatever the scenario logged before.
constexpr std::uint32_t kHardFaultMark = 0xFA17;

// Fixture that ties one test image to a machine and a core. The order is fixed: SetUp() loads the
// image, make() builds the pair, then reset() and run_until() execute it. run() does the last
// three in one call; tests that change a setting first call them separately.
class CoreTest : public ::testing::Test {
  protected:
    // A skip raised in SetUp() also keeps the test body from running, so no test here touches an
    // empty image_.
    void SetUp() override {
        if (!std::filesystem::exists(LORAPROBE_EMU_TEST_IMAGE)) {
            GTEST_SKIP() << "test image " << LORAPROBE_EMU_TEST_IMAGE
                         << " was not built (arm-none-eabi-gcc missing?)";
        }
        image_ = ElfImage::load(LORAPROBE_EMU_TEST_IMAGE);
    }

    // Builds a fresh machine and core for each call, so a test may call it several times without
    // mixing logs. References into the previous machine or core do not outlive the next call; copy
    // what is still needed. The limit is virtual time, 50 ms unless the test says otherwise.
    CoreStop run(std::uint32_t scenario, sim::Nanos until = 50 * sim::kNsPerMs) {
        make(scenario);
        core_->reset();
        return core_->run_until(until);
    }
    // Stops short of reset() so that a test can still configure the core, for example switch idle
    // skipping off, before the first instruction.
    void make(std::uint32_t scenario) {
        machine_ = std::make_unique<TestMachine>(scenario);
        core_ = std::make_unique<Core>(*machine_, image_);
        entered_.clear();
        // Registered before reset, so the list holds exception numbers from the very first entry
        // on. Numbers are the architecture's: 3 is HardFault, 6 UsageFault, 16 + n is IRQn. The
        // second argument is not needed here.
        core_->on_exception_entry(
            [this](int exception, std::uint64_t) { entered_.push_back(exception); });
    }

    // Returns a copy, which stays valid after the next make() replaces the machine.
    std::vector<std::uint32_t> values() const { return machine_->values(); }
    const std::vector<int>& entered() const { return entered_; }

    ElfImage image_;
    std::vector<int> entered_;
    std::unique_ptr<TestMachine> machine_;
    // Declared last and therefore destroyed first, before the machine and the image it was built
    // on. Keep this order when adding members.
    std::unique_ptr<Core> core_;
};

TEST_F(CoreTest, ResetTakesStackPointerAndEntryFromTheVectorTable) {
    const CoreStop stop = run(kPreempt);
    EXPECT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    // Fatal on purpose: front() on an empty log would be undefined.
    ASSERT_FALSE(values().empty());
    EXPECT_EQ(values().front(), kDataWord);
    // The expected bounds come from the linker symbols in the image rather than from constants, so
    // a changed memory layout does not break the test.
    EXPECT_EQ(core_->stack().top, *image_.symbol("_estack"));
    EXPECT_EQ(core_->stack().bottom, *image_.symbol("_sstack"));
}

// Both frame alignments: the scenario with the extra word on the stack sees the other
// alignment, so together they cover the padded and the unpadded frame.
struct FrameCase {
    const char* name;
    Scenario scenario;
    bool has_registers;  // the stacking scenario also checks r0-r3, r12 both ways
};

// CoreTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class FrameTest : public CoreTest, public ::testing::WithParamInterface<FrameCase> {};

// The scenario logs SP before the exception, the handler logs what it finds on entry, and the
// scenario logs SP again after the return. The test recomputes the frame address from the first SP
// and compares each part with the architecture's layout.
TEST_P(FrameTest, EntryStacksEightWordsAndReturnRestoresThem) {
    const FrameCase& c = GetParam();
    const CoreStop stop = run(c.scenario);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << c.name << ": " << stop.reason;
    const auto v = values();
    // data, SP before, EXC_RETURN, SP in handler, 8 frame words, [5 registers], SP after, done
    const std::size_t expected = 1 + 1 + 2 + 8 + (c.has_registers ? 5 : 0) + 1 + 1;
    // 14 words without the registers, 19 with them. The fixed indexes below rely on this length,
    // hence the fatal check.
    ASSERT_EQ(v.size(), expected) << c.name;
    const std::uint32_t sp_before = v[1];
    EXPECT_EQ(v[2], 0xFFFFFFF9u) << c.name << ": EXC_RETURN from thread mode on MSP";
    // SP is word aligned, so bit 2 alone tells whether it is also 8-byte aligned. With SP at
    // 0x2000FFE4 the bit is set: the core skips one word and stacks 32 bytes, which puts the frame
    // at 0x2000FFE4 - 36 = 0x2000FFC0.
    const bool padded = (sp_before & 4u) != 0;
    EXPECT_EQ(v[3], sp_before - 32 - (padded ? 4 : 0)) << c.name << ": frame address";
    EXPECT_EQ(v[3] % 8, 0u) << c.name << ": frame is 8-byte aligned";
    // The frame in ascending addresses is r0, r1, r2, r3, r12, LR, return address, xPSR, so
    // frame[6] is the return address and frame[7] the xPSR.
    const std::uint32_t* frame = &v[4];
    // Only the stacking scenario loads known values into these registers; in the other one their
    // contents are not predictable and are left unchecked.
    if (c.has_registers) {
        EXPECT_EQ(frame[0], 0x10u) << c.name << ": stacked r0";
        EXPECT_EQ(frame[1], 0x11u) << c.name << ": stacked r1";
        EXPECT_EQ(frame[2], 0x12u) << c.name << ": stacked r2";
        EXPECT_EQ(frame[3], 0x13u) << c.name << ": stacked r3";
        EXPECT_EQ(frame[4], 0x1Cu) << c.name << ": stacked r12";
    }
    const std::string where = core_->describe(frame[6]);
    // rfind with position 0 can match only at the start, so comparing it with 0 is a "starts with"
    // test. The offset after the plus sign is left open because it depends on how the image was
    // built.
    EXPECT_EQ(
        where.rfind(c.scenario == kStacking ? "stacking_scenario+" : "aligned_frame_scenario+", 0),
        0u)
        << c.name << ": stacked return address " << where;
    EXPECT_EQ(frame[7] & (1u << 24), 1u << 24) << c.name << ": stacked xPSR has the Thumb bit";
    // The low nine bits of xPSR hold the number of the exception that was active when the frame
    // was pushed; zero means that thread code was interrupted.
    EXPECT_EQ(frame[7] & 0x1FFu, 0u) << c.name << ": stacked IPSR is thread mode";
    // The return relies on this bit to know whether to drop the extra word. If it were wrong, SP
    // would come back four bytes off.
    EXPECT_EQ((frame[7] >> 9) & 1u, padded ? 1u : 0u) << c.name << ": xPSR bit 9 records padding";
    // Index of the first word logged after the return: 1 data word + 1 SP + 2 handler words + 8
    // frame words = 12. From here on the position depends on has_registers, so it is counted
    // rather than fixed.
    std::size_t i = 12;
    if (c.has_registers) {
        EXPECT_EQ(v[i++], 0x10u) << c.name << ": r0 after return";
        EXPECT_EQ(v[i++], 0x11u) << c.name << ": r1 after return";
        EXPECT_EQ(v[i++], 0x12u) << c.name << ": r2 after return";
        EXPECT_EQ(v[i++], 0x13u) << c.name << ": r3 after return";
        EXPECT_EQ(v[i++], 0x1Cu) << c.name << ": r12 after return";
    }
    EXPECT_EQ(v[i++], sp_before) << c.name << ": SP restored, padding removed";
    EXPECT_EQ(v[i], kDone) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Alignments, FrameTest,
                         ::testing::Values(FrameCase{"stacking", kStacking, true},
                                           FrameCase{"other alignment", kAlignedFrame, false}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, and the display name "other alignment" contains a space, so
                             // the names are chosen here instead of taken from the case.
                             return std::string(
                                 info.param.scenario == kStacking ? "Stacking" : "OtherAlignment");
                         });

// Guards FrameTest's coverage. If a change to the image made both scenarios start at the same
// alignment, each frame check would still pass while one of the two frame forms went untested.
TEST_F(CoreTest, BothFrameAlignmentsAreExercised) {
    run(kStacking);
    // The value is copied out before the second run replaces the machine.
    const std::uint32_t a = values().at(1);
    run(kAlignedFrame);
    const std::uint32_t b = values().at(1);
    EXPECT_NE(a & 4u, b & 4u);
}

// Read the log as a nesting: IRQ1 starts (0x100), IRQ2 preempts it (0x200) and sees EXC_RETURN
// 0xFFFFFFF1, a return to handler mode. IRQ3 has IRQ2's priority, so it starts only after 0x201.
// Then IRQ1 finishes (0x101) and thread code goes on (0x1).
TEST_F(CoreTest, HigherPriorityPreemptsAndEqualPriorityWaitsForTheReturn) {
    const CoreStop stop = run(kPreempt);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    // Pends are issued with DSB; ISB, after which the exception must have been taken.
    const std::vector<std::uint32_t> expected = {kDataWord, 0x100, 0x200, 0xFFFFFFF1, 0x201,
                                                 0x300,     0x101, 0x1,   kDone};
    EXPECT_EQ(values(), expected);
    // IRQ1, IRQ2 and IRQ3 are exceptions 17, 18 and 19. Each appears once, so no handler was
    // entered a second time after being preempted.
    EXPECT_EQ(entered(), (std::vector<int>{17, 18, 19}));
}

// The position of 0x1 carries the test: thread code logs it ahead of the handler's 0x100 and
// 0x101, so the interrupt was held. 0x2 follows the handler, so thread code resumed.
TEST_F(CoreTest, PrimaskHoldsAnInterruptUntilCpsie) {
    const CoreStop stop = run(kPrimask);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const std::vector<std::uint32_t> expected = {kDataWord, 0x1, 0x100, 0x101, 0x2, kDone};
    EXPECT_EQ(values(), expected);
}

// The handler logs 0x5C once. If the stacked return address were that of the SVC itself and not of
// the next instruction, the handler would run again and 0x5C would repeat.
TEST_F(CoreTest, SvcEntersItsHandlerAndReturnsAfterTheInstruction) {
    const CoreStop stop = run(kSvc);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const std::vector<std::uint32_t> expected = {kDataWord, 0x5C, 0x1, kDone};
    EXPECT_EQ(values(), expected);
}

// The limit of 2100 ms leaves room for the last wait, which ends at 2000 ms. The scenario logs its
// tick count after each wait, so value and time stamp can be checked against each other.
TEST_F(CoreTest, WfiSleepsToTheTickAndIdlePollingIsSkipped) {
    const CoreStop stop = run(kSysTickWfi, 2100 * sim::kNsPerMs);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const auto& log = machine_->log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].value, 10u);
    EXPECT_GE(log[1].time, 10 * sim::kNsPerMs);
    // The upper bound catches a wake-up that comes late: 50 us at 8 MHz is 400 cycles, room for
    // the handler and the logging but far less than one 8000-cycle tick.
    EXPECT_LT(log[1].time, 10 * sim::kNsPerMs + 50 * sim::kNsPerUs);
    EXPECT_EQ(log[2].value, 2000u);
    EXPECT_GE(log[2].time, 2000 * sim::kNsPerMs);
    EXPECT_LT(log[2].time, 2000 * sim::kNsPerMs + 50 * sim::kNsPerUs);
    EXPECT_EQ(log[3].value, kDone);
    // 2 s of polling at 8 MHz is 16 M cycles of virtual time; the loop itself is only
    // emulated a few times per tick.
    EXPECT_GE(core_->cycles(), 15'000'000u);
    // Proves that skipping took place. The bound allows on average 1000 instructions for each of
    // the 2000 ticks, while emulating the whole wait would need one for nearly each of the 8000
    // cycles in a tick.
    EXPECT_LT(core_->instructions_executed(), 2'000'000u);
}

// Idle skipping may save host time but must not be visible to the firmware, so both runs have to
// agree on each value and on its exact time stamp. The run stops at 300 ms because the slow pass
// emulates the polling in full, some 2.4 M cycles.
TEST_F(CoreTest, WithoutIdleSkippingTheSameRunGivesTheSameLog) {
    make(kSysTickWfi);
    core_->set_idle_skipping(false);
    core_->reset();
    const CoreStop stop = core_->run_until(300 * sim::kNsPerMs);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    // A copy, not a reference: the run() below destroys the machine that owns this log. The second
    // log can be a reference because no run follows it.
    const auto slow = machine_->log();
    run(kSysTickWfi, 300 * sim::kNsPerMs);
    const auto& fast = machine_->log();
    ASSERT_EQ(slow.size(), fast.size());
    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_EQ(slow[i].value, fast[i].value) << "entry " << i;
        EXPECT_EQ(slow[i].time, fast[i].time) << "entry " << i;
    }
}

// Interrupts taken between blocks that Unicorn chained (a call inside a busy loop) must
// resume exactly where the core stopped.
TEST_F(CoreTest, FrequentInterruptsDoNotDisturbAComputation) {
    // 200 ms gives the loop time to finish under constant interruption. A wrong resume address or
    // a register lost in an entry or return would change the final accumulator.
    const CoreStop stop = run(kChainedBusy, 200 * sim::kNsPerMs);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    // The same recurrence computed on the host. Unsigned 32-bit arithmetic wraps identically on
    // both sides; the first step, for example, gives (1 ^ 0) * 2654435761 + 0 = 2654435761. Each
    // step feeds the next, so one repeated or lost iteration shows in the result.
    std::uint32_t acc = 1;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        acc = (acc ^ i) * 2654435761u + (acc >> 7);
    }
    const auto v = values();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1], acc);
    // Without this floor the test could pass with hardly any interrupt landing inside the loop.
    EXPECT_GT(v[2], 100u) << "ticks taken during the loop";
}

// The wait polls a peripheral that is ready only at about 5 ms, and the interrupt is due at 2 ms.
// Both time stamps matter: the handler must not be delayed until the wait ends, and the wait must
// not end early because of the handler.
TEST_F(CoreTest, InterruptPreemptsABusyWaitOnAPeripheral) {
    const CoreStop stop = run(kBusyWait);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const auto& log = machine_->log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].value, 0x100u);
    EXPECT_GE(log[1].time, 2 * sim::kNsPerMs);
    // 20 us is 160 cycles at 8 MHz: enough for entry and the log write, far too short for the
    // handler to have waited for the peripheral.
    EXPECT_LT(log[1].time, 2 * sim::kNsPerMs + 20 * sim::kNsPerUs);
    EXPECT_EQ(log[3].value, 0x2u);
    EXPECT_GE(log[3].time, 5 * sim::kNsPerMs);
}

// One row per fault. The three strings are matched loosely: reason_part and fault_part anywhere in
// the text, stacked_pc at its start. The register values must match exactly.
struct FaultCase {
    const char* name;
    Scenario scenario;
    CoreStop::Kind end;
    const char* reason_part;
    const char* fault_part;
    const char* stacked_pc;  // where the frame says the fault happened
    std::uint32_t cfsr;      // as the HardFault handler reads them
    std::uint32_t hfsr;
    // Stays zero for faults that record no bus address; only the unmapped read sets it.
    std::uint32_t bfar = 0;
};

class FaultTest : public CoreTest, public ::testing::WithParamInterface<FaultCase> {};

// Checks one fault from both sides: what the core reports to the host (stop kind, reason, fault
// list) and what the firmware's own HardFault handler reads from its stack frame and the fault
// registers.
TEST_P(FaultTest, FaultEntersHardFaultAndTheRunSaysWhy) {
    const FaultCase& c = GetParam();
    const CoreStop stop = run(c.scenario);
    EXPECT_EQ(stop.kind, c.end) << c.name << ": " << stop.reason;
    EXPECT_NE(stop.reason.find(c.reason_part), std::string::npos)
        << c.name << ": reason \"" << stop.reason << "\"";
    ASSERT_FALSE(core_->faults().empty()) << c.name;
    // The first recorded fault is the cause. In the lockup case more can follow it.
    EXPECT_NE(core_->faults().front().find(c.fault_part), std::string::npos)
        << c.name << ": fault \"" << core_->faults().front() << "\"";
    const auto all = values();
    const auto mark = std::find(all.begin(), all.end(), kHardFaultMark);
    ASSERT_NE(mark, all.end()) << c.name << ": HardFault_Handler ran";
    // From the data word on: what the scenario logged before the fault is skipped.
    std::vector<std::uint32_t> v = {all.front()};
    // Brings each scenario to one layout: v[0] data word, v[1] handler mark, v[2] stacked PC, v[3]
    // CFSR, v[4] HFSR, v[5] BFAR. The indexes below hold only because of this step.
    v.insert(v.end(), mark, all.end());
    ASSERT_GE(v.size(), 3u) << c.name;
    EXPECT_EQ(core_->describe(v[2]).rfind(c.stacked_pc, 0), 0u)
        << c.name << ": stacked PC " << core_->describe(v[2]);
    // 3 is HardFault. It is the last entry in the lockup case too, since a fault inside that
    // handler stops the core instead of entering another exception.
    EXPECT_EQ(entered().back(), 3) << c.name;
    ASSERT_GE(v.size(), 6u) << c.name;
    EXPECT_EQ(v[3], c.cfsr) << c.name << ": CFSR";
    EXPECT_EQ(v[4], c.hfsr) << c.name << ": HFSR";
    EXPECT_EQ(v[5], c.bfar) << c.name << ": BFAR";
}

// Lockup is the one row that ends in Crashed; in the others the handler finishes its report and
// halts. ExcReturnInThread branches to an EXC_RETURN value from thread mode, where it is an
// ordinary address: bit 0 only selects Thumb state, so 0xFFFFFFF9 is fetched from and stacked as
// 0xFFFFFFF8.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"Undefined", kUndefined, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "undefined instruction", "main",
                                kUndefInstr, kForced},
                      FaultCase{"Unmapped", kUnmapped, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "read of unmapped 0x30000000",
                                "main", Nvic::CFSR_PRECISERR.mask() | Nvic::CFSR_BFARVALID.mask(),
                                kForced, 0x3000'0000},
                      FaultCase{"ExcReturnInThread", kThreadExcReturn, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "execute-never address 0xFFFFFFF9",
                                "0xFFFFFFF8",  // (architecture manual: the fetch that faulted)
                                Nvic::CFSR_IACCVIOL.mask(), kForced},
                      FaultCase{"Lockup", kLockup, CoreStop::Kind::Crashed, "lockup",
                                "undefined instruction", "main", kUndefInstr, kForced},
                      // UsageFault is disabled in these, so each escalates to HardFault (FORCED).
                      FaultCase{"UnalignedLdm", kUnalignedLdm, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "unaligned LDM/STM",
                                "unaligned_scenario", kUnaligned, kForced},
                      FaultCase{"UnalignedStm", kUnalignedStm, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "unaligned LDM/STM",
                                "unaligned_scenario", kUnaligned, kForced},
                      FaultCase{"UnalignedLdrd", kUnalignedLdrd, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "unaligned LDRD/STRD",
                                "unaligned_scenario", kUnaligned, kForced},
                      FaultCase{"UnalignedStrd", kUnalignedStrd, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "unaligned LDRD/STRD",
                                "unaligned_scenario", kUnaligned, kForced},
                      FaultCase{"UnalignedLdrWithTrap", kUnalignedLdrTrapped,
                                CoreStop::Kind::Halted, "halted in HardFault_Handler",
                                "unaligned 4-byte read", "unaligned_scenario", kUnaligned, kForced},
                      FaultCase{"DivideByZeroWithTrap", kDivByZeroTrapped, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "division by zero", "divide",
                                kDivByZeroBit, kForced}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the traps a Cortex-M3 loads unaligned words and divides by zero to 0.
TEST_F(CoreTest, TheAlignmentTrapReachesCodeThatRanBeforeIt) {
    // The same load runs twice with the trap switched on in between. Unicorn keeps translated code
    // for reuse, so the new setting must also take effect in code that has already been executed.
    run(kUnalignedLdrTrapped);
    ASSERT_GE(values().size(), 3u);
    // Little endian: the bytes 22 33 44 55 at ascending addresses.
    EXPECT_EQ(values()[1], 0x5544'3322u) << "the first pass, before the trap, loads";
    EXPECT_EQ(values()[2], kHardFaultMark) << "the second pass faults";
}

// Counterpart to the trapped rows of FaultTest: the same operations must run to kDone here, so a
// check that ignored the trap bits in CCR would fail.
TEST_F(CoreTest, WithoutTheTrapsUnalignedLoadsAndDivisionByZeroRunOn) {
    EXPECT_EQ(run(kUnalignedLdr).kind, CoreStop::Kind::TimeReached);
    EXPECT_EQ(values(), (std::vector<std::uint32_t>{kDataWord, 0x5544'3322, kDone}));
    EXPECT_EQ(run(kDivByZero).kind, CoreStop::Kind::TimeReached);
    EXPECT_EQ(values(), (std::vector<std::uint32_t>{kDataWord, 0, 0, kDone}));
    EXPECT_TRUE(core_->faults().empty());
}

// With UsageFault enabled its own handler runs, reads CFSR (HFSR stays clear) and resumes
// after the faulting instruction; both faults are reported in order.
TEST_F(CoreTest, AnEnabledUsageFaultRunsItsHandlerWithTheCause) {
    const CoreStop stop = run(kUsageFaultEnabled);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const auto v = values();
    // Twelve words: the data word, four from the handler (mark, stacked PC, CFSR, HFSR), one from
    // the scenario, four from the second handler run, one more from the scenario, kDone. The
    // second report therefore starts at v[6].
    ASSERT_EQ(v.size(), 1u + 4 + 1 + 4 + 1 + 1) << testing::PrintToString(v);
    EXPECT_EQ(v[1], 0x06FAu);
    EXPECT_EQ(core_->describe(v[2]).rfind("divide", 0), 0u) << core_->describe(v[2]);
    EXPECT_EQ(v[3], kDivByZeroBit);
    EXPECT_EQ(v[4], 0u) << "no escalation";
    EXPECT_EQ(v[6], 0x06FAu);
    // CFSR bits are sticky and are cleared by writing ones. Had the first handler's write not
    // worked, this would read kDivByZeroBit | kUnaligned.
    EXPECT_EQ(v[8], kUnaligned) << "the first cause was cleared by its handler";
    EXPECT_EQ(v[11], kDone);
    // Twice exception 6 and no 3: both faults went to the UsageFault handler and neither
    // escalated.
    EXPECT_EQ(entered(), (std::vector<int>{6, 6}));
    ASSERT_EQ(core_->faults().size(), 2u);
    EXPECT_NE(core_->faults()[0].find("usage fault: division by zero"), std::string::npos);
}

TEST_F(CoreTest, SystemResetRequestHaltsLikeTheHostBuild) {
    const CoreStop stop = run(kSystemReset);
    EXPECT_EQ(stop.kind, CoreStop::Kind::Halted);
    EXPECT_EQ(stop.reason, "halted: system reset requested (AIRCR SYSRESETREQ)");
    // The run may last 50 ms, so stopping within the first one shows that the request ended it and
    // not the time limit.
    EXPECT_LT(stop.time, 1 * sim::kNsPerMs);
}

// Exception overhead in core cycles (Cortex-M3: entry 12, return 10, tail-chain 6): with
// idle skipping off every other cycle is one emulated instruction.
struct OverheadCase {
    const char* name;
    Scenario scenario;
    // Cycles spent on exception entry, return and tail-chaining over the whole scenario, without
    // the instructions themselves.
    std::uint64_t cycles;
};

class ExceptionCycles : public CoreTest, public ::testing::WithParamInterface<OverheadCase> {};

// An emulated instruction counts as one cycle, so cycles minus instructions leaves the exception
// overhead alone.
TEST_P(ExceptionCycles, EntryReturnAndTailChainCostWhatTheCoreSpends) {
    const OverheadCase& c = GetParam();
    make(c.scenario);
    // Needed for the subtraction: skipped idle time adds cycles without instructions and would be
    // counted as overhead.
    core_->set_idle_skipping(false);
    core_->reset();
    const CoreStop stop = core_->run_until(10 * sim::kNsPerMs);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    EXPECT_EQ(core_->cycles() - core_->instructions_executed(), c.cycles) << c.name;
}

// The sums are 22, 28 and 50 cycles. A tail-chain replaces one return and one entry, so two
// handlers back to back cost 12 + 6 + 10 = 28 instead of 2 * 22 = 44.
INSTANTIATE_TEST_SUITE_P(
    Overheads, ExceptionCycles,
    ::testing::Values(OverheadCase{"SvcEntryAndReturn", kSvc, 12 + 10},
                      // IRQ2 returns straight into IRQ3, pended meanwhile at equal priority.
                      OverheadCase{"TailChain", kTailChain, 12 + 6 + 10},
                      // IRQ1, preempted by IRQ2, which tail-chains into IRQ3, back to IRQ1.
                      OverheadCase{"PreemptAndTailChain", kPreempt, 12 + 12 + 6 + 10 + 10}),
    [](const auto& info) { return std::string(info.param.name); });

// With interrupts masked the wait cannot end, so the core reports a halt at once. The 10 s limit
// makes the difference plain: a core that merely slept would stop with TimeReached at 10 s, not
// Halted within 2 ms.
TEST_F(CoreTest, WaitingWithInterruptsMaskedHaltsTheBoard) {
    const CoreStop stop = run(kErrorHandler, 10 * sim::kNsPerS);
    EXPECT_EQ(stop.kind, CoreStop::Kind::Halted) << stop.reason;
    EXPECT_NE(stop.reason.find("halted in main: waiting for interrupts with interrupts masked"),
              std::string::npos)
        << stop.reason;
    EXPECT_LT(stop.time, 2 * sim::kNsPerMs);
}

TEST_F(CoreTest, StackHighWaterMarkCoversTheDeepestCall) {
    const CoreStop stop = run(kDeepStack);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const StackReport s = core_->stack();
    // 9 * 64 = 576 bytes is the least the deep call chain must reach. The upper bound catches a
    // mark that counts untouched stack as used.
    EXPECT_GE(s.high_water_bytes, 9u * 64u);
    EXPECT_LT(s.high_water_bytes, 4096u);
    EXPECT_FALSE(s.reached_bottom);

    // A new core on a shallower scenario must report less, so the mark follows the real use and
    // does not carry over from the run before. s is held by value and survives the rebuild.
    run(kPreempt);
    EXPECT_LT(core_->stack().high_water_bytes, s.high_water_bytes);
}

// The masks and priority grouping, as the architecture decides what runs (ExecutionPriority:
// the highest active group priority, BASEPRI's group priority, 0 under PRIMASK, -1 under
// FAULTMASK; strictly higher group priority preempts).
struct MaskCase {
    const char* name;
    Scenario scenario;
    std::vector<std::uint32_t> log;  // after the data word
    // Only the FAULTMASK case ends differently; its log also lacks kDone, because the core locks
    // up before the scenario can write it.
    CoreStop::Kind end = CoreStop::Kind::TimeReached;
};

class MaskTest : public CoreTest, public ::testing::WithParamInterface<MaskCase> {};

// The whole log is compared, not just its end: the order of the words shows which handler ran at
// which point, and an extra or missing entry fails the case.
TEST_P(MaskTest, TheMasksDecideWhatRuns) {
    const MaskCase& c = GetParam();
    const CoreStop stop = run(c.scenario);
    EXPECT_EQ(stop.kind, c.end) << c.name << ": " << stop.reason;
    std::vector<std::uint32_t> expected = {kDataWord};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(values(), expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Architecture, MaskTest,
    ::testing::Values(
        // SysTick at 0x80: BASEPRI 0x40 and 0x80 hold it off through 5 ms of ticks; 0x90
        // lets the pending one in before the next instruction; the pending bit held one.
        MaskCase{"BasepriHoldsOffALowerPriority", kBasepri, {0, 0, 0, 1, 1, 1, kDone}},
        // Only writes that raise the mask take; the unimplemented bits read as zero.
        MaskCase{"BasepriMaxOnlyRaisesTheMask", kBasepriMax, {0x80, 0x80, 0x40, 0x40, 0x30, kDone}},
        // PRIGROUP 7 leaves no group bits: IRQ2 (0x40) waits for IRQ1 (0x80) to return and
        // tail-chains from it (EXC_RETURN to thread), IRQ3 after it.
        MaskCase{"PrigroupSevenMakesEveryPriorityOneGroup",
                 kPrigroup,
                 {0x100, 0x101, 0x200, 0xFFFF'FFF9, 0x201, 0x300, 0x1, kDone}},
        // FAULTMASK holds off the tick (priority 0), CPSIE f lets it in at once, an
        // exception return clears a FAULTMASK the handler set, and a fault under FAULTMASK
        // locks the core up instead of entering the enabled UsageFault's handler.
        MaskCase{"FaultmaskBoostsToMinusOneAndAFaultLocksUp",
                 kFaultmask,
                 {0, 1, 1, 0x5C, 0},
                 CoreStop::Kind::Crashed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, AFaultUnderFaultmaskIsALockupThatSaysSo) {
    const CoreStop stop = run(kFaultmask);
    ASSERT_EQ(stop.kind, CoreStop::Kind::Crashed) << stop.reason;
    // Only the beginning is fixed; the text after "main" depends on the address. The FAULTMASK
    // remark is therefore searched for separately.
    EXPECT_EQ(stop.reason.rfind("lockup: usage fault: undefined instruction in main", 0), 0u)
        << stop.reason;
    EXPECT_NE(stop.reason.find("with FAULTMASK set"), std::string::npos) << stop.reason;
    // The UsageFault is named as the cause, yet its handler must not have been entered, although
    // the scenario enabled it.
    EXPECT_EQ(std::count(entered().begin(), entered().end(), sim::exc::kUsageFault), 0);
}

// Every UsageFault is precise, in flash and in SRAM: the faulting instruction has no
// effect (r1 and the scratch words keep their values), the stacked PC is its address,
// CFSR names the cause and nothing escalates (UsageFault is enabled).
struct UsageCase {
    const char* name;
    // Also the key to the symbols: usage_<kind> marks the start of the routine and
    // usage_insn_<kind> the instruction expected to fault.
    const char* kind;  // usage_<kind> in images/stacking.S
    std::uint32_t cfsr;
    // The value r1 holds before the fault. Reading it back unchanged shows that the faulting
    // instruction wrote no result.
    std::uint32_t result = 0x1111'1111;  // what the case returns (r1)
};

// The position in this table is part of the scenario number sent to the image, so the order must
// match the image's own list. Insert or move an entry on both sides together.
const std::vector<UsageCase> kUsageCaseTable = {
    {"UnalignedLdm", "ldm", kUnaligned},
    {"UnalignedStm", "stm", kUnaligned},
    {"UnalignedLdrd", "ldrd", kUnaligned},
    {"UnalignedStrd", "strd", kUnaligned},
    {"UnalignedLdrex", "ldrex", kUnaligned},
    {"UnalignedStrex", "strex", kUnaligned},
    {"UnalignedLdrexh", "ldrexh", kUnaligned},
    {"DivideByZeroWithTrap", "udiv", kDivByZeroBit},
    {"UnalignedLdrWithTrap", "ldr", kUnaligned},
    {"UnalignedStrWithTrap", "str", kUnaligned},
    // The post-indexed store leaves its base register where it was: r1 = r3 - scratch.
    {"UnalignedStrhWithTrapKeepsItsBase", "strh", kUnaligned, 1},
    {"TrapSetJustBeforeAfterAnIsb", "ldr_after_isb", kUnaligned},
    {"UndefinedInstruction", "udf", kUndefInstr},
    {"BranchToAnEvenAddress", "bx_even", Nvic::CFSR_INVSTATE.mask()},
};

// The parameter is a table index plus a flag: false runs the routine from flash, true from its
// copy in SRAM.
class UsageFaultTest : public CoreTest,
                       public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(UsageFaultTest, TheFaultingInstructionHasNoEffectAndIsStacked) {
    const auto [index, in_sram] = GetParam();
    const UsageCase& c = kUsageCaseTable[index];
    const std::string name = std::string(c.name) + (in_sram ? " in SRAM" : " in flash");
    // Two scenario numbers per table entry, flash first. "udiv" has index 7, so it runs as
    // kUsageCases + 14 in flash and kUsageCases + 15 in SRAM.
    const CoreStop stop =
        run(kUsageCases + 2 * static_cast<std::uint32_t>(index) + (in_sram ? 1u : 0u));
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << name << ": " << stop.reason;
    const auto start = image_.symbol(std::string("usage_") + c.kind);
    const auto insn = image_.symbol(std::string("usage_insn_") + c.kind);
    const auto ram = image_.symbol("code_ram");
    ASSERT_TRUE(start && insn && ram) << name;
    // The SRAM copy keeps the instruction's distance from the start of the routine. With start
    // 0x08000400, instruction 0x08000406 and code_ram at 0x20000100 the result is 0x20000106. A
    // Thumb bit in the start address is masked off, as it would make the distance one too small.
    const std::uint32_t where = in_sram ? *ram + (*insn - (*start & ~1u)) : *insn;
    // In order: data word, handler mark, stacked PC, CFSR, HFSR (zero, nothing escalated), r1, the
    // three scratch words with their initial contents, kDone. A store that took partial effect
    // would show in the scratch words.
    const std::vector<std::uint32_t> expected = {
        kDataWord, 0x06FA, where, c.cfsr, 0, c.result, 0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, kDone};
    EXPECT_EQ(values(), expected) << name << " (stacked PC expected 0x" << std::hex << where << ")";
    EXPECT_EQ(entered(), (std::vector<int>{sim::exc::kUsageFault})) << name;
}

// Each of the 14 table entries runs in both memories, 28 tests in all. The range is taken from the
// table's size, so a new entry is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(
    Precise, UsageFaultTest,
    ::testing::Combine(::testing::Range<std::size_t>(0, kUsageCaseTable.size()), ::testing::Bool()),
    [](const auto& info) {
        return std::string(kUsageCaseTable[std::get<0>(info.param)].name) +
               (std::get<1>(info.param) ? "InSram" : "InFlash");
    });

// (architecture manual: SP_main takes vector 0 with bits 1:0 forced to zero)
TEST_F(CoreTest, AMisalignedInitialStackPointerIsAligned) {
    // The image is patched in memory only; the file on disk stays as it was built.
    std::ifstream in(LORAPROBE_EMU_TEST_IMAGE, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    Elf32_Ehdr eh;
    // Copied out with memcpy because a byte buffer promises neither the alignment nor the type of
    // an ELF header.
    std::memcpy(&eh, file.data(), sizeof eh);
    bool patched = false;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        // The vector table sits at the start of flash, so the segment whose load address is
        // kFlashBase holds it, and its first word is the initial SP. p_paddr is compared because
        // it says where the bytes are stored.
        if (ph.p_type == PT_LOAD && ph.p_paddr == kFlashBase && ph.p_filesz >= 4) {
            // The two low bits are set, so the aligned result, 0x2000FF00, differs from the value
            // in the table.
            const std::uint32_t sp = 0x2000'FF03;
            std::memcpy(file.data() + ph.p_offset, &sp, 4);
            patched = true;
        }
    }
    ASSERT_TRUE(patched) << "no segment holds the vector table";
    // Must come before make(), which hands image_ to the new core.
    image_ = ElfImage::parse(file, "patched");
    make(kPreempt);
    core_->reset();
    // Read straight after reset, before an instruction can move SP.
    EXPECT_EQ(core_->reg(UC_ARM_REG_SP), 0x2000'FF00u);
    EXPECT_EQ(core_->stack().top, 0x2000'FF00u);
    const CoreStop stop = core_->run_until(10 * sim::kNsPerMs);
    EXPECT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
}

struct DecodeCase {
    const char* name;
    // The halfwords in memory order. For a 16-bit instruction hw2 is 0 and plays no part.
    std::uint16_t hw1, hw2;
    CheckedInsn::Kind kind;
    // The register whose value decides the outcome: the base address for memory accesses, the
    // divisor for a division, the source for MSR. Not compared when kind is None.
    unsigned reg;
};

class UsageDecode : public ::testing::TestWithParam<DecodeCase> {};

// Tests the decoder alone, without a core or the test image, so it runs even when the image was
// not built.
TEST_P(UsageDecode, FindsTheInstructionsThatCanRaiseAUsageFault) {
    const DecodeCase& c = GetParam();
    const CheckedInsn insn = decode_checked(c.hw1, c.hw2);
    EXPECT_EQ(insn.kind, c.kind) << c.name;
    if (c.kind != CheckedInsn::Kind::None) {
        EXPECT_EQ(insn.reg, c.reg) << c.name;
    }
}

using K = CheckedInsn::Kind;
// The None rows are near misses. SP is word aligned, so PUSH, POP and LDRD from SP cannot be
// misaligned, and LDREXB reads a single byte. TBB and TBH share their first-halfword pattern with
// LDREXH and differ in the second. In 0xC806 bits 10:8 give the base r0 and the low byte 0x06
// lists r1 and r2.
INSTANTIATE_TEST_SUITE_P(
    Encodings, UsageDecode,
    ::testing::Values(DecodeCase{"ldmia r0!, {r1, r2}", 0xC806, 0, K::Multiple, 0},
                      DecodeCase{"stmia r3!, {r1}", 0xC302, 0, K::Multiple, 3},
                      DecodeCase{"ldmia.w r4, {r1, r2}", 0xE894, 0x0006, K::Multiple, 4},
                      DecodeCase{"stmdb r5!, {r1, r2}", 0xE925, 0x0006, K::Multiple, 5},
                      DecodeCase{"push.w {r4-r11, lr}", 0xE92D, 0x4FF0, K::None, 0},
                      DecodeCase{"pop {r4, pc}", 0xBD10, 0, K::None, 0},
                      DecodeCase{"ldrd r2, r3, [r1, #8]", 0xE9D1, 0x2302, K::Dual, 1},
                      DecodeCase{"strd r2, r3, [r0], #8", 0xE8E0, 0x2302, K::Dual, 0},
                      DecodeCase{"ldrd r0, r1, [sp, #4]", 0xE9DD, 0x0101, K::None, 0},
                      DecodeCase{"ldrex r0, [r1]", 0xE851, 0x0F00, K::Exclusive, 1},
                      DecodeCase{"strex r0, r2, [r3]", 0xE843, 0x2000, K::Exclusive, 3},
                      DecodeCase{"ldrexh r0, [r4]", 0xE8D4, 0x0F5F, K::Exclusive, 4},
                      DecodeCase{"ldrexb r0, [r4]", 0xE8D4, 0x0F4F, K::None, 0},
                      DecodeCase{"tbh [pc, r0, lsl #1]", 0xE8DF, 0xF010, K::None, 0},
                      DecodeCase{"msr basepri, r3", 0xF383, 0x8811, K::MaskWrite, 3},
                      DecodeCase{"msr basepri_max, r0", 0xF380, 0x8812, K::MaskWrite, 0},
                      DecodeCase{"msr faultmask, r1", 0xF381, 0x8813, K::MaskWrite, 1},
                      DecodeCase{"msr control, r0", 0xF380, 0x8814, K::None, 0},
                      DecodeCase{"msr apsr_nzcvq, r0", 0xF380, 0x8800, K::None, 0},
                      DecodeCase{"cpsid i", 0xB672, 0, K::MaskWrite, 0},
                      DecodeCase{"cpsie f", 0xB661, 0, K::MaskWrite, 0},
                      DecodeCase{"wfi", 0xBF30, 0, K::Wfi, 0},
                      DecodeCase{"wfi.w", 0xF3AF, 0x8003, K::Wfi, 0},
                      DecodeCase{"tbb [pc, r0]", 0xE8DF, 0xF000, K::None, 0},
                      DecodeCase{"sdiv r0, r1, r2", 0xFB91, 0xF0F2, K::Divide, 2},
                      DecodeCase{"udiv r3, r4, r5", 0xFBB4, 0xF3F5, K::Divide, 5},
                      DecodeCase{"smull r0, r1, r2, r3", 0xFB82, 0x0103, K::None, 0},
                      DecodeCase{"ldr r0, [r1]", 0x6808, 0, K::None, 0}),
    [](const auto& info) {
        // The display names are assembly text, which GoogleTest does not accept as test names.
        // "ldrd r2, r3, [r1, #8]" becomes "ldrd_r2__r3___r1___8_". Two rows whose names differ
        // only in punctuation would collide here.
        std::string n = info.param.name;
        std::string out;
        for (char ch : n) {
            // The cast is required: isalnum is undefined for negative values, and plain char may
            // be signed.
            out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return out;
    });

TEST(ElfImageTest, RejectsWhatIsNotAnArmExecutable) {
    // 64 bytes are more than the 52 of an ELF header, so this input must be refused for its
    // contents; the empty one below covers the length.
    const std::vector<std::uint8_t> garbage(64, 0x42);
    EXPECT_THROW(ElfImage::parse(garbage, "garbage"), std::runtime_error);
    EXPECT_THROW(ElfImage::parse({}, "empty"), std::runtime_error);
    EXPECT_THROW(ElfImage::load("/nonexistent/image.elf"), std::runtime_error);
}

// A minimal image: the ELF header, two program headers (code in flash, data in SRAM loaded
// from flash) and their bytes; each case damages one header field.
struct TinyElf {
    Elf32_Ehdr eh{};
    std::array<Elf32_Phdr, 2> ph{};
    std::array<std::uint8_t, 16> bytes{};

    // Builds a valid image, so each damaged copy differs from an accepted one only in the fields
    // its case touches.
    TinyElf() {
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_EXEC;
        eh.e_machine = EM_ARM;
        eh.e_version = EV_CURRENT;
        eh.e_entry = kFlashBase | 1u;
        eh.e_phoff = sizeof(Elf32_Ehdr);
        eh.e_ehsize = sizeof(Elf32_Ehdr);
        eh.e_phentsize = sizeof(Elf32_Phdr);
        eh.e_phnum = 2;
        // Offset of the segment bytes: 52 for the ELF header + 2 * 32 for the program headers =
        // 116. The second segment's bytes start at 124 and the file ends at 132.
        const std::uint32_t data = sizeof(Elf32_Ehdr) + sizeof ph;
        ph[0] = {PT_LOAD, data, kFlashBase, kFlashBase, 8, 8, PF_R | PF_X, 4};
        // Runs at kSramBase but is stored in flash directly behind segment 0: the ranges touch at
        // kFlashBase + 8 without overlapping. It has 8 bytes in the file and 64 in memory, as a
        // segment with zero-initialised data would.
        ph[1] = {PT_LOAD, data + 8, kSramBase, kFlashBase + 8, 8, 64, PF_R | PF_W, 4};
    }
    // Called after the damage is done. The layout is fixed by the C++ types and not by the header
    // fields, so a wrong count or offset in the header leaves the file itself intact.
    std::vector<std::uint8_t> file() const {
        std::vector<std::uint8_t> f(sizeof eh + sizeof ph + sizeof bytes);
        std::memcpy(f.data(), &eh, sizeof eh);
        std::memcpy(f.data() + sizeof eh, ph.data(), sizeof ph);
        std::memcpy(f.data() + sizeof eh + sizeof ph, bytes.data(), sizeof bytes);
        return f;
    }
};

TEST(ElfImageTest, HeadersAreCheckedBeforeAnythingIsLoaded) {
    // The undamaged image must load first; otherwise the rejections below could have a common
    // cause and prove nothing.
    const ElfImage good = ElfImage::parse(TinyElf().file(), "tiny");
    ASSERT_EQ(good.segments().size(), 2u);

    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to a plain function pointer.
        void (*damage)(TinyElf&);
        const char* message;
    };
    const Case cases[] = {
        {"ELF header size", [](TinyElf& e) { e.eh.e_ehsize = 40; }, "ELF header size 40"},
        {"program header entry size 0", [](TinyElf& e) { e.eh.e_phentsize = 0; },
         "program header entry size 0"},
        {"program header count 0xffff", [](TinyElf& e) { e.eh.e_phnum = PN_XNUM; },
         "program header count 65535"},
        {"no program headers", [](TinyElf& e) { e.eh.e_phnum = 0; }, "program header count 0"},
        {"program headers past the end", [](TinyElf& e) { e.eh.e_phnum = 40; },
         "the program header table lies outside the file"},
        {"section header entry size",
         [](TinyElf& e) {
             // The entry size is wrong only once a section is counted: the undamaged image has no
             // sections and an entry size of 0, and it is accepted.
             e.eh.e_shnum = 1;
             e.eh.e_shentsize = 1;
         },
         "section header entry size 1"},
        {"section headers past the end",
         [](TinyElf& e) {
             e.eh.e_shnum = 3;
             // A correct entry size gets the case past the previous check, so that the offset is
             // what fails.
             e.eh.e_shentsize = sizeof(Elf32_Shdr);
             e.eh.e_shoff = 0x10000;
         },
         "the section header table lies outside the file"},
        {"more file bytes than memory", [](TinyElf& e) { e.ph[1].p_filesz = 65; },
         "loadable segment 1 holds more file bytes than memory"},
        {"segment bytes past the end", [](TinyElf& e) { e.ph[0].p_offset = 0xFFFF'FFF0; },
         "loadable segment 0 lies outside the file"},
        {"segment outside flash and SRAM",
         [](TinyElf& e) { e.ph[0].p_vaddr = e.ph[0].p_paddr = 0x6000'0000; },
         "loadable segment 0 lies outside flash and SRAM"},
        {"segment wrapping the address space",
         [](TinyElf& e) {
             // Chosen so that 32-bit arithmetic hides the error: the end, kSramBase + kSramSize -
             // 8 + 0xFFFFFFF0, wraps to 24 bytes below the end of SRAM and looks valid. The check
             // must not compare a wrapped sum.
             e.ph[1].p_vaddr = kSramBase + kSramSize - 8;
             e.ph[1].p_memsz = 0xFFFF'FFF0;
         },
         "loadable segment 1 lies outside flash and SRAM"},
        {"overlapping segments", [](TinyElf& e) { e.ph[1].p_paddr = kFlashBase + 4; },
         "loadable segment 1 (0x08000004..0x0800000C) overlaps loadable segment 0 "
         "(0x08000000..0x08000008)"},
        // The part maps flash at 0 too (BOOT0 low): the same bytes by another address.
        {"overlapping through the flash alias", [](TinyElf& e) { e.ph[1].p_paddr = 4; },
         "loadable segment 1 (0x00000004..0x0000000C, flash at 0x08000004) overlaps loadable "
         "segment 0 (0x08000000..0x08000008)"},
    };
    for (const Case& c : cases) {
        TinyElf e;
        c.damage(e);
        try {
            ElfImage::parse(e.file(), "tiny");
            // Not fatal, so the remaining cases still run. An exception of another type is not
            // caught and fails the test.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& err) {
            // The name given to parse() leads the message, and the match is anchored at the start,
            // so the case fails if some other check rejects the image first.
            EXPECT_EQ(std::string(err.what()).rfind(std::string("tiny: ") + c.message, 0), 0u)
                << c.name << ": " << err.what();
        }
    }
}

// A file larger than any image the part can hold is refused after reading that much, so
// /dev/zero ends at once instead of exhausting memory.
TEST(ElfImageTest, AFileLargerThanAnImageCanBeIsRefused) {
    try {
        // /dev/zero has no end and no useful size to ask for, so the limit has to apply to the
        // bytes actually read.
        ElfImage::load("/dev/zero");
        ADD_FAILURE() << "/dev/zero accepted";
    } catch (const std::runtime_error& e) {
        // The size in the text is derived from the constant: shifting right by 20 turns bytes into
        // MiB.
        EXPECT_EQ(std::string(e.what()), "\"/dev/zero\" is larger than " +
                                             std::to_string(ElfImage::kMaxFileBytes >> 20) +
                                             " MiB; refused")
            << e.what();
    }
}

TEST(ElfImageTest, FindsSymbolsAndFunctions) {
    // These tests have no fixture, so each repeats the check for the image itself.
    if (!std::filesystem::exists(LORAPROBE_EMU_TEST_IMAGE)) {
        GTEST_SKIP() << "test image was not built";
    }
    const ElfImage image = ElfImage::load(LORAPROBE_EMU_TEST_IMAGE);
    const auto reset = image.symbol("Reset_Handler");
    ASSERT_TRUE(reset.has_value());
    // Function symbols in an ARM ELF file carry the Thumb bit in bit 0; symbol() returns the
    // address without it.
    EXPECT_EQ(*reset & 1u, 0u);
    // Two bytes into the function: the lookup must work for any address inside it and not just for
    // its start.
    const ElfSymbol* f = image.function_at(*reset + 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "Reset_Handler");
    // An address in SRAM belongs to no function, and the answer is a null pointer rather than the
    // nearest symbol below it.
    EXPECT_EQ(image.function_at(0x2000'0000), nullptr);
}

TEST(ElfImageTest, AnAbsoluteSymbolTypedAsFunctionNamesNoCode) {
    if (!std::filesystem::exists(LORAPROBE_EMU_TEST_IMAGE)) {
        GTEST_SKIP() << "test image was not built";
    }
    const ElfImage image = ElfImage::load(LORAPROBE_EMU_TEST_IMAGE);
    // Makes sure the image really contains the symbol, since without it the check below would pass
    // for the wrong reason.
    ASSERT_TRUE(image.symbol("absolute_function").has_value());
    // A jump through a null pointer lands at 0: it must not be blamed on that symbol.
    EXPECT_EQ(image.function_at(0), nullptr);
}

}  // namespace
}  // namespace emu
