// A debugger attached must change nothing a run shows: gdb-multiarch drives the image run
// with --gdb through a sequence of commands (break points, single steps, watch points, an
// interrupt), each ending with a continue to the end or a detach, and the run's console,
// SPI trace, air log, exit status and virtual end time are compared byte for byte with
// the same run without gdb. Only the lines about the debugger and the emulator's
// "instructions emulated" (a debugged core emulates what it would have skipped) are left
// out of stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "invariance/known.h"
#include "invariance/transformations.h"

namespace invariance {
namespace {

struct Sequence {
    const char* name;
    std::vector<std::string> commands;
    friend void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }
};

const Sequence kSequences[] = {
    {"continue_to_the_end", {"continue"}},
    {"break_in_main_then_detach", {"break main", "continue", "detach"}},
    {"tbreak_then_stepi", {"tbreak OnTxDone", "continue", "stepi 20", "detach"}},
    {"stepi_through_the_start_up", {"stepi 300", "detach"}},
    // (main's own loop never returns: `next` over it would run the whole run step by step)
    {"next_in_a_callback",
     {"break OnTxDone", "continue", "next", "next", "next", "delete", "detach"}},
    {"finish_a_register_read", {"break SX1276Read", "continue", "finish", "delete", "continue"}},
    {"hardware_watch_on_the_step_counter",
     {"watch 'LoRa_Test_Handle(void*)::test_cnt'", "continue", "continue", "delete", "detach"}},
    {"software_watch_on_the_clock",
     {"set can-use-hw-watchpoints 0", "watch SystemCoreClock", "continue", "delete", "detach"}},
    {"break_in_the_tick_and_stepi",
     {"break SysTick_Handler", "continue", "stepi 8", "delete", "continue"}},
    {"two_breaks_deleted_then_continue",
     {"break OnTxDone", "break OnRxDone", "continue", "continue", "delete", "continue"}},
    {"step_into_calls", {"break OnTxDone", "continue", "step", "step", "delete", "detach"}},
    // Single steps through IT blocks (the core stops between an IT and the instructions it
    // makes conditional).
    {"stepi_through_it_blocks_of_the_clock_read",
     {"break HAL_RCC_GetHCLKFreq", "continue", "stepi 40", "delete", "detach"}},
    {"stepi_through_the_console_interrupt",
     {"break USART1_IRQHandler", "continue", "stepi 40", "delete", "continue"}},
    {"stepi_through_the_dio_pin_read",
     {"break SX1276GetDioPinState", "continue", "stepi 12", "delete", "detach"}},
    {"interrupt_then_stepi",
     {"continue &", "shell sleep 0.5", "interrupt", "shell sleep 0.5", "stepi 3", "detach"}},
};

// The run gdb attaches to: the test script up to the first packet sent and its TxDone.
Run debugged_run() {
    Run run;
    run.name = "debugged";
    run.firmware = Firmware::Image;
    run.options = {"--until", "3s"};
    return run;
}

// The port the program announces on stderr ("... gdb: target remote 127.0.0.1:PORT").
std::string announced_port(const std::string& stderr_path) {
    static const std::string kAnnounce = "target remote 127.0.0.1:";
    for (int waited_ms = 0; waited_ms < 60'000; waited_ms += 20) {
        const std::string err = read_file(stderr_path);
        const auto at = err.find(kAnnounce);
        const auto eol = at == std::string::npos ? at : err.find('\n', at);
        if (eol != std::string::npos) {
            return err.substr(at + kAnnounce.size(), eol - at - kAnnounce.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

// stderr without what only a debugged run says about the debugger.
Outcome without_debugger_lines(Outcome outcome) {
    std::erase_if(outcome.err, [](const std::string& line) {
        return line.starts_with("loraprobe-sim: gdb ") ||
               line.starts_with("loraprobe-sim: core halted at the reset vector");
    });
    return outcome;
}

class Debugger : public ::testing::TestWithParam<Sequence> {};

TEST_P(Debugger, ChangesNothingTheRunShows) {
    if (!test_support::on_path("gdb-multiarch")) {
        GTEST_SKIP() << "gdb-multiarch not installed (scripts/setup.sh installs it)";
    }
    if (::access(LORAPROBE_TARGET_ELF, R_OK) != 0) {
        GTEST_SKIP() << "no target image (build the stm32 preset): " LORAPROBE_TARGET_ELF;
    }
    const invariance::Run run = debugged_run();
    const Outcome plain = Invocation(run).run();

    const Invocation debugged(run, {"--gdb", "0"});
    test_support::Background program(debugged.argv(), debugged.stdout_path(),
                                     debugged.stderr_path());
    ASSERT_TRUE(program.started());
    const std::string port = announced_port(debugged.stderr_path());
    ASSERT_FALSE(port.empty()) << read_file(debugged.stderr_path());
    // A hung debugger must not hang the suite: `timeout` ends it (and the run then goes on
    // as after a detach).
    std::vector<std::string> gdb = {"timeout",
                                    "120",
                                    "gdb-multiarch",
                                    "-batch",
                                    "-nx",
                                    "-ex",
                                    "target remote 127.0.0.1:" + port};
    for (const std::string& command : GetParam().commands) {
        gdb.insert(gdb.end(), {"-ex", command});
    }
    gdb.push_back(LORAPROBE_TARGET_ELF);
    const test_support::CommandResult session = test_support::run_command(gdb);
    const Outcome changed = debugged.collect(program.wait());

    std::vector<std::string> diff =
        differences(plain, without_debugger_lines(changed), Compare::WorkAside, false);
    std::string report;
    for (const std::string& d : diff) {
        report += "\n  " + d;
    }
    if (!diff.empty()) {
        report += "\n  gdb said:\n" + session.out + session.err;
    }
    expect_holds(std::string("gdb__") + GetParam().name, diff.empty(), report);
}

INSTANTIATE_TEST_SUITE_P(Sequences, Debugger, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace invariance
