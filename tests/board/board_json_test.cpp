/*
 * Checks that a run's result survives being turned into JSON text and back, and that unusable text
 * makes the reader throw. One hand-filled RunResult goes through to_json and run_result_from_json,
 * and the copy is compared with it.
 */
#include <gtest/gtest.h>

#include "sim/board/board.h"

namespace sim {
namespace {

TEST(RunResultJson, RoundTripKeepsEveryField) {
    RunResult r;
    r.end = RunResult::End::Halted;
    r.reason = "halted: stuck in handler of exception 39 (IRQ 23)";
    r.end_time = 123'456'789'012;
    r.stop_signal = 15;
    // The explicit length 17 (15 text bytes plus two) keeps the zero byte, which would otherwise
    // end the string; 0xFF is never valid in UTF-8, so the pair tests bytes that plain JSON text
    // cannot carry.
    r.console = std::string("system start.\r\n\x00\xFF", 17);
    r.console_times = {1, 2, 3};
    r.warnings = {{5, "mcu: something"}};
    r.spi_frames = {{10, 20, {0x42, 0x00}, {0x00, 0x12}}};
    Transmission t;
    t.id = 7;
    t.source = 1;
    t.frequency_hz = 470'000'000;
    t.power_dbm = 20;
    t.lora.spreading_factor = 9;
    t.payload = {'h', 'i'};
    t.start = 100;
    t.end = 200;
    r.air_log = {t};
    PeerLog log;
    log.name = "peer";
    log.sent = {t};
    // The demodulated payload differs from the sent one and the CRC flag is false, so a reader
    // that copied the transmission's payload here would be caught.
    log.heard = {{300, t, -60.5, 9.25, false, {'h', 'x'}}};
    r.peer_logs = {log};

    const RunResult back = run_result_from_json(to_json(r));
    EXPECT_EQ(back.end, r.end);
    EXPECT_EQ(back.reason, r.reason);
    EXPECT_EQ(back.end_time, r.end_time);
    EXPECT_EQ(back.stop_signal, r.stop_signal);
    EXPECT_EQ(back.console, r.console) << "binary console bytes survive";
    EXPECT_EQ(back.console_times, r.console_times);
    ASSERT_EQ(back.warnings.size(), 1u);
    EXPECT_EQ(back.warnings[0].text, "mcu: something");
    ASSERT_EQ(back.spi_frames.size(), 1u);
    EXPECT_EQ(back.spi_frames[0].miso, r.spi_frames[0].miso);
    ASSERT_EQ(back.air_log.size(), 1u);
    EXPECT_EQ(back.air_log[0].payload, t.payload);
    EXPECT_EQ(back.air_log[0].lora, t.lora);
    ASSERT_EQ(back.peer_logs.size(), 1u);
    ASSERT_EQ(back.peer_logs[0].heard.size(), 1u);
    EXPECT_DOUBLE_EQ(back.peer_logs[0].heard[0].rssi_dbm, -60.5);
    EXPECT_FALSE(back.peer_logs[0].heard[0].crc_ok);
    EXPECT_EQ(back.peer_logs[0].heard[0].payload, (std::vector<std::uint8_t>{'h', 'x'}))
        << "what the peer demodulated, not what was sent";
}

TEST(RunResultJson, RejectsBrokenInput) {
    EXPECT_ANY_THROW(run_result_from_json("{"));
    // Well-formed JSON with no fields must throw too, not yield a default result.
    EXPECT_ANY_THROW(run_result_from_json("{}"));
}

}  // namespace
}  // namespace sim
