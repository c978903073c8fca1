// The radio test application running on a fresh virtual board: bring-up and self-test,
// the ten-step script with its pacing, the event reports and what goes out on the air.
// Every run is a whole firmware boot in a child process (run_firmware_on_host).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_support.h"
#include "runners/host/host_runner.h"
#include "sim/board/board.h"
#include "test.h"

namespace sim {
namespace {

using namespace apptest;

// --- Healthy board, nobody else on the air ---

TEST(Script, HealthyRunWithoutPeerPrintsTheExactTranscript) {
    const RunResult r = run_firmware_on_host(healthy(40 * kNsPerS));
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << describe(r);
    std::vector<std::string> expected = kBringUp;
    expected.insert(expected.end(), kScript.begin(), kScript.end());
    // Nothing more until the continuous wave ends (65535 s later).
    EXPECT_EQ(texts(lines_of(r)), expected) << describe(r);
}

TEST(Script, StepsFollowEachOther2000MsApart) {
    const RunResult& r = quiet_run();
    const auto lines = lines_of(r);
    // The lines that start a step, in order; the step timer is restarted right after each
    // of them is queued, which is when its first character leaves (the queue is empty by
    // then), so step lines start 2000 ms apart, with one tick of jitter either way and a
    // character time.
    std::vector<Line> steps;
    for (const Line& l : lines) {
        if (l.text.rfind("lora ", 0) == 0 && l.text != "lora init finish.\r\n") {
            steps.push_back(l);
        }
    }
    ASSERT_EQ(steps.size(), 10u) << describe(r);
    const std::size_t init = find_line(lines, "lora init finish.\r\n");
    ASSERT_LT(init, lines.size());
    // The init line was queued behind the bring-up's lines: its start only bounds the
    // first step from above.
    EXPECT_LE(steps[0].first - lines[init].first, (kStepMs + 1) * kNsPerMs + kCharNs);
    for (std::size_t k = 1; k < steps.size(); k++) {
        const Nanos spacing = steps[k].first - steps[k - 1].first;
        EXPECT_GE(spacing, (kStepMs - 1) * kNsPerMs) << "step " << k << ": " << steps[k].text;
        EXPECT_LE(spacing, (kStepMs + 1) * kNsPerMs + kCharNs)
            << "step " << k << ": " << steps[k].text;
    }
}

TEST(Script, TxDoneRearmsReceptionBeforeItsLine) {
    const RunResult& r = quiet_run();
    std::size_t search_from = 0;
    int checked = 0;
    for (const std::string marker : {"lora send :hello\r\n", "lora send :world\r\n"}) {
        const std::size_t send_at = r.console.find(marker, search_from);
        ASSERT_NE(send_at, std::string::npos) << describe(r);
        const std::size_t done_at = r.console.find("TxDone\r\n", send_at);
        ASSERT_NE(done_at, std::string::npos) << describe(r);
        search_from = done_at;
        // The 'T' was handed to the UART when its start bit began.
        const Nanos first_char_start = r.console_times[done_at] - kCharNs;
        const Nanos send_line = r.console_times[send_at];
        Nanos tx_start = 0;
        Nanos rx_armed = 0;
        for (const SpiFrame& f : r.spi_frames) {
            if (f.mosi.size() < 2 || f.mosi[0] != kWriteOpMode) {
                continue;
            }
            const std::uint8_t mode = f.mosi[1] & kModeMask;
            if (mode == kModeTx && f.end <= send_line + kCharNs * 20 && f.start >= tx_start &&
                f.end <= first_char_start) {
                tx_start = f.start;
            }
            if (tx_start != 0 && f.start > tx_start && mode == kModeRxContinuous &&
                (f.mosi[1] & kLongRangeMode) != 0 && f.end <= first_char_start) {
                rx_armed = f.end;
            }
        }
        ASSERT_NE(tx_start, 0u) << "no switch to transmit for " << marker;
        EXPECT_NE(rx_armed, 0u) << "no switch to continuous LoRa reception between " << marker
                                << " and the first byte of TxDone";
        checked++;
    }
    EXPECT_EQ(checked, 2);
}

// --- Bring-up failures ---

struct BusFault {
    const char* name;
    ChipFault fault;
    const char* read_back;      // what every register reads
    const char* driver_report;  // the driver's own line before the self-test, or ""
};

void PrintTo(const BusFault& c, std::ostream* os) {
    *os << c.name;
}

class BringUpFailure : public ::testing::TestWithParam<BusFault> {};

TEST_P(BringUpFailure, ReportsFailedAndRepeatsTheHintEveryTwoSeconds) {
    BoardConfig c = healthy(11 * kNsPerS);
    c.chip_fault = GetParam().fault;
    const RunResult r = run_firmware_on_host(c);
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << describe(r);
    const auto lines = lines_of(r);
    const std::string report = GetParam().driver_report;
    const std::size_t first = report.empty() ? 1 : 2;  // the self-test's first line
    ASSERT_GE(lines.size(), first + 4) << describe(r);
    const std::string value = GetParam().read_back;
    EXPECT_EQ(lines[0].text, "system start.\r\n");
    if (!report.empty()) {
        EXPECT_EQ(lines[1].text, report);
    }
    EXPECT_EQ(lines[first].text, "chip version = 0x" + value + "\r\n");
    EXPECT_EQ(lines[first + 1].text, "test_reg = 0x" + value + "\r\n");
    EXPECT_EQ(lines[first + 2].text, "spi read/write test failed\r\n");
    const std::string hint = "please check spi connect or your software.\r\n";
    const std::size_t first_hint = first + 3;
    // The first hint follows the verdict at once.
    EXPECT_LE(lines[first_hint].first - lines[first_hint - 1].last, 2 * kCharNs);
    std::size_t hints = 0;
    for (std::size_t i = first_hint; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].text, hint) << "line " << i;
        hints++;
        if (i > first_hint + 1) {
            // The wait starts once the line is queued, so hints start 2 s apart (the
            // delay lasts at least its time and less than one tick more). The first hint
            // waited in the queue behind the verdict, so its period is not counted.
            const Nanos period = lines[i].first - lines[i - 1].first;
            EXPECT_GE(period, kStepMs * kNsPerMs) << "hint " << hints;
            EXPECT_LE(period, (kStepMs + 1) * kNsPerMs + 2 * kCharNs) << "hint " << hints;
        }
    }
    // The hints start a few ms after power-on and come about every 2 s until 11 s.
    EXPECT_GE(hints, 5u);
    EXPECT_LE(hints, 6u);
    EXPECT_EQ(r.console.find("lora init finish."), std::string::npos);
}

// With MISO stuck high the calibration-running bit never clears (datasheet: RegImageCal bit
// 5 reads 1 while the calibration runs): the driver gives up after its bounded wait,
// says so, and start-up goes on to the self-test, which names the broken link.
INSTANTIATE_TEST_SUITE_P(
    Table, BringUpFailure,
    ::testing::Values(BusFault{"ChipAbsent", ChipFault::Absent, "00", ""},
                      BusFault{"MisoStuckHigh", ChipFault::MisoStuckHigh, "FF",
                               "radio error: image calibration did not finish\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reception ---

struct RxCase {
    const char* name;
    std::vector<std::uint8_t> payload;
    Nanos at;
};

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; i++) {
        v[i] = static_cast<std::uint8_t>(i);
    }
    return v;
}

void PrintTo(const RxCase& c, std::ostream* os) {
    *os << c.name;
}

class Reception : public ::testing::TestWithParam<RxCase> {};

// Before the first step (the board listens from "lora init finish." on), a peer on the
// same settings sends one packet; the report is the header and the dump, and the
// application's copy holds the payload.
TEST_P(Reception, PacketIsReportedAndCopied) {
    const RxCase& rc = GetParam();
    BoardConfig c = healthy(2 * kNsPerS);
    c.peers.push_back(peer_sending("peer", {PeerSend{rc.at, rc.payload, false}}));
    const std::string copy_path = ::testing::TempDir() + "loraprobe_rx_copy_" +
                                  std::string(rc.name) + "_" + std::to_string(::getpid());
    std::remove(copy_path.c_str());
    // Read the application's receive buffer inside the board's process, after the packet
    // and its dump and before the first step.
    c.setup = [copy_path](Board& board) {
        board.scheduler().post(1'900 * kNsPerMs, [copy_path] {
            std::ofstream out(copy_path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(LoRa_RX_buffer), BUFFER_SIZE);
        });
    };
    const RunResult r = run_firmware_on_host(c);
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << describe(r);
    const auto lines = lines_of(r);
    const std::size_t init = find_line(lines, "lora init finish.\r\n");
    ASSERT_LT(init + 2, lines.size()) << describe(r);
    const std::regex header("RxDone,size=" + std::to_string(rc.payload.size()) +
                            ",rssi=(-?[0-9]+),snr=(-?[0-9]+),data=\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[init + 1].text, m, header)) << describe(r);
    const int rssi = std::stoi(m[1]);
    const int snr = std::stoi(m[2]);
    EXPECT_LT(rssi, 0);
    EXPECT_GT(rssi, -140);
    // (datasheet: RegPktSnrValue is a signed quarter-dB byte, so at most about +32 dB)
    EXPECT_GT(snr, -20);
    EXPECT_LE(snr, 32);
    EXPECT_EQ(lines[init + 2].text, dump_line(rc.payload)) << describe(r);
    EXPECT_EQ(count_lines_starting(lines, "RxDone"), 1u) << describe(r);

    std::ifstream in(copy_path, std::ios::binary);
    ASSERT_TRUE(in) << "the board's process did not write its receive buffer";
    const std::vector<std::uint8_t> copy{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(copy.size(), BUFFER_SIZE);
    EXPECT_TRUE(std::equal(rc.payload.begin(), rc.payload.end(), copy.begin()))
        << "LoRa_RX_buffer does not start with the payload";
    std::remove(copy_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, Reception,
                         ::testing::Values(RxCase{"Hello", bytes("hello"), 1 * kNsPerS},
                                           // 255 bytes take about 1.3 s on air at SF9/125 kHz.
                                           RxCase{"Max255Bytes", counting(255), 300 * kNsPerMs},
                                           RxCase{"Empty", {}, 1 * kNsPerS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reception, HelloDumpIsExact) {
    BoardConfig c = healthy(2 * kNsPerS);
    c.peers.push_back(peer_sending("peer", {PeerSend{1 * kNsPerS, bytes("hello"), false}}));
    const RunResult r = run_firmware_on_host(c);
    EXPECT_NE(r.console.find(",data=\r\n[68] [65] [6C] [6C] [6F] \r\n"), std::string::npos)
        << describe(r);
}

TEST(Reception, CrcErrorIsReportedAndReceptionGoesOn) {
    BoardConfig c = healthy(2 * kNsPerS);
    c.peers.push_back(peer_sending("peer", {PeerSend{500 * kNsPerMs, bytes("hello"), true},
                                            PeerSend{1 * kNsPerS, bytes("again"), false}}));
    const RunResult r = run_firmware_on_host(c);
    const auto lines = lines_of(r);
    const std::size_t err = find_line(lines, "RxError\r\n");
    ASSERT_LT(err, lines.size()) << describe(r);
    ASSERT_LT(err + 2, lines.size()) << describe(r);
    EXPECT_EQ(lines[err + 1].text.rfind("RxDone,size=5,", 0), 0u) << describe(r);
    EXPECT_EQ(lines[err + 2].text, dump_line(bytes("again"))) << describe(r);
    EXPECT_EQ(count_lines_starting(lines, "RxDone"), 1u) << describe(r);
}

TEST(Reception, RssiFollowsTheLinkBudget) {
    BoardConfig c = healthy(2 * kNsPerS);
    PeerConfig near = peer_sending("near", {PeerSend{500 * kNsPerMs, bytes("near"), false}});
    near.path_loss_db = 90;
    PeerConfig far = peer_sending("far", {PeerSend{1 * kNsPerS, bytes("far"), false}});
    far.path_loss_db = 110;
    c.peers = {near, far};
    const RunResult r = run_firmware_on_host(c);
    const std::regex header("RxDone,size=[0-9]+,rssi=(-?[0-9]+),snr=(-?[0-9]+),data=\r\n");
    std::vector<int> rssi;
    for (const Line& l : lines_of(r)) {
        std::smatch m;
        if (std::regex_match(l.text, m, header)) {
            rssi.push_back(std::stoi(m[1]));
        }
    }
    ASSERT_EQ(rssi.size(), 2u) << describe(r);
    EXPECT_NEAR(rssi[0] - rssi[1], 20, 3) << describe(r);
}

TEST(Reception, PacketsDuringTheWaitingStepsNeedNoNewReceiveCall) {
    const Nanos step2 = line_time(quiet_run(), "lora waiting to receive\r\n");
    ASSERT_NE(step2, 0u);
    BoardConfig c = healthy(step2 + 5 * kNsPerS);
    c.peers.push_back(
        peer_sending("peer", {PeerSend{step2 + 500 * kNsPerMs, bytes("one"), false},
                              PeerSend{step2 + 2'700 * kNsPerMs, bytes("two"), false}}));
    const RunResult r = run_firmware_on_host(c);
    const auto lines = lines_of(r);
    const std::size_t one = find_line(lines, dump_line(bytes("one")));
    const std::size_t two = find_line(lines, dump_line(bytes("two")));
    ASSERT_LT(one, lines.size()) << describe(r);
    ASSERT_LT(two, lines.size()) << describe(r);
    // Between the two reports nothing switches the chip's mode: it is still receiving.
    for (const SpiFrame& f : r.spi_frames) {
        if (f.start > lines[one].last && f.end < lines[two].first) {
            EXPECT_FALSE(f.mosi.size() >= 2 && f.mosi[0] == kWriteOpMode)
                << "RegOpMode written at " << f.start << " ns";
        }
    }
}

// --- Transmission ---

TEST(Transmission, PeerSeesBothPacketsWithTheLinkSettings) {
    BoardConfig c = healthy(6 * kNsPerS);
    c.peers.push_back(listener());
    const RunResult r = run_firmware_on_host(c);
    ASSERT_EQ(r.peer_logs.size(), 1u) << describe(r);
    const auto& heard = r.peer_logs[0].heard;
    ASSERT_EQ(heard.size(), 2u) << describe(r);
    const char* expected[] = {"hello", "world"};
    for (std::size_t i = 0; i < 2; i++) {
        const Transmission& tx = heard[i].tx;
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(tx.payload, bytes(expected[i]));  // five bytes, no terminating zero
        EXPECT_TRUE(heard[i].crc_ok);
        EXPECT_EQ(tx.modulation, Modulation::LoRa);
        EXPECT_EQ(tx.frequency_hz, 470'000'000u);
        EXPECT_EQ(tx.lora.spreading_factor, 9);
        EXPECT_EQ(tx.lora.bandwidth_hz, 125'000u);
        EXPECT_EQ(tx.lora.coding_rate, 1);  // 4/5
        EXPECT_EQ(tx.lora.preamble_symbols, 8);
        EXPECT_TRUE(tx.lora.crc_on);
        EXPECT_FALSE(tx.lora.implicit_header);
        EXPECT_FALSE(tx.lora.iq_inverted);
        EXPECT_EQ(tx.lora.sync_word, 0x12);
        EXPECT_EQ(tx.power_dbm, 20);
    }
}

TEST(Transmission, PacketDuringSleepIsLostAndAfterWakeUpIsReceived) {
    const Nanos sleep = line_time(quiet_run(), "lora sleep\r\n");
    const Nanos wake = line_time(quiet_run(), "lora wake up\r\n");
    ASSERT_NE(sleep, 0u);
    ASSERT_GT(wake, sleep + kStepMs * kNsPerMs - 10 * kNsPerMs);
    BoardConfig c = healthy(wake + 2 * kNsPerS);
    c.peers.push_back(
        peer_sending("peer", {PeerSend{sleep + 500 * kNsPerMs, bytes("sleep"), false},
                              PeerSend{wake + 500 * kNsPerMs, bytes("awake"), false}}));
    const RunResult r = run_firmware_on_host(c);
    const auto lines = lines_of(r);
    EXPECT_EQ(count_lines_starting(lines, "RxDone"), 1u) << describe(r);
    const std::size_t woke = find_line(lines, "lora wake up\r\n");
    const std::size_t awake = find_line(lines, dump_line(bytes("awake")));
    ASSERT_LT(woke, lines.size()) << describe(r);
    EXPECT_GT(awake, woke) << describe(r);
    EXPECT_LT(awake, lines.size()) << describe(r);
    EXPECT_EQ(find_line(lines, dump_line(bytes("sleep"))), lines.size()) << describe(r);
    // The lost packet did go out on the air.
    ASSERT_EQ(r.peer_logs.size(), 1u);
    EXPECT_EQ(r.peer_logs[0].sent.size(), 2u);
}

// --- The chip model's datasheet rules over the whole script ---

// The script programs +20 dBm and raises RegOcp above the PA's 120 mA with it, so half a
// minute of traffic breaks no rule (the carrier's duty cycle is judged over an hour).
TEST(DatasheetRules, WholeScriptWithTrafficBreaksNoRule) {
    BoardConfig c = healthy(30 * kNsPerS);
    PeerConfig echo = listener("echo");
    echo.echo = true;
    echo.sends = {PeerSend{1 * kNsPerS, bytes("before"), false},
                  PeerSend{9 * kNsPerS, bytes("waiting"), false},
                  PeerSend{11 * kNsPerS, counting(255), false},
                  PeerSend{13 * kNsPerS, bytes("bad"), true}};
    c.peers = {echo};
    const RunResult r = run_firmware_on_host(c);
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << describe(r);
    EXPECT_NE(r.console.find("lora tx continuous wave\r\n"), std::string::npos) << describe(r);
    EXPECT_NE(r.console.find("RxError\r\n"), std::string::npos) << describe(r);
    EXPECT_TRUE(r.warnings.empty()) << describe(r);
}

}  // namespace
}  // namespace sim
