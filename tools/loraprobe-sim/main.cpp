// loraprobe-sim: runs the firmware on a fresh virtual board, streams its console to
// stdout, writes the requested traces and ends with a one-line summary on stderr.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>

#include "runners/emu/emulator.h"
#include "runners/host/host_runner.h"
#include "sim/air/air_log.h"
#include "tools/loraprobe-sim/cli_options.h"
#include "tools/loraprobe-sim/live_outputs.h"
#include "tools/loraprobe-sim/report.h"

namespace {

using namespace sim;
using namespace sim::cli;

std::optional<std::ofstream> open_trace(const std::string& path, const char* option) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error(std::string(option) + ": cannot write \"" + path + "\"");
    }
    return out;
}

void write_trace(std::optional<std::ofstream>& out, const std::string& text, const char* option,
                 const std::string& path) {
    if (!out) {
        return;
    }
    *out << text;
    out->close();
    if (!*out) {
        throw std::runtime_error(std::string(option) + ": cannot write \"" + path + "\"");
    }
}

RunResult run(const Options& options) {
    if (!options.image_path.empty()) {
        emu::EmuStats stats;
        emu::EmuRunOptions run_options;
        std::optional<probe::GdbServer> gdb;
        if (options.gdb_port) {
            gdb.emplace(*options.gdb_port);
            run_options.gdb = &*gdb;
            std::cerr << "loraprobe-sim: core halted at the reset vector; gdb: target remote "
                         "127.0.0.1:"
                      << gdb->port() << std::endl;
        }
        RunResult result =
            emu::run_image_on_emulator(options.board, options.image_path, stats, run_options);
        if (stats.gdb_ending) {
            std::cerr << "loraprobe-sim: gdb " << probe::to_string(*stats.gdb_ending) << "\n";
        }
        std::cerr << "loraprobe-sim: " << emu::summary_line(stats) << "\n";
        return result;
    }
    return run_firmware_on_host(options.board);
}

int run_main(int argc, char** argv) {
    CommandLine command_line;
    try {
        command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "loraprobe-sim: " << e.what() << "\n";
        return kExitUsage;
    }
    if (command_line.help) {
        std::cout << *command_line.help;
        return kExitTimeReached;
    }
    Options& options = command_line.options;
    auto spi_trace = open_trace(options.spi_trace_path, "--spi-trace");
    auto air_log = open_trace(options.air_log_path, "--air-log");
    const LiveOutputPaths live{.pcap = options.pcap_path};
    check_writable(live);
    options.board.setup = live_output_setup(live, std::move(options.board.setup));

    // The console goes straight from the board to our stdout as it leaves USART1.
    std::cout.flush();
    std::fflush(stdout);
    options.board.stream_console_fd = STDOUT_FILENO;
    const RunResult result = run(options);

    write_trace(spi_trace, spi_trace_jsonl(result.spi_frames), "--spi-trace",
                options.spi_trace_path);
    write_trace(air_log, air_log_jsonl(result.air_log, result.peer_logs), "--air-log",
                options.air_log_path);
    std::cerr << summary_text(result);
    return exit_status(result);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "loraprobe-sim: " << e.what() << "\n";
        return kExitError;
    }
}
