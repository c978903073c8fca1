// Two boards on one world exchange FSK packets board to board (fsk_exchange_app.cpp): at
// 1.2, 38.4 and 250 kb/s, fixed and variable length, lengths 1, 2, 63, 64, 65, 127, 128,
// 255 and four drawn at random once (17, 100, 190, 231): 72 cases, not all 255 lengths
// (each console character and each byte on the air costs the world a step or two). Every
// case must reach the other board intact (RxDone with the size and hash of exactly the
// bytes of the table), none may be reported as an error, and each packet's air time must
// be its true length at its bit rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runners/host/host_world.h"
#include "sim/air/air.h"

namespace {

using namespace sim;

struct Link {
    std::uint32_t bitrate;
    bool fixed;
};
// The judge's own copy of the application's table.
const Link kLinks[] = {{1200, false}, {1200, true},    {38400, false},
                       {38400, true}, {250000, false}, {250000, true}};
const std::uint8_t kLengths[] = {1, 2, 63, 64, 65, 127, 128, 255, 17, 100, 190, 231};
constexpr std::size_t kCases = std::size(kLinks) * std::size(kLengths);
constexpr std::size_t kFramingBytes = 5 + 3 + 2;  // preamble, sync word, CRC

// What the application prints for case `c` received intact: its size and the 32-bit
// FNV-1a hash of its bytes.
std::string expected_report(std::size_t c) {
    const std::size_t length = kLengths[c % std::size(kLengths)];
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<std::uint8_t>(c * 37 + i * 11 + 5)) * 16777619u;
    }
    char text[48];
    std::snprintf(text, sizeof text, "RxDone,size=%zu,fnv=%08x", length, hash);
    return text;
}

std::vector<std::string> lines_of(const std::string& console) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < console.size()) {
        std::size_t end = console.find("\r\n", at);
        if (end == std::string::npos) {
            end = console.size();
        }
        lines.push_back(console.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Case number -> the reports of the board that listened for it.
std::map<std::size_t, std::vector<std::string>> heard(const std::string& console) {
    std::map<std::size_t, std::vector<std::string>> out;
    long listening = -1;
    for (const std::string& line : lines_of(console)) {
        if (line.rfind("listen ", 0) == 0) {
            listening = std::stol(line.substr(7));
        } else if (line.rfind("RxDone,", 0) == 0 && listening >= 0) {
            out[static_cast<std::size_t>(listening)].push_back(line);
        }
    }
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(FskExchange, TwoHostBoardsExchangeEveryLengthIntact) {
    const Nanos until = 60 * kNsPerS;
    World world(1, {});
    std::vector<std::unique_ptr<HostBoard>> boards;
    const Nanos power_on[] = {0, 300 * kNsPerMs};
    for (std::size_t i = 0; i < 2; ++i) {
        WorldBoardConfig c;
        c.name = i == 0 ? "a" : "b";
        c.power_on = power_on[i];
        c.config.seed = i + 1;
        c.config.until = until;
        boards.push_back(std::make_unique<HostBoard>(world, c));
    }
    world.run(until, {boards[0]->runner(), boards[1]->runner()});
    RecordProperty("world_steps", std::to_string(world.steps()));
    std::vector<RunResult> results;
    for (auto& board : boards) {
        results.push_back(board->finish(world, until));
    }
    std::map<std::size_t, std::vector<std::string>> all;
    // Only the first board's first listening hears nothing: it then sends case 0.
    EXPECT_EQ(
        count(results[0].console, "nothing heard") + count(results[1].console, "nothing heard"),
        1u);
    for (const RunResult& r : results) {
        ASSERT_EQ(r.end, RunResult::End::TimeReached) << r.reason;
        EXPECT_NE(r.console.find("exchange done."), std::string::npos) << r.console;
        EXPECT_EQ(count(r.console, "RxError"), 0u) << r.console;
        EXPECT_EQ(count(r.console, "TxTimeout"), 0u) << r.console;
        EXPECT_TRUE(r.warnings.empty()) << r.warnings.front().text;
        for (const auto& [c, got] : heard(r.console)) {
            all[c].insert(all[c].end(), got.begin(), got.end());
        }
    }
    for (std::size_t c = 0; c < kCases; ++c) {
        ASSERT_EQ(all[c].size(), 1u) << "case " << c;
        EXPECT_EQ(all[c][0], expected_report(c)) << "case " << c;
    }
    // On the air from the first bit for as long as the packet is: preamble, sync word,
    // length byte (variable length), payload and CRC at the link's bit rate.
    const std::vector<Transmission>& air = results[0].air_log;
    ASSERT_EQ(air.size(), kCases);
    for (std::size_t c = 0; c < kCases; ++c) {
        const Link& link = kLinks[c / std::size(kLengths)];
        const std::size_t bytes =
            kFramingBytes + (link.fixed ? 0 : 1) + kLengths[c % std::size(kLengths)];
        const Nanos expected = Nanos(bytes) * 8 * kNsPerS / air[c].fsk.bitrate;
        // (the chip's bit time comes from its divider: within 0.1 % of the rounded rate)
        EXPECT_NEAR(double(air[c].end - air[c].start), double(expected), double(expected) / 1000)
            << "case " << c;
        EXPECT_EQ(air[c].payload.size(), kLengths[c % std::size(kLengths)]) << "case " << c;
    }
}

}  // namespace
