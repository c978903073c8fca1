// loraprobe-sim: runs the firmware on a fresh virtual board, streams its console to
// stdout, writes the requested traces and ends with a one-line summary on stderr.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>

#include "sim/board/host_runner.h"
#include "sim/cli/cli_options.h"
#include "sim/cli/report.h"
#if LORAPROBE_HAVE_EMULATOR
#include "emu/emulator.h"
#endif

namespace {

using namespace sim;
using namespace sim::cli;

// An empty path yields nullopt, which write_trace later takes as nothing to do. Opening before the
// run makes an unwritable path fail before any simulation time is spent, but it also truncates an
// existing file at once.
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
    // Closing flushes the buffered tail, so a failure such as a full disk shows in the stream
    // state tested next. Left to the destructor, that error would go unnoticed.
    out->close();
    if (!*out) {
        throw std::runtime_error(std::string(option) + ": cannot write \"" + path + "\"");
    }
}

RunResult run(const Options& options) {
    if (!options.image_path.empty()) {
#if LORAPROBE_HAVE_EMULATOR
        emu::EmuStats stats;
        RunResult result = emu::run_image_on_emulator(options.board, options.image_path, stats);
        std::cerr << "loraprobe-sim: " << emu::summary_line(stats) << "\n";
        return result;
#else
        throw std::runtime_error(
            "--image: the CPU emulator is not available in this build; run without --image "
            "to use the host build of the firmware");
#endif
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
    // Must stay a reference: the console descriptor set below has to reach the same options that
    // run() reads.
    Options& options = command_line.options;
    auto spi_trace = open_trace(options.spi_trace_path, "--spi-trace");
    auto air_log = open_trace(options.air_log_path, "--air-log");

    // The console goes straight from the board to our stdout as it leaves USART1.
    std::cout.flush();
    // Text still held in the iostream or stdio buffers would otherwise come out after console
    // bytes sent straight to the descriptor.
    std::fflush(stdout);
    options.board.stream_console_fd = STDOUT_FILENO;
    const RunResult result = run(options);

    // Both traces come from the finished result, so an exception during the run leaves the opened
    // files empty. A failed write throws past the summary and the exit status, and main returns
    // kExitError instead.
    write_trace(spi_trace, spi_trace_jsonl(result.spi_frames), "--spi-trace",
                options.spi_trace_path);
    write_trace(air_log, air_log_jsonl(result), "--air-log", options.air_log_path);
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
