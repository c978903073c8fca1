// The board's pins as a VCD, judged by sigrok-cli's SPI and UART decoders: what they read
// back from the file must be exactly the transfers and characters the board saw.
#include "sim/trace/vcd_recorder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runners/host/host_runner.h"
#include "support/command.h"
#include "support/sigrok.h"

namespace sim {
namespace {

using test_support::hex_line;

// Idle stretches longer than 1 ms are squeezed so that sigrok does not expand seconds of
// quiet into nanosecond samples; no bit of 115200 bit/s or SPI lasts that long.
std::vector<std::string> decode(const std::string& vcd, const std::string& decoder,
                                const std::string& annotation) {
    return test_support::sigrok_annotations(vcd, decoder, annotation, "vcd:compress=1000000");
}

class BoardVcd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test_support::on_path("sigrok-cli")) {
            GTEST_SKIP() << "sigrok-cli not installed (scripts/setup.sh installs it)";
        }
        path_ = (std::filesystem::temp_directory_path() /
                 ("board-vcd-" + std::to_string(::getpid()) + ".vcd"))
                    .string();
    }
    void TearDown() override { std::filesystem::remove(path_); }
    std::string path_;
};

// Boot, the bus self-test and the radio set-up: hundreds of register accesses while the
// console prints, and two characters typed on the terminal side.
TEST_F(BoardVcd, SigrokReadsTheBoardsSpiFramesAndBothUartLines) {
    BoardConfig config;
    config.until = 1500 * kNsPerMs;
    const std::string path = path_;
    config.setup = [path, until = config.until](Board& board) {
        auto recorder = std::make_shared<VcdRecorder>(board, path);
        recorder->end_at(until);
        board.keep(recorder);
        auto typing = std::make_shared<Event>(board.scheduler().at(200 * kNsPerMs, [&board] {
            board.send_to_usart1('o');
            board.send_to_usart1('k');
        }));
        board.keep(typing);
    };
    const RunResult r = run_firmware_on_host(config);
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << r.reason;
    ASSERT_GT(r.spi_frames.size(), 20u);

    std::vector<std::string> want_mosi;
    std::vector<std::string> want_miso;
    for (const SpiFrame& f : r.spi_frames) {
        want_mosi.push_back(hex_line(f.mosi));
        want_miso.push_back(hex_line(f.miso));
    }
    const std::string spi = "spi:clk=sck:mosi=mosi:miso=miso:cs=nss";
    EXPECT_EQ(decode(path_, spi, "spi=mosi-transfer"), want_mosi);
    EXPECT_EQ(decode(path_, spi, "spi=miso-transfer"), want_miso);

    std::vector<std::string> want_tx;
    for (const char c : r.console) {
        want_tx.push_back(hex_line({static_cast<std::uint8_t>(c)}));
    }
    const std::string uart = "uart:rx=usart1_tx:tx=usart1_rx:baudrate=115200:format=hex";
    EXPECT_EQ(decode(path_, uart, "uart=rx-data"), want_tx);
    EXPECT_EQ(decode(path_, uart, "uart=tx-data"), (std::vector<std::string>{"6F", "6B"}));
}

}  // namespace
}  // namespace sim
