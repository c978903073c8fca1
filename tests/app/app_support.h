// Helpers of the application tests: console lines with their times, payload dumps as the
// firmware prints them, peers on the link test's settings, and one shared quiet run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runners/host/host_runner.h"
#include "sim/board/board.h"
#include "support/link.h"

namespace sim::apptest {

// 10 bits per character at 115200 baud (8N1).
constexpr Nanos kCharNs = 10 * kNsPerS / 115200;
constexpr Nanos kStepMs = 2000;

// (datasheet: RegOpMode at 0x01; write bit 0x80 on the address byte; LongRangeMode bit 7,
// Mode bits 2-0)
constexpr std::uint8_t kWriteOpMode = 0x80 | 0x01;
constexpr std::uint8_t kLongRangeMode = 0x80;
constexpr std::uint8_t kModeMask = 0x07;
constexpr std::uint8_t kModeTx = 0x03;
constexpr std::uint8_t kModeRxContinuous = 0x05;

struct Line {
    std::string text;  // with its "\r\n"
    Nanos first = 0;   // end of the first character's stop bit
    Nanos last = 0;    // end of the last character's stop bit
};

inline std::vector<Line> lines_of(const RunResult& r) {
    EXPECT_EQ(r.console.size(), r.console_times.size());
    std::vector<Line> lines;
    Line current;
    for (std::size_t i = 0; i < r.console.size() && i < r.console_times.size(); i++) {
        if (current.text.empty()) {
            current.first = r.console_times[i];
        }
        current.text += r.console[i];
        current.last = r.console_times[i];
        if (r.console[i] == '\n') {
            lines.push_back(current);
            current = Line{};
        }
    }
    if (!current.text.empty()) {
        lines.push_back(current);
    }
    return lines;
}

inline std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) {
        out.push_back(l.text);
    }
    return out;
}

inline std::size_t find_line(const std::vector<Line>& lines, const std::string& text,
                             std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); i++) {
        if (lines[i].text == text) {
            return i;
        }
    }
    return lines.size();
}

inline std::string describe(const RunResult& r) {
    std::ostringstream s;
    s << "run ended (" << r.reason << ") at " << r.end_time << " ns; console:\n" << r.console;
    for (const Warning& w : r.warnings) {
        s << "\nwarning at " << w.time << " ns: " << w.text;
    }
    return s.str();
}

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::string dump_line(const std::vector<std::uint8_t>& payload) {
    std::string out;
    char entry[8];
    for (std::uint8_t b : payload) {
        std::snprintf(entry, sizeof entry, "[%02X] ", b);
        out += entry;
    }
    return out + "\r\n";
}

inline PeerConfig peer_sending(std::string name, std::vector<PeerSend> sends) {
    PeerConfig p = test_support::link_peer();
    p.name = std::move(name);
    p.sends = std::move(sends);
    return p;
}

inline PeerConfig listener(std::string name = "listener") {
    return peer_sending(std::move(name), {});
}

inline BoardConfig healthy(Nanos until) {
    BoardConfig c;
    c.until = until;
    return c;
}

inline const std::vector<std::string> kBringUp = {
    "system start.\r\n",     "chip version = 0x12\r\n",
    "test_reg = 0x11\r\n",   "spi read/write test passed\r\n",
    "lora init finish.\r\n",
};

inline const std::vector<std::string> kScript = {
    "lora send :hello\r\n",
    "TxDone\r\n",
    "lora send :world\r\n",
    "TxDone\r\n",
    "lora waiting to receive\r\n",
    "lora waiting to receive\r\n",
    "lora waiting to receive\r\n",
    "lora waiting to receive\r\n",
    "lora waiting to receive\r\n",
    "lora sleep\r\n",
    "lora wake up\r\n",
    "lora tx continuous wave\r\n",
};

// One run without peers, shared by the tests of a process that need the script's times.
inline const RunResult& quiet_run() {
    static const RunResult r = run_firmware_on_host(healthy(30 * kNsPerS));
    return r;
}

inline Nanos line_time(const RunResult& r, const std::string& text) {
    const auto lines = lines_of(r);
    const std::size_t i = find_line(lines, text);
    EXPECT_LT(i, lines.size()) << "no line " << text;
    return i < lines.size() ? lines[i].first : 0;
}

inline std::size_t count_lines_starting(const std::vector<Line>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const Line& l) { return l.text.rfind(prefix, 0) == 0; }));
}

}  // namespace sim::apptest
