// The end of the continuous wave the script starts at its last step: 65535 s (about
// 18.2 h) of virtual time on a fresh board, then the transmit time-out and reception on
// the chip's post-reset settings. Kept apart from the other application tests because
// the run covers 65 million SysTick periods.
#include <gtest/gtest.h>

#include <string>

#include "app_support.h"

namespace sim {
namespace {

using namespace apptest;

TEST(ContinuousWave, EndsWithTxTimeoutAndPostResetReception) {
    const Nanos cw = line_time(quiet_run(), "lora tx continuous wave\r\n");
    ASSERT_NE(cw, 0u);
    const Nanos cw_end = cw + 65535 * kNsPerS;
    BoardConfig c = healthy(cw_end + 40 * kNsPerS);
    // On the link test's settings: no longer heard after the chip's reset.
    PeerConfig link = peer_sending("link", {PeerSend{cw_end + 10 * kNsPerS, bytes("link"), false}});
    // On the chip's post-reset settings (datasheet reset values: RegFrf 0x6C8000 =
    // 434 MHz, SF7, 125 kHz, 4/5, preamble 8, sync 0x12), which the re-initialisation
    // does not change.
    PeerConfig reset =
        peer_sending("reset", {PeerSend{cw_end + 20 * kNsPerS, bytes("reset"), false}});
    reset.frequency_hz = 434'000'000;
    reset.lora.spreading_factor = 7;
    reset.lora.crc_on = false;
    c.peers = {link, reset};
    const RunResult r = run_firmware_on_host(c);
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << describe(r);
    const auto lines = lines_of(r);
    const std::size_t cw_line = find_line(lines, "lora tx continuous wave\r\n");
    ASSERT_LT(cw_line + 1, lines.size()) << describe(r);
    EXPECT_EQ(lines[cw_line + 1].text, "TxTimeout\r\n") << describe(r);
    const Nanos timeout_at = lines[cw_line + 1].first;
    EXPECT_GE(timeout_at, cw_end - kNsPerS);
    EXPECT_LE(timeout_at, cw_end + kNsPerS);
    EXPECT_EQ(find_line(lines, dump_line(bytes("link"))), lines.size())
        << "a 470 MHz SF9 packet was still received after the chip's reset\n"
        << describe(r);
    EXPECT_LT(find_line(lines, dump_line(bytes("reset"))), lines.size())
        << "nothing received on the chip's post-reset settings\n"
        << describe(r);
    // An 18 h carrier at +20 dBm is what the script asks for, and it breaks the 1 % duty
    // rule of that output stage once 36 s have been spent: exactly one warning, about
    // that, raised within the first minute of the carrier.
    ASSERT_EQ(r.warnings.size(), 1u) << describe(r);
    EXPECT_NE(r.warnings[0].text.find("+20 dBm above 1 % duty cycle"), std::string::npos)
        << describe(r);
    EXPECT_GE(r.warnings[0].time, cw);
    EXPECT_LE(r.warnings[0].time, cw + 60 * kNsPerS);
}

}  // namespace
}  // namespace sim
