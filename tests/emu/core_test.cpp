// The emulated Cortex-M3 against a test image: reset, exception entry and return frame
// by frame, preemption and its tail, PRIMASK, WFI and SysTick, idle loops, faults.
#include "emu/core.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <filesystem>
#include <string>

#include "tests/emu/test_machine.h"

namespace emu {
namespace {

using test::TestMachine;

// Runs a test ARM image on the emulated core and compares what it logged with what the
// architecture prescribes. A scenario number goes to a TestMachine, a Core is built on that
// machine and the loaded image, and the core runs from reset to a limit in virtual time. The tests
// then read the machine's record (values, their times, exceptions entered) and the core's own
// account (stop reason, faults, stack use, cycles). CoreTest::run replaces both objects on each
// call, so results needed later must be copied before the next run.
enum Scenario : std::uint32_t {
    kStacking = 1,
    kPreempt = 2,
    kPrimask = 3,
    kSysTickWfi = 4,
    kBusyWait = 5,
    kUndefined = 6,
    kUnmapped = 7,
    kErrorHandler = 8,
    kThreadExcReturn = 9,
    kLockup = 10,
    kDeepStack = 11,
    kAlignedFrame = 12,
    kSvc = 13,
    kChainedBusy = 14,
};

constexpr std::uint32_t kDataWord = 0x600DDA7A;  // initialised static: proves the .data copy
// Logged last by the scenarios that run to completion, so finding it at the end shows that none of
// them stopped halfway.
constexpr std::uint32_t kDone = 0xE0D;
constexpr std::uint32_t kHardFaultMark = 0xFA17;

class CoreTest : public ::testing::Test {
  protected:
    // A skip in SetUp also keeps the test body from running, so a host without the ARM compiler
    // reports skips. The load has to come after this check, because it throws for a missing file.
    void SetUp() override {
        if (!std::filesystem::exists(LORAPROBE_EMU_TEST_IMAGE)) {
            GTEST_SKIP() << "test image " << LORAPROBE_EMU_TEST_IMAGE
                         << " was not built (arm-none-eabi-gcc missing?)";
        }
        image_ = ElfImage::load(LORAPROBE_EMU_TEST_IMAGE);
    }

    // Starts from a fresh machine and core, so nothing carries over between runs. A scenario that
    // finishes does not stop the core; the run goes on to the limit, which is why tests expect
    // TimeReached together with kDone as the last value.
    CoreStop run(std::uint32_t scenario, sim::Nanos until = 50 * sim::kNsPerMs) {
        machine_ = std::make_unique<TestMachine>(scenario);
        core_ = std::make_unique<Core>(*machine_, image_);
        core_->reset();
        return core_->run_until(until);
    }

    // Returns a copy, which stays valid after another run has replaced the machine.
    std::vector<std::uint32_t> values() const { return machine_->values(); }

    ElfImage image_;
    std::unique_ptr<TestMachine> machine_;
    // Declared last so that it is destroyed before the machine and the image it was built from.
    std::unique_ptr<Core> core_;
};

TEST_F(CoreTest, ResetTakesStackPointerAndEntryFromTheVectorTable) {
    const CoreStop stop = run(kPreempt);
    EXPECT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    ASSERT_FALSE(values().empty());
    EXPECT_EQ(values().front(), kDataWord);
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

class FrameTest : public CoreTest, public ::testing::WithParamInterface<FrameCase> {};

// Walks the log by fixed positions: the handler's view of the frame first, then the state after
// the return. An SP of 0x20004FFC is only 4-byte aligned, so the frame goes to 0x20004FFC - 32 - 4
// = 0x20004FD8; from 0x20004FF8 no padding is needed and the frame lands at the same address.
TEST_P(FrameTest, EntryStacksEightWordsAndReturnRestoresThem) {
    const FrameCase& c = GetParam();
    const CoreStop stop = run(c.scenario);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << c.name << ": " << stop.reason;
    const auto v = values();
    // data, SP before, EXC_RETURN, SP in handler, 8 frame words, [5 registers], SP after, done
    const std::size_t expected = 1 + 1 + 2 + 8 + (c.has_registers ? 5 : 0) + 1 + 1;
    // Must be an assertion, since the indexing below relies on this size: 19 values with
    // registers, 14 without.
    ASSERT_EQ(v.size(), expected) << c.name;
    const std::uint32_t sp_before = v[1];
    EXPECT_EQ(v[2], 0xFFFFFFF9u) << c.name << ": EXC_RETURN from thread mode on MSP";
    // The stack pointer is a multiple of 4, so bit 2 alone tells whether it is also a multiple of
    // 8.
    const bool padded = (sp_before & 4u) != 0;
    EXPECT_EQ(v[3], sp_before - 32 - (padded ? 4 : 0)) << c.name << ": frame address";
    EXPECT_EQ(v[3] % 8, 0u) << c.name << ": frame is 8-byte aligned";
    // Hardware order from the lowest address: r0, r1, r2, r3, r12, LR, return address, xPSR. So
    // frame[6] is where the interrupted code resumes.
    const std::uint32_t* frame = &v[4];
    if (c.has_registers) {
        EXPECT_EQ(frame[0], 0x10u) << c.name << ": stacked r0";
        EXPECT_EQ(frame[1], 0x11u) << c.name << ": stacked r1";
        EXPECT_EQ(frame[2], 0x12u) << c.name << ": stacked r2";
        EXPECT_EQ(frame[3], 0x13u) << c.name << ": stacked r3";
        EXPECT_EQ(frame[4], 0x1Cu) << c.name << ": stacked r12";
    }
    // describe gives a function name and an offset; the prefix check ties the address to the
    // interrupted function and leaves the offset open.
    const std::string where = core_->describe(frame[6]);
    EXPECT_EQ(
        where.rfind(c.scenario == kStacking ? "stacking_scenario+" : "aligned_frame_scenario+", 0),
        0u)
        << c.name << ": stacked return address " << where;
    EXPECT_EQ(frame[7] & (1u << 24), 1u << 24) << c.name << ": stacked xPSR has the Thumb bit";
    EXPECT_EQ(frame[7] & 0x1FFu, 0u) << c.name << ": stacked IPSR is thread mode";
    // The exception return reads this bit to know whether to drop the extra word. If it were
    // wrong, SP would come back 4 bytes off.
    EXPECT_EQ((frame[7] >> 9) & 1u, padded ? 1u : 0u) << c.name << ": xPSR bit 9 records padding";
    // The first value after the frame: 4 values before it plus its 8 words.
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
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "other alignment" with its space cannot be used directly.
                             return std::string(
                                 info.param.scenario == kStacking ? "Stacking" : "OtherAlignment");
                         });

// Guards FrameTest: if a change to the image gave both scenarios the same alignment, the padded or
// the unpadded case would go untested while FrameTest still passed.
TEST_F(CoreTest, BothFrameAlignmentsAreExercised) {
    run(kStacking);
    const std::uint32_t a = values().at(1);
    run(kAlignedFrame);
    const std::uint32_t b = values().at(1);
    EXPECT_NE(a & 4u, b & 4u);
}

// The order of the log carries the proof. 0x200 falls between 0x100 and 0x101, so the second
// handler preempted the first. 0x300 comes after 0x201 but before 0x101, so the third waited for
// the second to return and still ran before the first resumed. 0xFFFFFFF1 is the EXC_RETURN value
// for a return to handler mode.
TEST_F(CoreTest, HigherPriorityPreemptsAndEqualPriorityWaitsForTheReturn) {
    const CoreStop stop = run(kPreempt);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    // Pends are issued with DSB; ISB, after which the exception must have been taken.
    const std::vector<std::uint32_t> expected = {kDataWord, 0x100, 0x200, 0xFFFFFFF1, 0x201,
                                                 0x300,     0x101, 0x1,   kDone};
    EXPECT_EQ(values(), expected);
    // These are exception numbers; external interrupts start at 16, so 17 is IRQ 1.
    EXPECT_EQ(machine_->entered(), (std::vector<int>{17, 18, 19}));
}

// An interrupt taken too early would log 0x100 before 0x1, and one taken too late would log it
// after 0x2.
TEST_F(CoreTest, PrimaskHoldsAnInterruptUntilCpsie) {
    const CoreStop stop = run(kPrimask);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const std::vector<std::uint32_t> expected = {kDataWord, 0x1, 0x100, 0x101, 0x2, kDone};
    EXPECT_EQ(values(), expected);
}

// The stacked address must be that of the instruction after SVC. A return to the SVC itself would
// enter the handler again and log 0x5C twice.
TEST_F(CoreTest, SvcEntersItsHandlerAndReturnsAfterTheInstruction) {
    const CoreStop stop = run(kSvc);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const std::vector<std::uint32_t> expected = {kDataWord, 0x5C, 0x1, kDone};
    EXPECT_EQ(values(), expected);
}

TEST_F(CoreTest, WfiSleepsToTheTickAndIdlePollingIsSkipped) {
    // The limit lies 100 ms past the last expected tick, so the entry at 2000 ms and kDone both
    // fit in.
    const CoreStop stop = run(kSysTickWfi, 2100 * sim::kNsPerMs);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const auto& log = machine_->log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].value, 10u);
    EXPECT_GE(log[1].time, 10 * sim::kNsPerMs);
    // The upper bound leaves 50 us for waking, running the handler and logging; a late wake-up
    // fails here.
    EXPECT_LT(log[1].time, 10 * sim::kNsPerMs + 50 * sim::kNsPerUs);
    EXPECT_EQ(log[2].value, 2000u);
    EXPECT_GE(log[2].time, 2000 * sim::kNsPerMs);
    EXPECT_LT(log[2].time, 2000 * sim::kNsPerMs + 50 * sim::kNsPerUs);
    EXPECT_EQ(log[3].value, kDone);
    // 2 s of polling at 8 MHz is 16 M cycles of virtual time; the loop itself is only
    // emulated a few times per tick.
    EXPECT_GE(core_->cycles(), 15'000'000u);
    // Read together with the bound above: skipped time must still count as cycles although few
    // instructions were executed.
    EXPECT_LT(core_->instructions_executed(), 2'000'000u);
}

// Skipping is only a shortcut, so it must not move any event: times are compared for equality,
// without a tolerance. The run ends at 300 ms, well before the 2000 ms entry, because here each
// pass of the polling loop is really emulated.
TEST_F(CoreTest, WithoutIdleSkippingTheSameRunGivesTheSameLog) {
    machine_ = std::make_unique<TestMachine>(kSysTickWfi);
    core_ = std::make_unique<Core>(*machine_, image_);
    // Set before the core runs, which is why this test builds the core itself instead of calling
    // run().
    core_->set_idle_skipping(false);
    core_->reset();
    const CoreStop stop = core_->run_until(300 * sim::kNsPerMs);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    // Has to be a copy: run() below replaces the machine that owns this log.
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
    const CoreStop stop = run(kChainedBusy, 200 * sim::kNsPerMs);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    std::uint32_t acc = 1;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        // The same recurrence computed on the host, wrapping modulo 2^32 like the target's
        // registers. Each step feeds the next, so a lost or repeated iteration, or a register
        // damaged by an interrupt, shows up in the final value.
        acc = (acc ^ i) * 2654435761u + (acc >> 7);
    }
    const auto v = values();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1], acc);
    // Without enough interrupts during the loop, the correct result above would prove little.
    EXPECT_GT(v[2], 100u) << "ticks taken during the loop";
}

// The interrupt is logged near 2 ms and 0x2 not before 5 ms, so the handler ran in the middle of
// the wait and did not cut it short.
TEST_F(CoreTest, InterruptPreemptsABusyWaitOnAPeripheral) {
    const CoreStop stop = run(kBusyWait);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const auto& log = machine_->log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].value, 0x100u);
    EXPECT_GE(log[1].time, 2 * sim::kNsPerMs);
    EXPECT_LT(log[1].time, 2 * sim::kNsPerMs + 20 * sim::kNsPerUs);
    EXPECT_EQ(log[3].value, 0x2u);
    EXPECT_GE(log[3].time, 5 * sim::kNsPerMs);
}

// The expectations are matched as parts of text: reason_part anywhere in the stop reason,
// fault_part anywhere in the first recorded fault, stacked_pc at the start of the described
// address.
struct FaultCase {
    const char* name;
    Scenario scenario;
    CoreStop::Kind end;
    const char* reason_part;
    const char* fault_part;
    const char* stacked_pc;  // where the frame says the fault happened
};

class FaultTest : public CoreTest, public ::testing::WithParamInterface<FaultCase> {};

// The log holds the data word, the handler's mark and the stacked PC, in that order. More values
// may follow.
TEST_P(FaultTest, FaultEntersHardFaultAndTheRunSaysWhy) {
    const FaultCase& c = GetParam();
    const CoreStop stop = run(c.scenario);
    EXPECT_EQ(stop.kind, c.end) << c.name << ": " << stop.reason;
    EXPECT_NE(stop.reason.find(c.reason_part), std::string::npos)
        << c.name << ": reason \"" << stop.reason << "\"";
    ASSERT_FALSE(core_->faults().empty()) << c.name;
    // The first fault is the original cause; others may be recorded after it.
    EXPECT_NE(core_->faults().front().find(c.fault_part), std::string::npos)
        << c.name << ": fault \"" << core_->faults().front() << "\"";
    const auto v = values();
    ASSERT_GE(v.size(), 3u) << c.name;
    EXPECT_EQ(v[1], kHardFaultMark) << c.name << ": HardFault_Handler ran";
    EXPECT_EQ(core_->describe(v[2]).rfind(c.stacked_pc, 0), 0u)
        << c.name << ": stacked PC " << core_->describe(v[2]);
    // 3 is the architectural exception number of HardFault.
    EXPECT_EQ(machine_->entered().back(), 3) << c.name;
}

// Lockup begins with the same kind of fault as Undefined but ends as Crashed: on Cortex-M, another
// fault inside the HardFault handler locks up the core. An EXC_RETURN value has its special
// meaning only in handler mode; in thread mode it is a plain branch, and clearing the Thumb bit
// turns 0xFFFFFFF9 into 0xFFFFFFF8.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"Undefined", kUndefined, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "undefined instruction", "main"},
                      FaultCase{"Unmapped", kUnmapped, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "read of unmapped 0x30000000",
                                "main"},
                      FaultCase{"ExcReturnInThread", kThreadExcReturn, CoreStop::Kind::Halted,
                                "halted in HardFault_Handler", "execute-never address 0xFFFFFFF9",
                                "0xFFFFFFF8"},  // (architecture manual: the fetch that faulted)
                      FaultCase{"Lockup", kLockup, CoreStop::Kind::Crashed, "lockup",
                                "undefined instruction", "main"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, WaitingWithInterruptsMaskedHaltsTheBoard) {
    const CoreStop stop = run(kErrorHandler, 10 * sim::kNsPerS);
    EXPECT_EQ(stop.kind, CoreStop::Kind::Halted) << stop.reason;
    EXPECT_NE(stop.reason.find("halted in main: waiting for interrupts with interrupts masked"),
              std::string::npos)
        << stop.reason;
    // The limit is 10 s, so stopping within 2 ms shows that the core recognises the dead end at
    // once and does not wait for the time to run out.
    EXPECT_LT(stop.time, 2 * sim::kNsPerMs);
}

TEST_F(CoreTest, StackHighWaterMarkCoversTheDeepestCall) {
    const CoreStop stop = run(kDeepStack);
    ASSERT_EQ(stop.kind, CoreStop::Kind::TimeReached) << stop.reason;
    const StackReport s = core_->stack();
    // At least nine frames of 64 bytes, 576 in all. The upper bound catches a mark that counts
    // untouched stack as used.
    EXPECT_GE(s.high_water_bytes, 9u * 64u);
    EXPECT_LT(s.high_water_bytes, 4096u);
    EXPECT_FALSE(s.reached_bottom);

    // A shallower scenario must give a lower mark, so the figure follows the actual run and is not
    // a constant.
    run(kPreempt);
    EXPECT_LT(core_->stack().high_water_bytes, s.high_water_bytes);
}

// Wrong content, empty input and a missing file all end in the same exception type, so a caller
// needs only one handler.
TEST(ElfImageTest, RejectsWhatIsNotAnArmExecutable) {
    const std::vector<std::uint8_t> garbage(64, 0x42);
    EXPECT_THROW(ElfImage::parse(garbage, "garbage"), std::runtime_error);
    EXPECT_THROW(ElfImage::parse({}, "empty"), std::runtime_error);
    EXPECT_THROW(ElfImage::load("/nonexistent/image.elf"), std::runtime_error);
}

TEST(ElfImageTest, FindsSymbolsAndFunctions) {
    if (!std::filesystem::exists(LORAPROBE_EMU_TEST_IMAGE)) {
        GTEST_SKIP() << "test image was not built";
    }
    const ElfImage image = ElfImage::load(LORAPROBE_EMU_TEST_IMAGE);
    const auto reset = image.symbol("Reset_Handler");
    ASSERT_TRUE(reset.has_value());
    // Bit 0 of a Thumb function symbol is set in the ELF file; symbol() must return the address
    // without it.
    EXPECT_EQ(*reset & 1u, 0u);
    // An address inside the function, not its start, so the lookup has to work by range.
    const ElfSymbol* f = image.function_at(*reset + 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "Reset_Handler");
    EXPECT_EQ(image.function_at(0x2000'0000), nullptr);
}

TEST(ElfImageTest, AnAbsoluteSymbolTypedAsFunctionNamesNoCode) {
    if (!std::filesystem::exists(LORAPROBE_EMU_TEST_IMAGE)) {
        GTEST_SKIP() << "test image was not built";
    }
    const ElfImage image = ElfImage::load(LORAPROBE_EMU_TEST_IMAGE);
    // Without this symbol in the image, the check below would pass without testing anything.
    ASSERT_TRUE(image.symbol("absolute_function").has_value());
    // A jump through a null pointer lands at 0: it must not be blamed on that symbol.
    EXPECT_EQ(image.function_at(0), nullptr);
}

}  // namespace
}  // namespace emu
