#include "tests/inject/inject_support.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "runners/host/host_runner.h"
#include "runners/host/host_seam.h"
#include "sim/air/peer.h"
#include "sim/sx1276/sx1276.h"
#include "support/link.h"
#include "sx1276.h"
#include "test.h"

namespace sim::inject {

namespace {

constexpr int kSteps = 10;
// Check points after a step's console line ends that still belong to the step: the wait
// for the transmitter's last stop bit and the return from the step.
constexpr std::uint64_t kLineTail = 16;
// Recording stops at this virtual time; the script ends about 22 s after power-up.
constexpr Nanos kRecordUntil = 26 * kNsPerS;
// Injection runs go on this long after the last step, so late reports are seen.
constexpr Nanos kAfterScript = 500 * kNsPerMs;
constexpr std::size_t kMaxTimes = std::size_t{1} << 22;
constexpr std::size_t kLineMax = 128;
constexpr std::uint64_t kNone = ~std::uint64_t{0};
// Injection runs fork this long before the earliest injected packet starts.
constexpr Nanos kForkLead = 5 * kNsPerMs;
constexpr std::size_t kSlotConsole = 8192;
constexpr std::size_t kSlotWarnings = 16;
constexpr std::size_t kSlotWarningLen = 160;

// (datasheet: RegIrqFlags, LoRa page) RxDone and PayloadCrcError
constexpr std::uint8_t kRegIrqFlags = 0x12;
constexpr std::uint8_t kFlagRxDone = 0x40;
constexpr std::uint8_t kFlagCrcError = 0x20;
constexpr int kDio0Pin = 0;  // PF0

const char* const kStepLines[kSteps] = {"lora send :hello\r\n",
                                        "lora send :world\r\n",
                                        "lora waiting to receive\r\n",
                                        "lora waiting to receive\r\n",
                                        "lora waiting to receive\r\n",
                                        "lora waiting to receive\r\n",
                                        "lora waiting to receive\r\n",
                                        "lora sleep\r\n",
                                        "lora wake up\r\n",
                                        "lora tx continuous wave\r\n"};

// Shared with the run's child process: written there, read by the parent afterwards.
struct Shared {
    // Recording.
    std::uint64_t first[kSteps + 1];
    std::uint64_t last[kSteps + 1];
    bool found[kSteps + 1];
    int steps_started;
    int current;  // step running, or -1
    bool prev_started;
    bool prev_tx_timer;
    bool in_recovery;
    std::uint64_t pending_line_end;  // step/recovery line ended; window ends at the tail
    int pending_slot;
    std::uint64_t times_from;
    std::uint64_t times_count;
    // Console line being printed (in the child).
    char line[kLineMax];
    std::size_t line_len;
    bool line_done;
    char done_line[kLineMax];
    // Injection.
    std::uint64_t landed;
    bool raised;
    // Per check point (recording only).
    Nanos times[kMaxTimes];
    std::uint8_t txing[kMaxTimes];
    std::uint8_t chip_tx[kMaxTimes];
};

class SharedMap {
  public:
    SharedMap() {
        void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("mmap of the shared record failed");
        }
        s_ = static_cast<Shared*>(p);
        s_->current = -1;
        s_->pending_line_end = kNone;
        s_->landed = kNone;
    }
    ~SharedMap() { ::munmap(s_, sizeof(Shared)); }
    SharedMap(const SharedMap&) = delete;
    SharedMap& operator=(const SharedMap&) = delete;
    Shared* get() const { return s_; }

  private:
    Shared* s_;
};

BoardConfig base_config(Scenario scenario) {
    BoardConfig c;
    c.until = kRecordUntil;
    if (scenario == Scenario::TxTimeout) {
        c.dio_disconnected = 1u << 0;
    }
    return c;
}

void watch_lines(Board& b, Shared* sh) {
    b.add_console_observer([sh](std::uint8_t byte, Nanos) {
        if (sh->line_len + 1 < kLineMax) {
            sh->line[sh->line_len++] = static_cast<char>(byte);
        }
        if (byte == '\n') {
            sh->line[sh->line_len] = '\0';
            std::copy(sh->line, sh->line + sh->line_len + 1, sh->done_line);
            sh->line_len = 0;
            sh->line_done = true;
        }
    });
}

std::vector<std::string> lines_of(const std::string& console, std::string* partial) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : console) {
        current += c;
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        }
    }
    if (partial != nullptr) {
        *partial = current;
    }
    return lines;
}

std::string dump_line(const std::vector<std::uint8_t>& payload) {
    std::string s;
    char item[8];
    for (std::uint8_t byte : payload) {
        std::snprintf(item, sizeof item, "[%02X] ", byte);
        s += item;
    }
    return s + "\r\n";
}

std::string shown(const std::string& line) {
    std::string s;
    for (char c : line) {
        if (c == '\r') {
            s += "\\r";
        } else if (c == '\n') {
            s += "\\n";
        } else {
            s += c;
        }
    }
    return "\"" + s + "\"";
}

// "RxDone,size=%d,rssi=%d,snr=%d,data=\r\n" with signed decimals.
bool is_rxdone_header(const std::string& line) {
    std::size_t pos = 0;
    auto literal = [&](const char* text) {
        const std::string t(text);
        if (line.compare(pos, t.size(), t) != 0) {
            return false;
        }
        pos += t.size();
        return true;
    };
    auto number = [&] {
        if (pos < line.size() && line[pos] == '-') {
            ++pos;
        }
        const std::size_t digits = pos;
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
            ++pos;
        }
        return pos > digits;
    };
    return literal("RxDone,size=") && number() && literal(",rssi=") && number() &&
           literal(",snr=") && number() && literal(",data=\r\n") && pos == line.size();
}

}  // namespace

const char* name(Scenario s) {
    return s == Scenario::Script ? "script" : "tx time-out";
}

const char* name(Event e) {
    switch (e) {
        case Event::RxDone:
            return "RxDone";
        case Event::RxError:
            return "RxError";
        case Event::TxDone:
            return "TxDone";
    }
    return "?";
}

const std::vector<std::uint8_t>& injected_payload() {
    static const std::vector<std::uint8_t> payload = {'I', 'n', 'j', '!', 0x7E};
    return payload;
}

const Window* Recording::window(const std::string& n) const {
    for (const Window& w : windows) {
        if (w.name == n) {
            return &w;
        }
    }
    return nullptr;
}

Nanos Recording::time_of(std::uint64_t index) const {
    if (index < times_from || index - times_from >= times.size()) {
        throw std::out_of_range("check point " + std::to_string(index) + " was not recorded");
    }
    return times[index - times_from];
}

bool Recording::can_raise(Event e, std::uint64_t index) const {
    if (index < times_from || index - times_from >= times.size()) {
        return false;
    }
    const std::size_t n = index - times_from;
    if (e == Event::TxDone) {
        // A transmission that ends: in the script the chip must be transmitting; with
        // DIO0 broken, the late edge of a transmission the driver still waits for.
        return txing[n] != 0 && (scenario == Scenario::TxTimeout || chip_tx[n] != 0);
    }
    // A packet can end at any instant; whether the chip was still listening decides
    // whether it raises RxDone, and the run reports that.
    return time_of(index) >
           lora_time_on_air(test_support::link_peer().lora, injected_payload().size());
}

std::uint64_t Recording::last_point_at_or_before(Nanos t) const {
    const auto after = std::upper_bound(times.begin(), times.end(), t);
    if (after == times.begin()) {
        return times_from;  // nothing recorded that early: the first recorded point
    }
    return times_from + static_cast<std::uint64_t>(after - times.begin()) - 1;
}

Recording record(Scenario scenario) {
    SharedMap map;
    Shared* sh = map.get();
    BoardConfig config = base_config(scenario);
    config.setup = [sh, scenario](Board& b) {
        watch_lines(b, sh);
        Sx1276* chip = b.chip();
        host::set_checkpoint_hook([sh, chip, scenario](std::uint64_t i, Nanos now) {
            const bool started = TestTimer.IsStarted;
            if (sh->prev_started && !started && sh->steps_started < kSteps) {
                sh->current = sh->steps_started++;
                sh->first[sh->current] = i;
                if (sh->current == 0) {
                    sh->times_from = i;
                }
                sh->line_done = false;
            } else if (!sh->prev_started && started && sh->current >= 0 &&
                       sh->current < kSteps - 1) {
                sh->last[sh->current] = i;
                sh->found[sh->current] = true;
                sh->current = -1;
            }
            sh->prev_started = started;
            // Step 9 restarts no timer: its window ends with its console line.
            if (sh->current == kSteps - 1 && sh->line_done &&
                std::string(sh->done_line) == kStepLines[kSteps - 1]) {
                sh->pending_line_end = i + kLineTail;
                sh->pending_slot = kSteps - 1;
                sh->current = -1;
                sh->line_done = false;
            }
            // The transmit time-out: the timer expires with the transmission still
            // running; the recovery ends with the "TxTimeout" line.
            const bool tx_timer = TxTimeoutTimer.IsStarted;
            if (scenario == Scenario::TxTimeout && !sh->found[kSteps] && !sh->in_recovery &&
                sh->prev_tx_timer && !tx_timer && SX1276.Settings.State == RF_TX_RUNNING) {
                sh->in_recovery = true;
                sh->first[kSteps] = i;
                sh->line_done = false;
            }
            sh->prev_tx_timer = tx_timer;
            if (sh->in_recovery && sh->line_done && std::string(sh->done_line) == "TxTimeout\r\n") {
                sh->in_recovery = false;
                sh->pending_line_end = i + kLineTail;
                sh->pending_slot = kSteps;
            }
            if (sh->pending_line_end == i) {
                sh->last[sh->pending_slot] = i;
                sh->found[sh->pending_slot] = true;
                sh->pending_line_end = kNone;
            }
            if (sh->steps_started > 0 && i >= sh->times_from) {
                const std::size_t n = i - sh->times_from;
                if (n < kMaxTimes) {
                    sh->times[n] = now;
                    sh->txing[n] = SX1276.Settings.State == RF_TX_RUNNING ? 1 : 0;
                    sh->chip_tx[n] = chip != nullptr && chip->mode() == Sx1276::Mode::Tx ? 1 : 0;
                    sh->times_count = n + 1;
                }
            }
        });
    };
    Recording rec;
    rec.scenario = scenario;
    rec.result = run_firmware_on_host(config);
    if (sh->pending_line_end != kNone && sh->times_count > 0) {
        // The line leaves the wire after the step's operation (the console drains from
        // its queue by interrupt) and the board then went quiet (the carrier runs for
        // hours): the window ends with the last check point the board made.
        sh->last[sh->pending_slot] =
            std::min(sh->pending_line_end, sh->times_from + sh->times_count - 1);
        sh->found[sh->pending_slot] = true;
    }
    for (int k = 0; k <= kSteps; ++k) {
        if (k == kSteps && scenario != Scenario::TxTimeout) {
            break;
        }
        Window w;
        w.name = k < kSteps ? "step " + std::to_string(k) : "tx time-out recovery";
        w.first = sh->first[k];
        w.last = sh->last[k];
        w.found = sh->found[k];
        rec.windows.push_back(w);
    }
    rec.times_from = sh->times_from;
    rec.times.assign(sh->times, sh->times + sh->times_count);
    rec.txing.assign(sh->txing, sh->txing + sh->times_count);
    rec.chip_tx.assign(sh->chip_tx, sh->chip_tx + sh->times_count);
    const Window& last_step = rec.windows[kSteps - 1];
    rec.until = last_step.found ? rec.time_of(last_step.last) + kAfterScript : kRecordUntil;
    return rec;
}

Nanos stop_time(const Recording& rec, const Window& w) {
    for (const Window& next : rec.windows) {
        if (next.found && next.first > w.last && next.name.rfind("step ", 0) == 0) {
            return rec.time_of(next.last) + kAfterScript;
        }
    }
    return rec.time_of(w.last) + kAfterScript;
}

namespace {

// One forked run's result, written by its process into shared memory: what its board
// printed after the fork (the last kSlotConsole bytes of it), its chip warnings, and what
// its injection recorded.
struct Slot {
    bool written;
    Mark mark;
    std::uint64_t console_from;  // console bytes before the first one kept here
    std::uint32_t console_len;
    char console[kSlotConsole];
    Nanos console_times[kSlotConsole];
    std::uint32_t warning_count;
    Nanos warning_times[kSlotWarnings];
    char warnings[kSlotWarnings][kSlotWarningLen];
};

class SlotMap {
  public:
    explicit SlotMap(std::size_t n) : n_(n) {
        void* p = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("mmap of the result slots failed");
        }
        slots_ = static_cast<Slot*>(p);
    }
    ~SlotMap() { ::munmap(slots_, bytes()); }
    SlotMap(const SlotMap&) = delete;
    SlotMap& operator=(const SlotMap&) = delete;
    Slot& operator[](std::size_t i) const { return slots_[i]; }

  private:
    std::size_t bytes() const { return std::max<std::size_t>(1, n_) * sizeof(Slot); }
    std::size_t n_;
    Slot* slots_;
};

// The console as a run's process sees it: every byte counted from reset, the bytes after
// the fork kept (the last kSlotConsole of them).
struct ConsoleTail {
    std::uint64_t count = 0;
    std::uint64_t at_fork = 0;
    std::string bytes;
    std::vector<Nanos> times;
};

void save(Slot& slot, const ConsoleTail& console, const std::vector<Warning>& warnings) {
    const std::size_t drop =
        console.bytes.size() > kSlotConsole ? console.bytes.size() - kSlotConsole : 0;
    const std::size_t n = console.bytes.size() - drop;
    std::copy(console.bytes.begin() + static_cast<std::ptrdiff_t>(drop), console.bytes.end(),
              slot.console);
    std::copy(console.times.begin() + static_cast<std::ptrdiff_t>(drop), console.times.end(),
              slot.console_times);
    slot.console_from = console.at_fork + drop;
    slot.console_len = static_cast<std::uint32_t>(n);
    slot.warning_count = 0;
    for (const Warning& w : warnings) {
        if (slot.warning_count == kSlotWarnings) {
            break;
        }
        const std::size_t len = std::min<std::size_t>(w.text.size(), kSlotWarningLen - 1);
        std::copy(w.text.begin(), w.text.begin() + static_cast<std::ptrdiff_t>(len),
                  slot.warnings[slot.warning_count]);
        slot.warnings[slot.warning_count][len] = '\0';
        slot.warning_times[slot.warning_count] = w.time;
        ++slot.warning_count;
    }
    slot.written = true;
}

ForkedRun load(const Slot& slot, Nanos stop) {
    ForkedRun run;
    RunResult& r = run.result;
    if (!slot.written) {
        r.end = RunResult::End::Halted;
        r.reason = "the board stopped (halt or crash) before the end of the injection run";
        return run;
    }
    r.end = RunResult::End::TimeReached;
    r.end_time = stop;
    r.console.assign(slot.console, slot.console_len);
    r.console_times.assign(slot.console_times, slot.console_times + slot.console_len);
    for (std::uint32_t i = 0; i < slot.warning_count; ++i) {
        r.warnings.push_back({slot.warning_times[i], slot.warnings[i]});
    }
    run.console_from = slot.console_from;
    run.mark = slot.mark;
    return run;
}

}  // namespace

std::vector<ForkedRun> run_forked(BoardConfig config, std::uint64_t fork_index,
                                  std::size_t children, Nanos stop, const ForkArm& arm,
                                  const ForkStep& step) {
    std::vector<ForkedRun> runs;
    if (children == 0) {
        return runs;
    }
    SlotMap slots(children);
    config.until = stop + kNsPerS;  // every run ends at `stop`, by the check-point hook
    const std::function<void(Board&)> setup = config.setup;
    config.setup = [&slots, &arm, &step, setup, children, stop, fork_index](Board& b) {
        if (setup) {
            setup(b);
        }
        struct State {
            bool forked = false;
            std::size_t me = 0;  // which child this process is
            ConsoleTail console;
        };
        auto st = std::make_shared<State>();
        b.add_console_observer([st](std::uint8_t byte, Nanos when) {
            ++st->console.count;
            if (st->forked) {
                st->console.bytes.push_back(static_cast<char>(byte));
                st->console.times.push_back(when);
            }
        });
        Board* board = &b;
        host::set_checkpoint_hook([&slots, &arm, &step, children, stop, fork_index, st, board](
                                      std::uint64_t i, Nanos now) {
            if (!st->forked) {
                if (i < fork_index) {
                    return;
                }
                st->forked = true;
                st->console.at_fork = st->console.count;
                for (std::size_t k = 0; k < children; ++k) {
                    std::fflush(nullptr);
                    const pid_t pid = ::fork();
                    if (pid == 0) {
                        st->me = k;
                        break;
                    }
                    int status = 0;
                    if (pid > 0) {
                        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                        }
                    }
                    if (k + 1 == children) {
                        ::_exit(0);  // every child has had its run
                    }
                }
                arm(st->me, *board);
            }
            Slot& slot = slots[st->me];
            if (now >= stop) {
                save(slot, st->console, board->snapshot().warnings);
                ::_exit(0);
            }
            step(st->me, *board, i, now, slot.mark);
        });
    };
    (void)run_firmware_on_host(config);  // the forking board; each child fills its slot
    for (std::size_t k = 0; k < children; ++k) {
        runs.push_back(load(slots[k], stop));
    }
    return runs;
}

std::vector<Outcome> inject(const Recording& rec, const Window& w, Event e,
                            const std::vector<std::uint64_t>& points) {
    std::vector<Outcome> outcomes;
    if (points.empty()) {
        return outcomes;
    }
    const Nanos stop = stop_time(rec, w);
    const Nanos toa = lora_time_on_air(test_support::link_peer().lora, injected_payload().size());
    // Fork before the earliest injected packet starts, in the quiet before the window: at
    // the last check point at or before that time. Check points are numbered the same in
    // every run, but an idle board skips ticks and touches nothing for a long while, so a
    // time alone could first be seen well after the packet should have started.
    const Nanos fork_at = rec.time_of(points.front()) - toa - kForkLead;
    const std::uint64_t fork_index = rec.last_point_at_or_before(fork_at);
    std::vector<Nanos> times;
    for (std::uint64_t p : points) {
        times.push_back(rec.time_of(p));
    }
    // The child's injector (a peer) and whether it has injected; each child has its own.
    std::unique_ptr<Peer> injector;
    bool done = false;
    const auto runs = run_forked(
        base_config(rec.scenario), fork_index, points.size(), stop,
        [&](std::size_t k, Board& board) {
            if (e != Event::TxDone) {
                PeerConfig peer = test_support::link_peer();
                peer.name = "injector";
                peer.sends.push_back({times[k] - toa, injected_payload(), e == Event::RxError});
                injector = std::make_unique<Peer>(board.scheduler(), board.air(), peer);
            }
        },
        [&](std::size_t k, Board& board, std::uint64_t i, Nanos now, Mark& mark) {
            if (done) {
                return;
            }
            if (e == Event::TxDone) {
                if (i == points[k]) {
                    // A short pulse: the EXTI latches the rising edge, then the line is
                    // back at the level it had (low: the transmission has not ended).
                    board.mcu().set_input(Port::F, kDio0Pin, true);
                    board.mcu().set_input(Port::F, kDio0Pin, false);
                    done = true;
                    mark = {true, true, i};
                }
                return;
            }
            Sx1276* chip = board.chip();
            if (now >= times[k] && chip != nullptr) {
                const std::uint8_t flags = chip->peek(true, kRegIrqFlags);
                const bool crc_error = (flags & kFlagCrcError) != 0;
                done = true;
                mark.landed = i;
                mark.exact = now == times[k];
                mark.raised = (flags & kFlagRxDone) != 0 && crc_error == (e == Event::RxError);
            }
        });
    for (std::size_t k = 0; k < points.size(); ++k) {
        const ForkedRun& run = runs[k];
        Outcome out;
        out.index = points[k];
        out.stop = stop;
        // The script's console from reset: the same as the recording's up to the fork.
        out.result = run.result;
        out.result.console = rec.result.console.substr(0, run.console_from) + run.result.console;
        out.raised = run.mark.raised;
        out.landed = run.mark.landed;
        out.exact = run.mark.exact;
        outcomes.push_back(std::move(out));
    }
    return outcomes;
}

std::vector<std::string> judge(const Recording& rec, Event e, const Outcome& out,
                               bool abandons_reception) {
    std::vector<std::string> defects;
    const RunResult& r = out.result;
    if (r.end != RunResult::End::TimeReached) {
        defects.push_back("run end: " + r.reason);
    }
    std::set<std::string> known_warnings;
    for (const Warning& w : rec.result.warnings) {
        known_warnings.insert(w.text);
    }
    for (const Warning& w : r.warnings) {
        if (w.text.rfind(std::string(kTornSpiFrame), 0) == 0) {
            defects.push_back(w.text + " (at " + std::to_string(w.time) + " ns)");
        } else if (known_warnings.count(w.text) == 0) {
            defects.push_back("chip warning: " + w.text);
        }
    }

    // Every line whole and of a known form.
    const std::string injected_header_prefix =
        "RxDone,size=" + std::to_string(injected_payload().size()) + ",";
    const std::string injected_dump = dump_line(injected_payload());
    std::string partial;
    const std::vector<std::string> lines = lines_of(r.console, &partial);
    // The recording up to where this run stopped.
    std::string base_console;
    for (std::size_t i = 0; i < rec.result.console.size() && i < rec.result.console_times.size();
         ++i) {
        if (out.stop == 0 || rec.result.console_times[i] <= out.stop) {
            base_console += rec.result.console[i];
        }
    }
    std::string base_partial;
    const std::vector<std::string> base = lines_of(base_console, &base_partial);
    if (!partial.empty()) {
        defects.push_back("console: unterminated output " + shown(partial));
    }
    std::set<std::string> known(base.begin(), base.end());
    for (const char* l : {"TxDone\r\n", "TxTimeout\r\n", "RxTimeout\r\n", "RxError\r\n"}) {
        known.insert(l);
    }
    known.insert(injected_dump);
    for (const std::string& line : lines) {
        if (known.count(line) == 0 && !is_rxdone_header(line)) {
            defects.push_back("console: damaged or unexpected line " + shown(line));
        }
    }

    // The injected event reported exactly once, nothing else gained or lost.
    std::map<std::string, int> want;
    std::map<std::string, int> got;
    auto key = [&](const std::string& line) {
        if (line == "TxDone\r\n" || line == "TxTimeout\r\n") {
            return std::string("send report (TxDone or TxTimeout)");
        }
        if (line.rfind(injected_header_prefix, 0) == 0 && is_rxdone_header(line)) {
            return std::string("injected RxDone header");
        }
        return shown(line);
    };
    for (const std::string& l : base) {
        ++want[key(l)];
    }
    if (out.raised && e == Event::RxDone) {
        ++want["injected RxDone header"];
        ++want[shown(injected_dump)];
    } else if (out.raised && e == Event::RxError) {
        ++want[shown("RxError\r\n")];
    }
    for (const std::string& l : lines) {
        ++got[key(l)];
    }
    if (abandons_reception && out.raised && (e == Event::RxDone || e == Event::RxError)) {
        // Dropped whole is allowed here; half a report (a header without its dump) is not.
        const std::vector<std::string> injected =
            e == Event::RxDone
                ? std::vector<std::string>{"injected RxDone header", shown(injected_dump)}
                : std::vector<std::string>{shown("RxError\r\n")};
        bool all_missing = true;
        for (const std::string& k : injected) {
            all_missing = all_missing && got[k] < want[k];
        }
        if (all_missing) {
            for (const std::string& k : injected) {
                --want[k];
            }
        }
    }
    std::set<std::string> keys;
    for (const auto& [k, n] : want) {
        keys.insert(k);
    }
    for (const auto& [k, n] : got) {
        keys.insert(k);
    }
    for (const std::string& k : keys) {
        const int w = want[k];
        const int g = got[k];
        if (g < w) {
            defects.push_back("lost event: " + k + " seen " + std::to_string(g) +
                              " times, expected " + std::to_string(w));
        } else if (g > w) {
            defects.push_back("double report: " + k + " seen " + std::to_string(g) +
                              " times, expected " + std::to_string(w));
        }
    }

    // The script goes on: the step lines of the recording up to the stop, in order.
    std::size_t steps = 0;
    for (const std::string& l : base) {
        if (steps < kSteps && l == kStepLines[steps]) {
            ++steps;
        }
    }
    std::size_t next = 0;
    for (const std::string& l : lines) {
        if (next < kSteps && l == kStepLines[next]) {
            ++next;
        }
    }
    if (next < steps) {
        defects.push_back("script: stopped before step " + std::to_string(next) + " (" +
                          shown(kStepLines[next]) + " missing)");
    }
    return defects;
}

std::vector<std::uint64_t> sample(const Window& w, std::uint64_t max_runs) {
    std::vector<std::uint64_t> points;
    if (!w.found) {
        return points;
    }
    std::uint64_t stride = 1;
    if (const char* env = std::getenv("LORAPROBE_INJECT_STRIDE"); env != nullptr && *env) {
        stride = std::max<std::uint64_t>(1, std::strtoull(env, nullptr, 10));
    } else if (max_runs > 0 && w.size() > max_runs) {
        stride = (w.size() + max_runs - 1) / max_runs;
    }
    for (std::uint64_t i = w.first; i <= w.last; i += stride) {
        points.push_back(i);
    }
    if (points.back() != w.last) {
        points.push_back(w.last);
    }
    return points;
}

}  // namespace sim::inject
