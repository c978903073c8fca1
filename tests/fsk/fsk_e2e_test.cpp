// The FSK link test application end to end on the virtual board: the real driver, the
// chip model, one echoing peer per link channel. For every case of the table (link bit
// rate and length format x packet length x the state the radio is in when asked to send
// x console load), the peer must hear exactly the bytes the board sent, and the board must
// report exactly the bytes the peer echoed; an error may be reported, a wrong success
// never. The table here is the judge's own copy of the application's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runners/host/host_runner.h"
#include "sim/board/board.h"
#include "support/fsk_link.h"

namespace {

using namespace sim;
using namespace test_support::fsk;

std::vector<std::string> console_lines(const std::string& console) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < console.size()) {
        const std::size_t end = console.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(console.substr(at));
            break;
        }
        lines.push_back(console.substr(at, end + 1 - at));
        at = end + 1;
    }
    return lines;
}

// Falling edges of DIO1 (PF1), written by the board's process, read back by the test.
std::string edge_file() {
    static const std::string path =
        ::testing::TempDir() + "loraprobe_fsk_dio1_" + std::to_string(::getpid());
    return path;
}

const RunResult& run() {
    static const RunResult result = [] {
        std::remove(edge_file().c_str());
        BoardConfig c = link_test_board(40 * kNsPerS);
        c.setup = [](Board& board) {
            board.add_pin_observer([&board](Port port, int pin, bool level) {
                if (port == Port::F && pin == 1 && !level) {
                    std::ofstream(edge_file(), std::ios::app) << board.scheduler().now() << '\n';
                }
            });
        };
        RunResult r = run_firmware_on_host(c);
        if (std::getenv("LORAPROBE_SHOW_CONSOLE") != nullptr) {
            std::fputs(r.console.c_str(), stderr);  // to replay a case by eye
            for (const Warning& w : r.warnings) {
                std::fprintf(stderr, "warning at %llu ns: %s\n",
                             static_cast<unsigned long long>(w.time), w.text.c_str());
            }
            for (const Transmission& t : r.air_log) {
                std::fprintf(stderr, "air: %llu..%llu ns, %zu bytes at %u Hz\n",
                             static_cast<unsigned long long>(t.start),
                             static_cast<unsigned long long>(t.end), t.payload.size(),
                             t.frequency_hz);
            }
        }
        return r;
    }();
    return result;
}

struct CaseReport {
    std::vector<std::string> lines;  // from the case line up to the next one
};

// The lines of each case, keyed by link and number.
std::vector<std::vector<CaseReport>> split_cases(const std::vector<std::string>& lines) {
    std::vector<std::vector<CaseReport>> cases(std::size(kLinks),
                                               std::vector<CaseReport>(std::size(kLengths)));
    CaseReport* current = nullptr;
    for (const std::string& line : lines) {
        unsigned link = 0, number = 0;
        if (std::sscanf(line.c_str(), "case %u.%u:", &link, &number) == 2 &&
            link < std::size(kLinks) && number < std::size(kLengths)) {
            current = &cases[link][number];
        } else if (line == "fsk test done.\r\n") {
            current = nullptr;
        }
        if (current != nullptr) {
            current->lines.push_back(line);
        }
    }
    return cases;
}

TEST(FskLink, EveryCaseSendsAndReceivesExactlyItsBytesOrReportsAnError) {
    const RunResult& r = run();
    ASSERT_EQ(r.end, RunResult::End::TimeReached) << r.reason;
    const auto lines = console_lines(r.console);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "system start.\r\n");
    EXPECT_NE(r.console.find("fsk test done.\r\n"), std::string::npos)
        << "the table did not finish within the run";
    const auto cases = split_cases(lines);
    std::size_t failures = 0;
    for (std::size_t k = 0; k < std::size(kLinks); k++) {
        std::size_t heard = 0;  // the peer's packets so far, in order
        const auto& peer = r.peer_logs.at(k);
        for (std::size_t n = 0; n < std::size(kLengths); n++) {
            SCOPED_TRACE("case " + std::to_string(k) + "." + std::to_string(n));
            const CaseReport& c = cases[k][n];
            ASSERT_FALSE(c.lines.empty()) << "case never ran";
            EXPECT_EQ(c.lines.front(), case_line(k, n));
            const auto sent = pattern(k, n, kLengths[n]);
            std::size_t tx_done = 0, tx_errors = 0, rx_done = 0, rx_errors = 0;
            for (std::size_t i = 1; i < c.lines.size(); i++) {
                const std::string& line = c.lines[i];
                if (line == "TxDone\r\n") {
                    ++tx_done;
                } else if (line == "TxTimeout\r\n" || line == "no transmit event\r\n") {
                    ++tx_errors;
                } else if (line == "RxError\r\n" || line == "RxTimeout\r\n" ||
                           line == "no echo\r\n") {
                    ++rx_errors;
                } else if (line.rfind("RxDone,size=", 0) == 0) {
                    ++rx_done;
                    ASSERT_LT(i + 1, c.lines.size()) << "dump missing";
                    EXPECT_EQ(line.rfind("RxDone,size=" + std::to_string(sent.size()) + ",", 0), 0u)
                        << line;
                    EXPECT_EQ(c.lines[i + 1], dump(sent)) << "a wrong packet reported as RxDone";
                    ++i;
                } else {
                    EXPECT_EQ(line.rfind("load ", 0), 0u) << "unexpected line: " << line;
                }
            }
            EXPECT_EQ(tx_done + tx_errors, 1u) << "one transmit event per send";
            if (tx_done == 1) {
                // Only a TxDone claims the packet went out whole: the peer holds the proof.
                ASSERT_LT(heard, peer.heard.size()) << "TxDone without a packet on the air";
                const PeerHeard& h = peer.heard[heard++];
                EXPECT_TRUE(h.crc_ok) << "TxDone for a packet the peer heard broken";
                EXPECT_EQ(h.tx.payload, sent) << "TxDone for other bytes than were sent";
            }
            // In this healthy run every case is expected to succeed both ways.
            EXPECT_EQ(tx_done, 1u);
            EXPECT_EQ(rx_done, 1u);
            EXPECT_EQ(rx_errors, 0u);
            failures += (tx_done == 1 && rx_done == 1) ? 0 : 1;
        }
    }
    EXPECT_EQ(failures, 0u);
}

// The console keeps every line whole while interrupt reports (dumps of up to 255 bytes)
// and main-loop lines (case lines, console load) are printed together: every line is
// one the applications print, nothing cut in, nothing lost.
TEST(FskLink, ConsoleLinesStayWhole) {
    const RunResult& r = run();
    for (const std::string& line : console_lines(r.console)) {
        const bool known = line.rfind("case ", 0) == 0 || line.rfind("load ", 0) == 0 ||
                           line.rfind("RxDone,size=", 0) == 0 || line.rfind("[", 0) == 0 ||
                           line == "TxDone\r\n" || line == "TxTimeout\r\n" ||
                           line == "RxError\r\n" || line == "RxTimeout\r\n" ||
                           line == "no echo\r\n" || line == "no transmit event\r\n" ||
                           line == "system start.\r\n" || line == "fsk init finish.\r\n" ||
                           line == "fsk test done.\r\n";
        EXPECT_TRUE(known) << "cut or mixed line: " << line;
        EXPECT_EQ(line.size() >= 2 ? line.substr(line.size() - 2) : line, "\r\n") << line;
    }
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front().text;
}

// The FIFO service's deadline against the longest the DIO interrupt waited for service.
// A transmission's refill is due when DIO1 (FifoLevel) falls: the FIFO then holds
// FifoThresh (31) bytes, which last 31 byte times before the transmitter runs dry. The
// refill is a read of RegIrqFlags2 (0x3F) followed by a FIFO write (0x80), so the time
// from each falling edge to that read is the whole service latency: hold-off by the main
// loop's guards or another DIO or USART handler, interrupt entry and the handler's first
// steps. (A reception's PayloadReady read of the same register is followed by no write.)
TEST(FskLink, RefillLatencyStaysWellInsideTheFifoMargin) {
    const RunResult& r = run();
    std::ifstream in(edge_file());
    std::vector<Nanos> edges;
    for (Nanos t = 0; in >> t;) {
        edges.push_back(t);
    }
    std::remove(edge_file().c_str());
    constexpr std::uint8_t kReadIrqFlags2 = 0x3F;
    constexpr std::uint8_t kWriteFifo = 0x80;
    constexpr Nanos kNoRefillWithin = 5 * kNsPerMs;  // a falling edge of a reception
    Nanos worst = 0;
    std::size_t refills = 0;
    auto frame = r.spi_frames.begin();
    for (const Nanos edge : edges) {
        frame = std::lower_bound(frame, r.spi_frames.end(), edge,
                                 [](const SpiFrame& f, Nanos t) { return f.start < t; });
        auto f = frame;
        const auto refill_read = [&r](auto it) {
            const auto next = it + 1;
            return !it->mosi.empty() && it->mosi[0] == kReadIrqFlags2 &&
                   next != r.spi_frames.end() && !next->mosi.empty() && next->mosi[0] == kWriteFifo;
        };
        while (f != r.spi_frames.end() && f->start - edge < kNoRefillWithin && !refill_read(f)) {
            ++f;
        }
        if (f != r.spi_frames.end() && f->start - edge < kNoRefillWithin) {
            worst = std::max(worst, f->start - edge);
            ++refills;
        }
    }
    ASSERT_GT(refills, 0u) << "no refill seen: the long packets did not run";
    // The tightest margin is at 250 kb/s: 31 bytes x 32 us.
    const Nanos margin_250k = 31 * 8 * kNsPerS / 250'000;
    std::printf(
        "FSK refills: %zu, worst service latency %llu ns; FIFO margin at 250 kb/s %llu ns\n",
        refills, static_cast<unsigned long long>(worst),
        static_cast<unsigned long long>(margin_250k));
    RecordProperty("worst_refill_latency_ns", std::to_string(worst));
    EXPECT_LT(4 * worst, margin_250k) << "the deadline must be comfortably longer";
}

}  // namespace
