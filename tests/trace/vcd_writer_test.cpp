/*
 * Feeds VcdWriter hand-made pin changes and checks the VCD text on disk, then has sigrok-cli
 * decode a synthetic recording of SPI frames and UART characters. The VcdFile fixture supplies a
 * path in a temporary directory; slurp reads the file back and changes drops the header and
 * initial values, leaving timestamps and value lines to compare. Changes wait in the writer's
 * queue until settle or the destructor writes them, so a test must do one or the other before it
 * reads the file.
 */
#include "sim/trace/vcd_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/trace/waveform.h"
#include "support/command.h"
#include "support/sigrok.h"

namespace sim::trace {
namespace {

using test_support::hex_line;
using test_support::run_command;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines after $enddefinitions and the initial $dumpvars block.
std::vector<std::string> changes(const std::string& vcd) {
    // Without a $dumpvars block, find gives npos and substr throws std::out_of_range, which fails
    // the calling test.
    std::istringstream in(vcd.substr(vcd.find("$dumpvars")));
    std::vector<std::string> lines;
    std::string line;
    bool in_dump = true;
    while (std::getline(in, line)) {
        if (in_dump) {
            // The $end line clears the flag but is itself skipped, so collecting starts on the
            // line after it.
            in_dump = line != "$end";
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

class VcdFile : public testing::Test {
  protected:
    test_support::TempDir dir_;
    // Initialised from dir_, which must therefore stay declared above it.
    std::string path_ = dir_.file("board.vcd");
};

TEST_F(VcdFile, HeaderNamesEveryPinAtOneNanosecond) {
    { VcdWriter vcd(path_); }
    const std::string text = slurp(path_);
    EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
    for (const char* name : {"nss", "sck", "mosi", "miso", "nreset", "dio0", "dio1", "dio2", "dio3",
                             "dio4", "dio5", "usart1_tx", "usart1_rx"}) {
        // The space before and " $end" after make the whole name match, not a part of a longer
        // one.
        EXPECT_NE(text.find(std::string(" ") + name + " $end"), std::string::npos) << name;
    }
    EXPECT_TRUE(changes(text).empty());
}

TEST_F(VcdFile, WritesOnlyChangesInTimeOrder) {
    VcdWriter vcd(path_);
    // Queued out of order, one of them a no-op (NSS is already high), a glitch within one
    // nanosecond on DIO1 that must vanish.
    vcd.change({300, Pin::Dio0, true});
    vcd.change({100, Pin::Nss, true});
    vcd.change({200, Pin::Dio0, false});
    vcd.change({100, Pin::Dio0, true});
    vcd.change({250, Pin::Dio1, true});
    vcd.change({250, Pin::Dio1, false});
    vcd.settle(1'000);
    // Identifiers count up from '!' in header order, so Dio0, the sixth pin, is '&'. Time 250 must
    // not appear even as a bare timestamp, since Dio1 ends where it began.
    const std::vector<std::string> expected = {"#100", "1&", "#200", "0&", "#300", "1&"};
    EXPECT_EQ(changes(slurp(path_)), expected);
    EXPECT_EQ(vcd.queued(), 0u);
}

TEST_F(VcdFile, SettledPartIsInTheFileAndFinal) {
    VcdWriter vcd(path_);
    vcd.change({500, Pin::Sck, true});
    vcd.change({1'500, Pin::Sck, false});
    vcd.settle(1'000);
    // On disk before the writer is done: a crash now would leave exactly this.
    const std::vector<std::string> settled = {"#500", "1\""};
    EXPECT_EQ(changes(slurp(path_)), settled);
    EXPECT_EQ(vcd.queued(), 1u);
    // Time already settled is closed to new changes, but the boundary itself, 1,000, is still
    // accepted.
    EXPECT_THROW(vcd.change({999, Pin::Mosi, true}), std::invalid_argument);
    EXPECT_NO_THROW(vcd.change({1'000, Pin::Mosi, true}));
}

TEST_F(VcdFile, DestructorWritesWhatIsQueued) {
    {
        VcdWriter vcd(path_);
        // Low is a change here because the receive line starts high; a change to high would leave
        // nothing to write.
        vcd.change({42, Pin::Usart1Rx, false});
    }
    const std::vector<std::string> expected = {"#42", "0-"};
    EXPECT_EQ(changes(slurp(path_)), expected);
}

TEST(VcdWriter, UnwritablePathThrowsNamingIt) {
    // Another exception type would pass this handler and be reported by GoogleTest as a failure.
    try {
        VcdWriter vcd("/nonexistent-dir/x.vcd");
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.vcd"), std::string::npos);
    }
}

// --- judged by sigrok-cli's decoders -------------------------------------------------------

struct SpiFrame {
    // Both directions share one clock, so the two vectors must have equal length or spi_frame
    // throws.
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
};

std::vector<std::string> sigrok(const std::string& vcd, const std::string& decoder,
                                const std::string& annotation) {
    return test_support::sigrok_annotations(vcd, decoder, annotation);
}

class SigrokJudge : public VcdFile {
  protected:
    void SetUp() override {
        if (!test_support::on_path("sigrok-cli")) {
            GTEST_SKIP() << "sigrok-cli not installed (scripts/setup.sh installs it)";
        }
    }
};

TEST_F(SigrokJudge, SpiDecoderReadsBackEveryFrameWhileUartOverlaps) {
    // Register accesses as the transceiver sees them: a write with its address bit set, a
    // single read, a FIFO burst read, at 1 MHz and 4.5 MHz (odd half periods round down).
    const std::vector<SpiFrame> frames = {
        {{0x81, 0x80}, {0x00, 0x00}},
        {{0x42, 0x00}, {0x00, 0x12}},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0xDE, 0xAD, 0xBE, 0xEF}},
        {{0x12, 0xFF}, {0x00, 0x48}},
    };
    const std::string console = "Hi\r\n";
    {
        VcdWriter vcd(path_);
        std::vector<Edge> edges;
        Nanos t = 10'000;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Nanos period = i % 2 == 0 ? 1'000 : 222;
            // The gap keeps NSS high between frames so that they decode as separate transfers. The
            // first runs from 10,000 to 27,000 ns (16 bits of 1,000 plus two halves of 500), and
            // the next starts at 30,000.
            t = spi_frame(t, period, frames[i].mosi, frames[i].miso, edges) + 3'000;
        }
        // The console runs at the same time as the SPI frames.
        Nanos u = 12'345;
        for (const char c : console) {
            // Each character starts where the previous stop bit ended, so the line carries them
            // back to back.
            u = uart_byte(Pin::Usart1Tx, u, 115'200, static_cast<std::uint8_t>(c), edges);
        }
        uart_byte(Pin::Usart1Rx, 20'000, 115'200, 'x', edges);
        // The edges are grouped by signal, not sorted by time; the writer has to interleave them.
        vcd.change(edges);
        // The console finishes last, near 359,600 ns (40 bits of about 8,681 ns after 12,345), so
        // this settles every edge.
        vcd.settle(u + 10'000);
    }
    std::vector<std::string> want_mosi;
    std::vector<std::string> want_miso;
    for (const SpiFrame& f : frames) {
        want_mosi.push_back(hex_line(f.mosi));
        want_miso.push_back(hex_line(f.miso));
    }
    const std::string spi = "spi:clk=sck:mosi=mosi:miso=miso:cs=nss";
    EXPECT_EQ(sigrok(path_, spi, "spi=mosi-transfer"), want_mosi);
    EXPECT_EQ(sigrok(path_, spi, "spi=miso-transfer"), want_miso);

    // The decoder's rx input is the board's transmit line: rx-data yields the console, tx-data the
    // typed 'x', 0x78.
    const std::string uart = "uart:rx=usart1_tx:tx=usart1_rx:baudrate=115200:format=hex";
    std::vector<std::string> want_tx;
    for (const char c : console) {
        want_tx.push_back(hex_line({static_cast<std::uint8_t>(c)}));
    }
    EXPECT_EQ(sigrok(path_, uart, "uart=rx-data"), want_tx);
    EXPECT_EQ(sigrok(path_, uart, "uart=tx-data"), std::vector<std::string>{"78"});
}

}  // namespace
}  // namespace sim::trace
