// DIO0 and DIO1 events injected into FSK packets longer than the FIFO: the FSK link test
// application's 255-byte case at 4.8 kb/s (variable length) and at 250 kb/s (fixed
// length), the send (from the Radio.Send of the main loop, through every refill, to the
// TxDone report) and the receive of the peer's echo (through every drain, to the RxDone
// report). At a check point of either, one run gets an edge on DIO0 or DIO1: the line
// leaves the level the chip drives and comes back, so the EXTI latches an edge and the
// handler then finds what the chip really has. That is what a real edge whose service
// lands at that instant looks like to the driver (held off by the main loop's guard or
// another handler, or a second edge while the first was being served), so every such run
// must give the console of the run without it, byte for byte: the same case line, TxDone,
// and the peer's echo of exactly the packet asked for (the peer echoes what it heard, so
// a packet sent with a wrong byte comes back wrong), with whole SPI frames and no chip
// warning the run without it did not have.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runners/host/host_runner.h"
#include "runners/host/host_seam.h"
#include "support/fsk_link.h"
#include "sx1276.h"
#include "test.h"
#include "tests/inject/inject_support.h"

namespace sim::inject {
namespace {

namespace fsk = test_support::fsk;

// The application's case of the longest packet: from reception, no console load.
constexpr std::size_t kLongCase = 6;
constexpr std::uint8_t kLongLength = 255;
static_assert(fsk::kLengths[kLongCase] == kLongLength);
// Runs per window and edge: every check point of a 250 kb/s window, a deterministic
// sample (every stride-th, first and last) of the longer 4.8 kb/s ones. The stride is
// printed; LORAPROBE_INJECT_STRIDE=1 runs every check point.
constexpr std::uint64_t kMaxRunsPerCase = 120;
// The runs go on past the window until the echo's report has left the wire.
constexpr Nanos kAfterReport = 50 * kNsPerMs;
constexpr std::size_t kMaxTimes = std::size_t{1} << 22;
constexpr std::size_t kMaxConsole = std::size_t{1} << 20;

enum class Part : std::uint8_t { Send, Receive };
enum class Line : std::uint8_t { Dio0 = 0, Dio1 = 1 };

struct Case {
    std::size_t link;  // row of the application's link table
    Part part;
    Line line;
};

std::string case_name(const Case& c) {
    std::ostringstream o;
    o << fsk::kLinks[c.link].bitrate << "bps_" << (fsk::kLinks[c.link].fixed ? "fixed" : "variable")
      << "_" << (c.part == Part::Send ? "send" : "receive") << "_dio" << static_cast<int>(c.line);
    return o.str();
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << case_name(c);
}

// The recording run's findings, in memory shared with its process.
struct Shared {
    int phase;  // 0 before the case's packet, 1 sending, 2 receiving, 3 done
    bool transmitting_seen;
    bool size_seen;
    std::uint64_t send_first, send_last, receive_first, receive_last;
    std::uint64_t times_count;
    Nanos times[kMaxTimes];  // of check points send_first + n
    std::uint64_t console_len;
    char console[kMaxConsole];
    Nanos console_times[kMaxConsole];
};

struct Recording {
    std::size_t link = 0;
    RunResult result;  // warnings and end; the console below
    std::string console;
    std::vector<Nanos> console_times;
    Window send{"send"};
    Window receive{"receive"};
    std::vector<Nanos> times;     // of check points send.first + n
    std::size_t console_end = 0;  // just after the echo's dump line
    Nanos time_of(std::uint64_t index) const { return times.at(index - send.first); }
    const Window& window(Part p) const { return p == Part::Send ? send : receive; }
};

Recording record(std::size_t link) {
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) {
        throw std::runtime_error("mmap of the shared record failed");
    }
    Shared* sh = static_cast<Shared*>(mem);
    const std::vector<std::uint8_t> packet = fsk::pattern(link, kLongCase, kLongLength);
    BoardConfig config = fsk::link_test_board(40 * kNsPerS);
    config.keep_history = false;
    config.setup = [sh, packet](Board& b) {
        b.add_console_observer([sh](std::uint8_t byte, Nanos when) {
            if (sh->console_len < kMaxConsole) {
                sh->console[sh->console_len] = static_cast<char>(byte);
                sh->console_times[sh->console_len] = when;
                ++sh->console_len;
            }
        });
        Board* board = &b;
        host::set_checkpoint_hook([sh, packet, board](std::uint64_t i, Nanos now) {
            const auto& s = SX1276.Settings;
            const bool thread_mode = board->mcu().current_exception() == 0;
            switch (sh->phase) {
                case 0:
                    // The main loop has just filled the case's packet: the case line and
                    // the Radio.Send follow.
                    if (LoRa_TX_buffer[0] == packet[0] && LoRa_TX_buffer[100] == packet[100] &&
                        LoRa_TX_buffer[kLongLength - 1] == packet[kLongLength - 1]) {
                        sh->phase = 1;
                        sh->send_first = i;
                    }
                    break;
                case 1:
                    // Until the TxDone report (which arms the reception) has returned.
                    if (s.State == RF_TX_RUNNING) {
                        sh->transmitting_seen = true;
                    } else if (sh->transmitting_seen && thread_mode) {
                        sh->phase = 2;
                        sh->send_last = i;
                        sh->receive_first = i + 1;
                    }
                    break;
                case 2:
                    // Until the RxDone report of the echo (the packet's progress is
                    // cleared before it) has returned.
                    if (s.FskPacketHandler.Size == kLongLength) {
                        sh->size_seen = true;
                    } else if (sh->size_seen && s.FskPacketHandler.Size == 0 && thread_mode) {
                        sh->phase = 3;
                        sh->receive_last = i;
                    }
                    break;
                default:
                    return;
            }
            if (sh->phase >= 1 && sh->times_count < kMaxTimes) {
                sh->times[sh->times_count++] = now;
            }
        });
    };
    Recording rec;
    rec.link = link;
    rec.result = run_firmware_on_host(config);
    rec.console.assign(sh->console, sh->console_len);
    rec.console_times.assign(sh->console_times, sh->console_times + sh->console_len);
    rec.times.assign(sh->times, sh->times + sh->times_count);
    rec.send = {"send", sh->send_first, sh->send_last, sh->phase >= 2};
    rec.receive = {"receive", sh->receive_first, sh->receive_last, sh->phase >= 3};
    const std::size_t at = rec.console.find(fsk::case_line(link, kLongCase));
    const std::size_t header = rec.console.find("RxDone,size=255,", at);
    const std::size_t header_end = rec.console.find('\n', header);
    const std::size_t dump_end = rec.console.find('\n', header_end + 1);
    if (at != std::string::npos && header != std::string::npos && dump_end != std::string::npos) {
        rec.console_end = dump_end + 1;
    }
    ::munmap(mem, sizeof(Shared));
    return rec;
}

const Recording& recording(std::size_t link) {
    static std::map<std::size_t, Recording> cache;
    auto it = cache.find(link);
    if (it == cache.end()) {
        it = cache.emplace(link, record(link)).first;
    }
    return it->second;
}

// The console's first difference from the recording up to the echo's report, or "".
std::string console_difference(const Recording& rec, const ForkedRun& run) {
    const std::string console = rec.console.substr(0, run.console_from) + run.result.console;
    for (std::size_t i = 0; i < rec.console_end; ++i) {
        if (i >= console.size() || console[i] != rec.console[i]) {
            const std::size_t line = rec.console.rfind('\n', i == 0 ? 0 : i - 1);
            const std::size_t from = line == std::string::npos ? 0 : line + 1;
            std::string want = rec.console.substr(from, rec.console.find('\n', from) - from);
            std::string got = from < console.size()
                                  ? console.substr(from, console.find('\n', from) - from)
                                  : std::string("(nothing)");
            return "console: \"" + got.substr(0, 80) + "\" where the run without the edge has \"" +
                   want.substr(0, 80) + "\"";
        }
    }
    return "";
}

std::vector<std::string> judge(const Recording& rec, const ForkedRun& run) {
    std::vector<std::string> defects;
    if (run.result.end != RunResult::End::TimeReached) {
        defects.push_back("run end: " + run.result.reason);
    }
    std::set<std::string> known;
    for (const Warning& w : rec.result.warnings) {
        known.insert(w.text);
    }
    for (const Warning& w : run.result.warnings) {
        if (w.text.rfind(std::string(kTornSpiFrame), 0) == 0) {
            defects.push_back(w.text);
        } else if (known.count(w.text) == 0) {
            defects.push_back("chip warning: " + w.text);
        }
    }
    if (const std::string d = console_difference(rec, run); !d.empty()) {
        defects.push_back(d);
    }
    return defects;
}

struct Tally {
    std::uint64_t window = 0;
    std::uint64_t runs = 0;
    std::uint64_t stride = 1;
    std::map<std::string, std::uint64_t> defects;  // category -> runs
    std::vector<std::string> examples;
};

Tally run_case(const Case& c) {
    const Recording& rec = recording(c.link);
    Tally t;
    const Window& w = rec.window(c.part);
    if (!w.found || rec.console_end == 0) {
        ADD_FAILURE() << "the case's " << w.name << " was not found in the recording run";
        return t;
    }
    t.window = w.size();
    const std::vector<std::uint64_t> points = sample(w, kMaxRunsPerCase);
    t.stride = points.size() > 1 ? points[1] - points[0] : 1;
    const Nanos stop =
        std::max(rec.time_of(rec.receive.last), rec.console_times.at(rec.console_end - 1)) +
        kAfterReport;
    BoardConfig config = fsk::link_test_board(stop + kNsPerS);
    config.keep_history = false;
    const int pin = static_cast<int>(c.line);
    const auto runs = run_forked(
        config, points.front(), points.size(), stop, [](std::size_t, Board&) {},
        [&points, pin](std::size_t k, Board& board, std::uint64_t i, Nanos, Mark& mark) {
            if (i != points[k]) {
                return;
            }
            const bool level = board.mcu().pin_level(wiring::kDioPort, pin);
            board.mcu().set_input(wiring::kDioPort, pin, !level);
            board.mcu().set_input(wiring::kDioPort, pin, level);
            mark = {true, true, i};
        });
    for (std::size_t k = 0; k < runs.size(); ++k) {
        ++t.runs;
        std::set<std::string> seen;
        std::vector<std::string> defects = judge(rec, runs[k]);
        if (!runs[k].mark.raised) {
            defects.push_back("lost edge: the run never reached its check point");
        }
        for (const std::string& d : defects) {
            const std::string category = d.substr(0, d.find(':'));
            if (seen.insert(category).second) {
                ++t.defects[category];
            }
            if (t.examples.size() < 6) {
                t.examples.push_back("check point " + std::to_string(points[k]) + " (+" +
                                     std::to_string(points[k] - w.first) + "): " + d);
            }
        }
    }
    std::printf(
        "[inject] FSK %s: window %llu check points (%.6f s..%.6f s), stride %llu, %llu runs",
        case_name(c).c_str(), static_cast<unsigned long long>(t.window),
        static_cast<double>(rec.time_of(w.first)) / kNsPerS,
        static_cast<double>(rec.time_of(w.last)) / kNsPerS,
        static_cast<unsigned long long>(t.stride), static_cast<unsigned long long>(t.runs));
    for (const auto& [k, n] : t.defects) {
        std::printf(", %s in %llu runs", k.c_str(), static_cast<unsigned long long>(n));
    }
    std::printf("\n");
    return t;
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const std::size_t link : {std::size_t{2}, std::size_t{9}}) {  // 4.8k variable, 250k fixed
        for (const Part part : {Part::Send, Part::Receive}) {
            for (const Line line : {Line::Dio0, Line::Dio1}) {
                cases.push_back({link, part, line});
            }
        }
    }
    return cases;
}

class FskLongPacket : public ::testing::TestWithParam<Case> {};

TEST_P(FskLongPacket, AnEdgeAtAnyCheckPointChangesNothing) {
    const Tally t = run_case(GetParam());
    ASSERT_GT(t.runs, 0u);
    std::ostringstream examples;
    for (const std::string& e : t.examples) {
        examples << "\n  " << e;
    }
    EXPECT_TRUE(t.defects.empty()) << "over " << t.runs << " runs:" << examples.str();
}

INSTANTIATE_TEST_SUITE_P(Inject, FskLongPacket, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

// The recording itself: both windows found, the echo's report whole, and the case as the
// FSK end-to-end suite sees it (TxDone, then the peer's echo of the packet).
TEST(FskLongPacketRecording, WindowsAndReportsAreFound) {
    for (const std::size_t link : {std::size_t{2}, std::size_t{9}}) {
        const Recording& rec = recording(link);
        SCOPED_TRACE("link " + std::to_string(link));
        ASSERT_TRUE(rec.send.found);
        ASSERT_TRUE(rec.receive.found);
        ASSERT_GT(rec.console_end, 0u);
        EXPECT_LT(rec.send.last, rec.receive.first);
        const std::size_t at = rec.console.find(fsk::case_line(link, kLongCase));
        const std::string slice = rec.console.substr(at, rec.console_end - at);
        EXPECT_NE(slice.find("TxDone\r\n"), std::string::npos) << slice;
        EXPECT_NE(slice.find(fsk::dump(fsk::pattern(link, kLongCase, kLongLength))),
                  std::string::npos)
            << slice;
        std::printf("[inject] FSK link %zu: send %llu check points, receive %llu\n", link,
                    static_cast<unsigned long long>(rec.send.size()),
                    static_cast<unsigned long long>(rec.receive.size()));
    }
}

}  // namespace
}  // namespace sim::inject
