// The firmware's start-up on the virtual board: boot order, console start line, the
// crystal failure path and the routing of the EXTI lines.
//
// Each run happens in a child process (fresh statics, as after reset). Observations made
// inside the run are written to a file the test reads afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "runners/host/host_runner.h"
#include "sim/board/board.h"

namespace {

using sim::kNsPerMs;
using sim::Port;

constexpr std::uint32_t kExtiPr = 0x40010414u;  // EXTI pending register
constexpr std::uint32_t kExtiImr = 0x40010400u;

// A temporary file the child writes "key=value" lines to.
class Notes {
  public:
    Notes() {
        char path[] = "/tmp/lp_fw_boot_XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
            path_ = path;
        }
    }
    ~Notes() {
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    bool ok() const { return !path_.empty(); }

    void write(const std::string& key, std::uint64_t value) const {
        std::ofstream out(path_, std::ios::app);
        out << key << '=' << value << '\n';
    }

    std::map<std::string, std::uint64_t> read() const {
        std::map<std::string, std::uint64_t> values;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
            }
        }
        return values;
    }

  private:
    std::string path_;
};

TEST(FirmwareBoot, CrystalFailurePrintsNothingAndHaltsWithInterruptsMasked) {
    sim::BoardConfig config;
    config.until = 2 * sim::kNsPerS;
    config.mcu.hse_fails = true;
    const sim::RunResult result = sim::run_firmware_on_host(config);

    EXPECT_EQ(result.console, "");
    EXPECT_EQ(result.end, sim::RunResult::End::Halted) << result.reason;
    EXPECT_NE(result.reason.find("interrupts masked"), std::string::npos) << result.reason;
    // The crystal is given its start-up time-out of about 100 ms, measured with the tick.
    EXPECT_GE(result.end_time, 100 * kNsPerMs) << result.reason;
    EXPECT_LT(result.end_time, 120 * kNsPerMs) << result.reason;
}

TEST(FirmwareBoot, FirstConsoleOutputIsTheStartLineWithPinsAtTheirStartLevels) {
    Notes notes;
    ASSERT_TRUE(notes.ok());
    sim::BoardConfig config;
    config.until = 300 * kNsPerMs;
    config.setup = [&notes](sim::Board& board) {
        // Sample the pins when the transceiver set-up begins (the reset line first falls):
        // the platform is configured by then, and the start line must already be on its
        // way (the console queue sends it while the firmware goes on).
        auto sampled = std::make_shared<bool>(false);
        board.mcu().on_output_change([&notes, &board, sampled](Port port, int pin, bool level) {
            if (*sampled || port != Port::F || pin != 6 || level) {
                return;
            }
            *sampled = true;
            sim::Mcu& mcu = board.mcu();
            notes.write("setup_at", board.scheduler().now());
            notes.write("hclk", mcu.hclk_hz());
            notes.write("pf6_out", mcu.is_output(Port::F, 6) ? 1 : 0);
            notes.write("pf6", 1);  // high until this very edge
            notes.write("pa4", mcu.output_level(Port::A, 4) ? 1 : 0);
            notes.write("pa0", mcu.output_level(Port::A, 0) ? 1 : 0);
            notes.write("pa1", mcu.output_level(Port::A, 1) ? 1 : 0);
        });
    };
    const sim::RunResult result = sim::run_firmware_on_host(config);

    ASSERT_EQ(result.console.rfind("system start.\r\n", 0), 0u)
        << "console: " << result.console << "\nend: " << result.reason;
    const auto seen = notes.read();
    ASSERT_EQ(seen.count("hclk"), 1u);
    EXPECT_EQ(seen.at("hclk"), 48'000'000u);
    EXPECT_EQ(seen.at("pf6_out"), 1u);
    EXPECT_EQ(seen.at("pf6"), 1u) << "transceiver reset released";
    EXPECT_EQ(seen.at("pa4"), 1u) << "chip select idle high";
    EXPECT_EQ(seen.at("pa0"), 0u);
    EXPECT_EQ(seen.at("pa1"), 0u);
    // The start line was queued before the transceiver set-up began: its first character
    // was on the wire by then, or behind the idle frame that enabling the transmitter sends.
    constexpr sim::Nanos kCharNs = 10 * sim::kNsPerS / 115200;
    ASSERT_FALSE(result.console_times.empty());
    EXPECT_LE(result.console_times.front() - 2 * kCharNs, seen.at("setup_at"));
}

// A rising edge on PF0..PF4 enters EXTI0..EXTI4, whose handler clears exactly its own
// pending bit (a wrong mask would leave it set); PF5's line latches but interrupts
// nobody, so its pending bit stays and the board does not stop in the default handler.
TEST(FirmwareBoot, DioEdgesReachTheirOwnExtiLinesAndPf5InterruptsNobody) {
    Notes notes;
    ASSERT_TRUE(notes.ok());
    sim::BoardConfig config;
    config.until = 400 * kNsPerMs;
    // No chip: nothing else drives the DIO lines.
    config.chip_fault = sim::ChipFault::Absent;
    config.setup = [&notes](sim::Board& board) {
        sim::Scheduler& sched = board.scheduler();
        constexpr sim::Nanos kStart = 200 * kNsPerMs;  // well after the pin set-up
        for (int pin = 0; pin <= 5; ++pin) {
            const sim::Nanos at = kStart + static_cast<sim::Nanos>(pin) * 10 * kNsPerMs;
            sched.post(at, [&board, pin] { board.mcu().set_input(Port::F, pin, true); });
            sched.post(at + 2 * kNsPerMs, [&board, &notes, pin] {
                sim::Mcu& mcu = board.mcu();
                notes.write("pr_after_pf" + std::to_string(pin), mcu.read(kExtiPr));
                notes.write("imr", mcu.read(kExtiImr));
                mcu.set_input(Port::F, pin, false);
            });
        }
    };
    const sim::RunResult result = sim::run_firmware_on_host(config);

    EXPECT_EQ(result.end, sim::RunResult::End::TimeReached) << result.reason;
    const auto seen = notes.read();
    ASSERT_EQ(seen.count("imr"), 1u) << "the checks did not run";
    EXPECT_EQ(seen.at("imr") & 0x3Fu, 0x3Fu) << "lines 0..5 unmasked";
    for (int pin = 0; pin <= 4; ++pin) {
        const std::string key = "pr_after_pf" + std::to_string(pin);
        ASSERT_EQ(seen.count(key), 1u) << key;
        EXPECT_EQ(seen.at(key) & 0x1Fu, 0u) << key << ": a line 0..4 bit stayed pending";
    }
    ASSERT_EQ(seen.count("pr_after_pf5"), 1u);
    EXPECT_EQ(seen.at("pr_after_pf5") & 0x20u, 0x20u) << "line 5 latches, nobody clears it";
}

// Every transceiver frame on the bus: an address byte with the direction in bit 7, then
// data; a read clocks out 0x00 after its address byte, never anything else.
TEST(FirmwareBus, FramesCarryTheDirectionBitAndReadsSendZeroFiller) {
    sim::BoardConfig config;
    config.until = 3 * sim::kNsPerS;
    const sim::RunResult result = sim::run_firmware_on_host(config);

    ASSERT_FALSE(result.spi_frames.empty()) << result.reason;
    std::size_t reads = 0;
    std::size_t writes = 0;
    for (std::size_t i = 0; i < result.spi_frames.size(); ++i) {
        const sim::SpiFrame& frame = result.spi_frames[i];
        ASSERT_GE(frame.mosi.size(), 1u) << "frame " << i;
        ASSERT_LE(frame.mosi.size(), 256u) << "frame " << i;
        if ((frame.mosi[0] & 0x80u) != 0) {
            ++writes;
            continue;
        }
        ++reads;
        for (std::size_t b = 1; b < frame.mosi.size(); ++b) {
            ASSERT_EQ(frame.mosi[b], 0x00u) << "read frame " << i << " byte " << b;
        }
    }
    EXPECT_GT(reads, 0u);
    EXPECT_GT(writes, 0u);
    EXPECT_NE(result.console.find("spi read/write test passed"), std::string::npos)
        << result.console;
}

// The reset pulse: PF6 is driven low, then high, and the chip gets at least 5 ms (the
// 6 ms delay, less at most one tick of phase) before the next frame.
TEST(FirmwareBus, ResetPulseIsFollowedByTheRecoveryDelayBeforeAnyFrame) {
    Notes notes;
    ASSERT_TRUE(notes.ok());
    sim::BoardConfig config;
    config.until = 500 * kNsPerMs;
    config.setup = [&notes](sim::Board& board) {
        board.mcu().on_output_change([&notes, &board](Port port, int pin, bool level) {
            if (port == Port::F && pin == 6) {
                notes.write(level ? "pf6_high" : "pf6_low", board.scheduler().now());
            }
        });
    };
    const sim::RunResult result = sim::run_firmware_on_host(config);

    const auto seen = notes.read();
    ASSERT_EQ(seen.count("pf6_low"), 1u) << "no reset pulse seen";
    ASSERT_EQ(seen.count("pf6_high"), 1u) << "reset never released";
    const sim::Nanos low = seen.at("pf6_low");
    const sim::Nanos high = seen.at("pf6_high");
    ASSERT_GT(high, low);
    for (const sim::SpiFrame& frame : result.spi_frames) {
        if (frame.start > low) {
            EXPECT_GE(frame.start, high + 5 * kNsPerMs) << "frame too soon after reset";
            break;
        }
    }
}

// A delay that starts just before a tick edge must still last its whole millisecond, so
// the chip never sees a pulse shorter than its 100 us.
TEST(FirmwareBus, ResetPulseLastsAtLeastOneMillisecond) {
    Notes notes;
    ASSERT_TRUE(notes.ok());
    sim::BoardConfig config;
    config.until = 400 * kNsPerMs;
    config.setup = [&notes](sim::Board& board) {
        board.mcu().on_output_change([&notes, &board](Port port, int pin, bool level) {
            if (port == Port::F && pin == 6) {
                notes.write(level ? "pf6_high" : "pf6_low", board.scheduler().now());
            }
        });
    };
    const sim::RunResult result = sim::run_firmware_on_host(config);
    const auto seen = notes.read();
    ASSERT_EQ(seen.count("pf6_low"), 1u);
    ASSERT_EQ(seen.count("pf6_high"), 1u);
    EXPECT_GE(seen.at("pf6_high") - seen.at("pf6_low"), 1 * kNsPerMs);
    for (const sim::Warning& w : result.warnings) {
        EXPECT_EQ(w.text.find("reset pulse shorter"), std::string::npos) << w.text;
    }
}

// A chip whose image calibration never ends is reported on the console once (one 50 ms
// wait, not one per calibration point), and start-up goes on: the self-test judges the
// bus, and here the bus works.
TEST(FirmwareRadio, CalibrationThatNeverEndsIsReportedOnceAndStartUpGoesOn) {
    sim::BoardConfig config;
    config.until = 1 * sim::kNsPerS;
    config.calibration_never_ends = true;
    const sim::RunResult result = sim::run_firmware_on_host(config);

    EXPECT_EQ(result.console,
              "system start.\r\nradio error: image calibration did not finish\r\n"
              "chip version = 0x12\r\ntest_reg = 0x11\r\nspi read/write test passed\r\n"
              "lora init finish.\r\n");
    EXPECT_EQ(result.end, sim::RunResult::End::TimeReached) << result.reason;
}

}  // namespace
