// sigrok-cli as the judge of a VCD: runs one protocol decoder over the file the way a user
// would and hands back its annotations.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"

namespace test_support {

// "81 80": bytes as sigrok-cli's hex annotations show them, upper case.
inline std::string hex_line(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", b);
        out += buf;
    }
    return out;
}

// Annotation lines "<decoder>-1: <text>" of one sigrok-cli run, upper-cased, prefix
// removed. `input` is the input format with its options (e.g. "vcd:compress=1000000" to
// squeeze long idle stretches that sigrok would otherwise expand into 1 ns samples).
inline std::vector<std::string> sigrok_annotations(const std::string& vcd,
                                                   const std::string& decoder,
                                                   const std::string& annotation,
                                                   const std::string& input = "vcd") {
    const auto result =
        run_command({"sigrok-cli", "-I", input, "-i", vcd, "-P", decoder, "-A", annotation});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        std::string text = colon == std::string::npos ? line : line.substr(colon + 2);
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        lines.push_back(text);
    }
    return lines;
}

}  // namespace test_support
