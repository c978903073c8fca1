/*
 * Turns SPI frames and a finished RunResult into text and an exit status. The functions keep no
 * state, so a trace line can be made while the run is still going, and the summary once it is
 * over. Warnings and the closing line take their times from the same integer formatting, so they
 * agree to the digit.
 */
#include "tools/loraprobe-sim/report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace sim::cli {

int exit_status(const RunResult& result) {
    switch (result.end) {
        case RunResult::End::TimeReached:
            return kExitTimeReached;
        case RunResult::End::Halted:
            return kExitHalted;
        case RunResult::End::Crashed:
            return kExitLockup;
        case RunResult::End::Stopped:
            // A stop by SIGTERM (15) exits with 128 + 15 = 143; a stop without a signal number
            // counts as an error.
            return result.stop_signal > 0 ? kExitSignalBase + result.stop_signal : kExitError;
        case RunResult::End::Failed:
            return kExitError;
    }
    return kExitError;
}

std::string spi_trace_line(const SpiFrame& f) {
    // One object per chip-select frame: the address without its write bit, and the data
    // bytes as they were on the wire (MOSI for a write, MISO for a read).
    constexpr std::uint8_t kWriteBit = 0x80;
    nlohmann::ordered_json line;
    line["t_ns"] = f.start;
    line["end_ns"] = f.end;
    // A frame without bytes has no address to decode. It still gets all five keys, so readers of
    // the trace need no special case for missing ones.
    if (f.mosi.empty()) {
        line["op"] = nullptr;
        line["addr"] = nullptr;
        line["data"] = nlohmann::json::array();
    } else {
        // The top bit of the first MOSI byte picks the direction. MOSI 81 05 gives "W", addr 1,
        // data [5]; MOSI 01 00 with MISO 00 12 (hex) gives "R", addr 1, data [18].
        const bool write = (f.mosi[0] & kWriteBit) != 0;
        const std::vector<std::uint8_t>& wire = write ? f.mosi : f.miso;
        line["op"] = write ? "W" : "R";
        line["addr"] = f.mosi[0] & static_cast<std::uint8_t>(~kWriteBit);
        nlohmann::json data = nlohmann::json::array();
        for (std::size_t i = 1; i < wire.size(); ++i) {
            data.push_back(wire[i]);
        }
        line["data"] = std::move(data);
    }
    return line.dump() + "\n";
}

std::string spi_trace_jsonl(const std::vector<SpiFrame>& frames) {
    std::string out;
    for (const SpiFrame& f : frames) {
        out += spi_trace_line(f);
    }
    return out;
}

std::string seconds_text(Nanos t) {
    char buf[40];
    // Digits below a microsecond are cut, not rounded: 1234567899 ns reads "1.234567".
    std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(t / kNsPerS),
                  static_cast<unsigned long long>((t % kNsPerS) / kNsPerUs));
    return buf;
}

std::string summary_text(const RunResult& result) {
    std::string out;
    for (const Warning& w : result.warnings) {
        out += "loraprobe-sim: warning at " + seconds_text(w.time) + " s: " + w.text + "\n";
    }
    std::string why = result.reason.empty() ? to_string(result.end) : result.reason;
    // Keep the summary on one line whatever the reason text holds.
    for (char& c : why) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    const std::size_t n = result.warnings.size();
    out += "loraprobe-sim: " + why + " at " + seconds_text(result.end_time) + " s virtual; " +
           std::to_string(n) + " datasheet-rule warnings; seed " + std::to_string(result.seed) +
           "\n";
    return out;
}

}  // namespace sim::cli
