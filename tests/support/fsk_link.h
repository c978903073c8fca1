// The FSK link test application's table as its tests know it (the judge's own copy of
// the application's, firmware/TestFsk): its links, packet lengths and start states, the
// bytes of each case, the line that announces it, and a board with one echoing peer per
// link channel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/link.h"

namespace test_support::fsk {

inline constexpr std::uint32_t kBaseFrequency = 470'000'000;
inline constexpr std::uint32_t kChannelSpacing = 2'000'000;
inline constexpr std::uint32_t kFxosc = 32'000'000;
inline constexpr std::uint32_t kMinFdev = 5000;
inline constexpr sim::Nanos kEchoDelay = 20 * sim::kNsPerMs;

struct Link {
    std::uint32_t bitrate;
    bool fixed;
};
inline constexpr Link kLinks[] = {
    {1200, false}, {1200, true},    {4800, false},  {4800, true},    {38400, false},
    {38400, true}, {100000, false}, {100000, true}, {250000, false}, {250000, true},
};
inline constexpr std::uint8_t kLengths[] = {1, 2, 63, 64, 65, 200, 255};
inline constexpr const char* kStarts[] = {"rx", "standby", "sleep"};

// The bit rate the chip really runs at: the crystal over the 16-bit divider the driver
// programs, as the model reads it back (the air matches peers on it).
inline std::uint32_t chip_bitrate(std::uint32_t bitrate) {
    const std::uint32_t divider = kFxosc / bitrate;
    return (kFxosc + divider / 2) / divider;
}

// The packet of case `number` on `link`.
inline std::vector<std::uint8_t> pattern(std::size_t link, std::size_t number, std::size_t length) {
    std::vector<std::uint8_t> v(length);
    for (std::size_t i = 0; i < length; i++) {
        v[i] = static_cast<std::uint8_t>(link * 31 + number * 7 + i);
    }
    return v;
}

// The line the application prints before the case's send.
inline std::string case_line(std::size_t link, std::size_t number) {
    const std::size_t length = kLengths[number];
    std::ostringstream os;
    os << "case " << link << "." << number << ": " << length << " bytes at " << kLinks[link].bitrate
       << " b/s, " << (kLinks[link].fixed ? "fixed" : "variable") << " length, from "
       << kStarts[number % 3] << (number % 2 == 1 ? ", console load" : "") << "\r\n";
    return os.str();
}

// The hex dump line the application prints for a received packet.
inline std::string dump(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char cell[8];
    for (const std::uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "[%02X] ", b);
        s += cell;
    }
    return s + "\r\n";
}

// A board running the application for `until`, with one echoing peer per link channel.
inline sim::BoardConfig link_test_board(sim::Nanos until) {
    sim::BoardConfig c;
    c.until = until;
    for (std::size_t k = 0; k < std::size(kLinks); k++) {
        sim::PeerConfig p = link_peer();
        p.name = "link" + std::to_string(k);
        p.modulation = sim::Modulation::Fsk;
        p.frequency_hz = kBaseFrequency + static_cast<std::uint32_t>(k) * kChannelSpacing;
        p.fsk.bitrate = chip_bitrate(kLinks[k].bitrate);
        p.fsk.fdev_hz = kLinks[k].bitrate / 2 > kMinFdev ? kLinks[k].bitrate / 2 : kMinFdev;
        p.fsk.variable_length = !kLinks[k].fixed;
        p.fsk.crc_on = true;
        p.fsk.preamble_bytes = 5;
        p.echo = true;
        p.echo_delay = kEchoDelay;
        c.peers.push_back(p);
    }
    return c;
}

}  // namespace test_support::fsk
