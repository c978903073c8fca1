// FSK peers as a user types them: the FSK link test application on the virtual board, one
// echoing peer per link channel, each given as a --peer description (modem=fsk, bitrate,
// fdev, format, preamble, crc). Every packet the application sends must reach its peer
// whole and come back as RxDone. Bit rates are typed as round numbers ("38.4k"): the chip
// really runs at 32 MHz over its divider (38415 b/s), and the link must still hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runners/host/host_runner.h"
#include "sim/board/board.h"
#include "sim/scenario/scenario.h"

namespace {

using namespace sim;

// The application's link table (channel k at 470 MHz + 2 MHz x k), as a user would read
// it from the application's documentation.
struct Link {
    const char* bitrate;
    const char* fdev;
    const char* format;
};
const Link kLinks[] = {
    {"1.2k", "5k", "variable"},  {"1.2k", "5k", "fixed"},        {"4.8k", "5k", "variable"},
    {"4.8k", "5k", "fixed"},     {"38.4k", "19.2k", "variable"}, {"38.4k", "19.2k", "fixed"},
    {"100k", "50k", "variable"}, {"100k", "50k", "fixed"},       {"250k", "125k", "variable"},
    {"250k", "125k", "fixed"},
};
const std::size_t kLengths[] = {1, 2, 63, 64, 65, 200, 255};

std::string spec(std::size_t k) {
    const Link& l = kLinks[k];
    return "name=link" + std::to_string(k) + ",modem=fsk,freq=" + std::to_string(470 + 2 * k) +
           "M,bitrate=" + l.bitrate + ",fdev=" + l.fdev + ",format=" + l.format +
           ",preamble=5,crc=on,echo=on,echo_delay=20ms";
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(FskPeerDescription, EveryLinkChannelEchoesEveryPacket) {
    BoardConfig c;
    c.until = 40 * kNsPerS;
    for (std::size_t k = 0; k < std::size(kLinks); k++) {
        c.peers.push_back(scenario::parse_peer_spec(spec(k), "unused"));
        ASSERT_EQ(c.peers.back().modulation, Modulation::Fsk) << spec(k);
    }
    const RunResult r = run_firmware_on_host(c);
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << r.reason;
    ASSERT_NE(r.console.find("fsk test done.\r\n"), std::string::npos) << r.console;
    ASSERT_EQ(r.peer_logs.size(), std::size(kLinks));
    for (std::size_t k = 0; k < std::size(kLinks); k++) {
        SCOPED_TRACE(spec(k));
        const PeerLog& log = r.peer_logs[k];
        ASSERT_EQ(log.heard.size(), std::size(kLengths));
        for (std::size_t n = 0; n < std::size(kLengths); n++) {
            EXPECT_TRUE(log.heard[n].crc_ok) << "packet " << n;
            EXPECT_EQ(log.heard[n].tx.payload.size(), kLengths[n]) << "packet " << n;
            EXPECT_EQ(log.heard[n].tx.modulation, Modulation::Fsk);
        }
        EXPECT_EQ(log.sent.size(), std::size(kLengths)) << "one echo per packet heard";
    }
    EXPECT_EQ(count(r.console, "RxDone,size="), std::size(kLinks) * std::size(kLengths));
    for (const char* error : {"RxError", "RxTimeout", "TxTimeout", "no echo", "no transmit"}) {
        EXPECT_EQ(count(r.console, error), 0u) << error;
    }
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front().text;
}

}  // namespace
