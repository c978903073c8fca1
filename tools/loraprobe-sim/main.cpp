// loraprobe-sim: runs the firmware on a fresh virtual board, streams its console to
// stdout and its traces to their files as the run goes, and ends with a one-line summary
// on stderr however the run ends.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "runners/emu/emulator.h"
#include "runners/host/host_runner.h"
#include "sim/serial/pty_bridge.h"
#include "tools/loraprobe-sim/cli_options.h"
#include "tools/loraprobe-sim/live_session.h"
#include "tools/loraprobe-sim/report.h"
#include "tools/loraprobe-sim/run_session.h"
#include "tools/loraprobe-sim/sinks.h"
#include "tools/loraprobe-sim/staged_outputs.h"
#include "tools/loraprobe-sim/stop_signals.h"
#include "tools/loraprobe-sim/world_run.h"

namespace {

using namespace sim;
using namespace sim::cli;

// A non-empty image path selects the emulator; otherwise the firmware runs on the host. Only the
// emulator path writes emulator_line, so after a host run it is still the caller's empty string.
RunResult run(const Options& options, std::string& emulator_line) {
    if (!options.image_path.empty()) {
        emu::EmuStats stats;
        emu::EmuRunOptions run_options;
        run_options.pauses = {options.emu_pause_every, options.emu_pause_seed};
        // Declared outside the if below because run_options.gdb points into it: the server has to
        // live until run_image_on_emulator() returns.
        std::optional<probe::GdbServer> gdb;
        if (options.gdb_port) {
            gdb.emplace(*options.gdb_port);
            gdb->set_stop_flag(options.board.interrupt);
            run_options.gdb = &*gdb;
            std::cerr << "loraprobe-sim: core halted at the reset vector; gdb: target remote "
                         "127.0.0.1:"
                      << gdb->port() << std::endl;
        }
        RunResult result =
            emu::run_image_on_emulator(options.board, options.image_path, stats, run_options);
        // The debugger's line is assigned and the summary appended after it, so swapping the two
        // steps would wipe out the summary.
        if (stats.gdb_ending) {
            emulator_line =
                "loraprobe-sim: gdb " + std::string(probe::to_string(*stats.gdb_ending)) + "\n";
        }
        emulator_line += "loraprobe-sim: " + emu::summary_line(stats) + "\n";
        return result;
    }
    return run_firmware_on_host(options.board);
}

// The run's end with what the outputs say: an output that failed after the run's last
// watch point turns a run that reached its time into a failed one.
void add_output_failure(RunResult& result, const SinkHealth& health) {
    // Only TimeReached is overridden, which moves the exit status from 0 to 1. A run that halted,
    // crashed or was stopped keeps its own end and reason.
    if (const auto failure = health.failure();
        failure && result.end == RunResult::End::TimeReached) {
        result.end = RunResult::End::Failed;
        result.reason = *failure;
    }
}

// Several boards on one air: the combined console on stdout, each board's files, one
// summary line per board.
int run_world_main(const Options& options, StagedOutputs& outputs) {
    SinkHealth health;
    WorldEnd end = run_world(*options.world, outputs, health, options.timestamps, STDOUT_FILENO,
                             stop_signal(), {options.emu_pause_every, options.emu_pause_seed});
    // The boards share one SinkHealth, so a single failed output marks every board that had
    // reached its time as failed. This precedes world_exit_status() so that the status reflects
    // it.
    for (RunResult& result : end.results) {
        add_output_failure(result, health);
    }
    int status = world_exit_status(end);
    // The outputs are committed whatever the status. A failed commit turns 0 into 1, while a
    // status that already tells of a halt, say 2, is kept.
    for (const std::string& failure : outputs.commit()) {
        std::cerr << "loraprobe-sim: " << failure << "\n";
        if (status == kExitTimeReached) {
            status = kExitError;
        }
    }
    std::cerr << world_summary_text(end) << std::flush;
    return status;
}

int run_main(int argc, char** argv) {
    prepare_process_for_runs();
    CommandLine command_line;
    // Outlives the try block because the run writes through it and commits it at the end. It is
    // built inside, so a UsageError from output_files() also exits with 64.
    std::unique_ptr<StagedOutputs> outputs;
    try {
        command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (command_line.help) {
            std::cout << *command_line.help << std::flush;
            return kExitTimeReached;
        }
        const Options& o = command_line.options;
        std::vector<NamedPath> inputs = {{"--image", o.image_path},
                                         {"--scenario", o.scenario_path}};
        std::vector<std::string> boards;
        if (o.world) {
            for (std::size_t i = 0; i < o.world->boards.size(); ++i) {
                boards.push_back(o.world->boards[i].name);
                inputs.push_back({"image= [" + o.world->boards[i].name + "]", o.world->images[i]});
            }
        }
        outputs = std::make_unique<StagedOutputs>(output_files(o.outputs, boards), inputs);
    } catch (const UsageError& e) {
        // The signal is checked before the error text, since an interrupted read arrives as a
        // UsageError too and would otherwise exit with 64. SIGINT (2) gives 128 + 2 = 130.
        if (const int signal = *stop_signal(); signal != 0) {
            // A stop signal interrupted a blocking read (a scenario FIFO nobody writes).
            std::cerr << "loraprobe-sim: interrupted by SIG" << sigabbrev_np(signal)
                      << " before the run started; nothing was run or written\n";
            return kExitSignalBase + signal;
        }
        std::cerr << "loraprobe-sim: " << e.what() << "\n";
        return kExitUsage;
    }
    Options& options = command_line.options;
    if (options.world) {
        return run_world_main(options, *outputs);
    }
    // One SinkHealth links both sides: the sinks record a failed write in it, and the session's
    // watch reads it to end the run.
    SinkHealth health;
    auto session = std::make_shared<RunSession>(
        bound_sinks(*outputs, "", options.timestamps, options.board.until, &health), health,
        options.timestamps, stop_signal());
    // Has to come before run(): it stores the stop flag in options.board.interrupt, which run()
    // hands to the gdb server, and hooks the console and sinks into the board's set-up.
    RunSession::install(session, options.board);
    LiveSession live_session{.pty = nullptr, .realtime = options.realtime};
    if (options.pty) {
        live_session.pty = std::make_shared<serial::PtyBridge>();
        std::cerr << "loraprobe-sim: USART1 on " << live_session.pty->path() << std::endl;
    }
    install(live_session, options.board);

    std::string emulator_line;
    RunResult result = run(options, emulator_line);
    session->end_progress();
    add_output_failure(result, health);
    int status = exit_status(result);
    // Whatever ended the run, what it wrote replaces what was there.
    for (const std::string& failure : outputs->commit()) {
        std::cerr << "loraprobe-sim: " << failure << "\n";
        if (status == kExitTimeReached) {
            status = kExitError;
        }
    }
    if (live_session.pty) {
        // The total is sent plus dropped: 900 sent and 100 dropped read as "100 of 1000".
        if (const std::uint64_t dropped = live_session.pty->dropped(); dropped > 0) {
            std::cerr << "loraprobe-sim: --pty: " << dropped << " of "
                      << live_session.pty->sent() + dropped
                      << " console bytes dropped: no terminal read them in time (the "
                         "pseudo-terminal holds a few kilobytes)\n";
        }
    }
    std::cerr << emulator_line << summary_text(result) << std::flush;
    return status;
}

}  // namespace

// Catches what run_main() does not turn into a status itself, such as the std::system_error
// SinkHealth throws when it gets no shared memory. Such a run ends with status 1 and no summary
// line.
int main(int argc, char** argv) {
    try {
        return run_main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "loraprobe-sim: " << e.what() << "\n";
        return kExitError;
    }
}
