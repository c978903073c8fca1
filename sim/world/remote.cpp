/*
 * Couples a board running in its own process to the world through a pair of descriptors.
 * RemoteBoard is the world's end: it sends a step together with what the air told the radio, then
 * serves the board's messages until the board reports the step done. RemoteLink is the board's
 * end: it queues the radio's changes, hands them over in pass() and replays the air's deliveries
 * to the radio when the next step arrives. Only a reading from the air needs a round trip within a
 * step. At the end, finish() asks for the board's result and closes the connection.
 */
#include "sim/world/remote.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/world/wire.h"

namespace sim {

namespace {

// World -> board.
constexpr std::uint8_t kStep = 's';    // u64 step end, u32 count, deliveries
constexpr std::uint8_t kEnd = 'e';     // the world is over: send the result
constexpr std::uint8_t kAnswer = 'a';  // f64 (RSSI) or bool (activity)
// Board -> world.
constexpr std::uint8_t kConsole = 'c';  // u64 time, u8 byte
constexpr std::uint8_t kQuery = 'q';    // u8 kind, i32 port, u32 frequency, then the kind's
constexpr std::uint8_t kReached = 'r';  // u64 time, u64 earliest air change by the radio,
                                        // u64 by the board, u32 count, changes
constexpr std::uint8_t kResult = 'R';   // the board's result

// Deliveries within a step message.
constexpr std::uint8_t kAirStart = 'S';  // tx, f64 rssi, bool decodable, f64 carrier offset
constexpr std::uint8_t kAirBytes = 'B';  // tx (more of its bytes are known)
constexpr std::uint8_t kAirEnd = 'E';    // tx, f64 rssi, snr, reported snr, bool crc, u8 damage,
                                         // u8 loss, bool received
// Queries.
constexpr std::uint8_t kRssi = 0;          // u32 bandwidth
constexpr std::uint8_t kLoraActivity = 1;  // LoRa settings

// Kind, time and handle come first, then only what the kind needs; a stop has nothing more.
// get_change() reads the same order, so the two must be changed together.
void put(wire::Writer& w, const AirChange& c) {
    w.u8(static_cast<std::uint8_t>(c.kind));
    w.u64(c.at);
    w.u64(c.handle);
    switch (c.kind) {
        case AirChange::Kind::Listen:
            wire::put(w, c.listen);
            break;
        case AirChange::Kind::Transmit:
            wire::put(w, c.tx);
            break;
        case AirChange::Kind::Stop:
            break;
        case AirChange::Kind::Supply:
            w.bytes(c.tx.payload);
            break;
    }
}

AirChange get_change(wire::Reader& r) {
    AirChange c;
    const std::uint8_t kind = r.u8();
    // Checked before the cast. Supply is the last kind, so a new kind added after it must move
    // this limit.
    if (kind > static_cast<std::uint8_t>(AirChange::Kind::Supply)) {
        throw std::runtime_error("wire: unknown air change");
    }
    c.kind = static_cast<AirChange::Kind>(kind);
    c.at = r.u64();
    c.handle = r.u64();
    if (c.kind == AirChange::Kind::Listen) {
        c.listen = wire::get_listen(r);
    } else if (c.kind == AirChange::Kind::Transmit) {
        c.tx = wire::get_transmission(r);
    } else if (c.kind == AirChange::Kind::Supply) {
        c.tx.payload = r.bytes();
    }
    return c;
}

// Marks the descriptor as closed, so that lost(), finish() and the destructors can each call this
// without closing a number twice.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// The board's radio as the air sees it: what the air tells it is kept for the next step.
class RemoteBoard::Seat final : public AirPort {
  public:
    explicit Seat(RemoteBoard& owner) : owner_(owner) {}
    void on_air_start(const Transmission& tx, double rssi_dbm) override {
        wire::Writer w;
        w.u8(kAirStart);
        wire::put(w, tx);
        w.f64(rssi_dbm);
        // Looked up now and sent along, because the board's process answers decodable() and
        // carrier_offset_hz() from these values instead of asking back.
        w.boolean(owner_.air_.decodable(owner_.port_, tx.id));
        w.f64(owner_.air_.carrier_offset_hz(owner_.port_, tx.id));
        add(w);
    }
    void on_air_bytes(const Transmission& tx) override {
        wire::Writer w;
        w.u8(kAirBytes);
        wire::put(w, tx);
        add(w);
    }
    // wait_step() reads these fields in exactly this order. rx.tx must be set, since the
    // transmission is copied into the message.
    void on_air_end(const Reception& rx, bool received) override {
        wire::Writer w;
        w.u8(kAirEnd);
        wire::put(w, *rx.tx);
        w.f64(rx.rssi_dbm);
        w.f64(rx.snr_db);
        w.f64(rx.reported_snr_db);
        w.boolean(rx.crc_ok);
        w.u8(static_cast<std::uint8_t>(rx.damage));
        w.u8(static_cast<std::uint8_t>(rx.loss));
        w.bytes(rx.payload);
        w.boolean(rx.crc_on);
        w.boolean(received);
        add(w);
    }

  private:
    // Deliveries are joined into one string and counted; start_step() puts the count in front so
    // the board knows how many to read.
    void add(const wire::Writer& w) {
        owner_.deliveries_ += w.data();
        ++owner_.delivery_count_;
    }
    RemoteBoard& owner_;
};

RemoteBoard::RemoteBoard(Air& air, AirLink& link, double path_loss_db, Nanos power_on)
    : air_(air),
      link_(link),
      seat_(std::make_unique<Seat>(*this)),
      time_(power_on),
      earliest_{power_on, power_on} {
    // To the link the seat is the radio, so the air's callbacks end up in deliveries_.
    port_ = link_.attach(seat_.get(), path_loss_db);
}

RemoteBoard::~RemoteBoard() {
    close_fd(to_board_);
    close_fd(from_board_);
}

// Takes over both descriptors: lost(), finish() or the destructor closes them.
void RemoteBoard::connect(int to_board, int from_board) {
    to_board_ = to_board;
    from_board_ = from_board;
}

// Retires a board whose process no longer answers. Clearing stepping_ keeps end_steps() from
// waiting for it, and its time and bounds take the same value that tells a board the world is
// over. last_reached_ is left alone and still tells how far the board really came.
void RemoteBoard::lost() {
    close_fd(to_board_);
    close_fd(from_board_);
    stepping_ = false;
    time_ = kWorldEnded;
    earliest_ = {kWorldEnded, kWorldEnded};
}

void RemoteBoard::run_until(Nanos until) {
    start_step(until);
    end_step();
}

// Only sends, and does not wait for the board. Several boards can be started one after another and
// run their steps at the same time before end_steps() collects them.
void RemoteBoard::start_step(Nanos until) {
    if (!alive()) {
        return;
    }
    wire::Writer w;
    w.u64(until);
    w.u32(delivery_count_);
    std::string body = w.data() + deliveries_;
    // Cleared as soon as they are copied into the message, so each delivery goes out with one step
    // only.
    deliveries_.clear();
    delivery_count_ = 0;
    if (!wire::send(to_board_, kStep, body)) {
        lost();
        return;
    }
    stepping_ = true;
}

void RemoteBoard::end_step() {
    end_steps({this}, {});
}

// Serves all boards that are still stepping until each has reported its step or is lost. Messages
// are handled in whatever order they come, but console output is shown in the order of `boards`.
// Returns false if `stop` asked to break off; the boards still stepping are then marked abandoned,
// and finish() has to bring them to an end.
bool RemoteBoard::end_steps(const std::vector<RemoteBoard*>& boards,
                            const std::function<bool()>& stop) {
    std::vector<pollfd> fds;
    std::vector<RemoteBoard*> waiting;
    std::size_t live = 0;  // boards before it ended the step and showed their console
    for (;;) {
        // Built anew each round, since boards drop out as they finish; fds[i] and waiting[i]
        // belong to the same board.
        fds.clear();
        waiting.clear();
        for (RemoteBoard* b : boards) {
            if (b->stepping_) {
                fds.push_back(pollfd{b->from_board_, POLLIN, 0});
                waiting.push_back(b);
            }
        }
        if (waiting.empty()) {
            break;
        }
        if (stop && stop()) {
            for (RemoteBoard* b : waiting) {
                b->stepping_ = false;
                b->abandoned_ = true;
            }
            return false;
        }
        // The timeout makes sure `stop` is asked again even while no board sends anything. An
        // interrupted call handles no messages and simply goes round again.
        const int ready = ::poll(fds.data(), fds.size(), kStopPollMs);
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("world: poll: ") + std::strerror(errno));
        }
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            // A hung-up pipe reads its last messages, then end of file: lost at once.
            if (fds[i].revents != 0 && !waiting[i]->take_step_message()) {
                waiting[i]->lost();
            }
        }
        // The first board still stepping shows its console as it comes; the ones after it,
        // once every board before them ended the step.
        while (live < boards.size()) {
            // With boards A and B, if B finishes first its bytes stay in pending_console_ until A
            // has ended its step; then both are delivered, A's first.
            boards[live]->deliver_console();
            if (boards[live]->stepping_) {
                break;
            }
            ++live;
        }
    }
    // Covers the case in which no board was stepping to begin with: the loop above then ends
    // before showing any console.
    for (; live < boards.size(); ++live) {
        boards[live]->deliver_console();
    }
    return true;
}

// Handles one message from the board. False means that the connection is gone, either on reading
// or on sending an answer, and the caller then gives the board up. A message that does not belong
// in a step throws.
bool RemoteBoard::take_step_message() {
    const auto message = wire::receive(from_board_);
    if (!message) {
        return false;
    }
    wire::Reader r(message->body);
    switch (message->type) {
        case kConsole:
            // Kept as raw records, one after another; deliver_console() takes them apart when it
            // is this board's turn.
            pending_console_ += message->body;
            break;
        case kQuery: {
            const std::uint8_t kind = r.u8();
            const int port = r.i32();
            const std::uint32_t frequency = r.u32();
            wire::Writer answer;
            if (kind == kRssi) {
                answer.f64(air_.rssi_dbm(port, frequency, r.u32()));
            } else {
                answer.boolean(air_.lora_activity(port, frequency, wire::get_lora(r)));
            }
            // The board's process is blocked in ask() until this answer arrives, so a query must
            // be served before the board can end its step.
            return wire::send(to_board_, kAnswer, answer.data());
        }
        case kReached: {
            time_ = r.u64();
            last_reached_ = time_;
            earliest_.radio = r.u64();
            // The board's bound is never below the radio's: with 900 for the radio and 700 for the
            // board, 900 is stored.
            earliest_.board = std::max(earliest_.radio, r.u64());
            const std::uint32_t n = r.u32();
            for (std::uint32_t i = 0; i < n; ++i) {
                // Queued on the link with the times and handles the board gave them; they change
                // the air only when the link applies them.
                link_.push(get_change(r));
            }
            // This is the message that ends a step, and with it the waiting in end_steps() and
            // finish().
            stepping_ = false;
            break;
        }
        default:
            throw std::runtime_error("world: unexpected message from a board's process");
    }
    return true;
}

void RemoteBoard::deliver_console() {
    wire::Reader r(pending_console_);
    while (!r.done()) {
        console_byte(r);
    }
    pending_console_.clear();
}

void RemoteBoard::on_console(std::function<void(std::uint8_t, Nanos)> observer) {
    console_observer_ = std::move(observer);
}

// Reads one record as send_console() writes it. console_ and console_times_ grow together, so
// equal indexes belong to the same byte.
void RemoteBoard::console_byte(wire::Reader& r) {
    const Nanos when = r.u64();
    const std::uint8_t byte = r.u8();
    console_times_.push_back(when);
    console_.push_back(static_cast<char>(byte));
    if (console_observer_) {
        console_observer_(byte, when);
    }
}

std::optional<std::string> RemoteBoard::finish(int grace_ms) {
    // An abandoned board ends the step it is in first (told to stop by its runner); it is
    // given `grace_ms` for that and for its result.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    // Only an abandoned board is held to the deadline; for others this returns at once and the
    // read that follows may block. The remaining time is worked out anew on every round, so
    // interruptions do not lengthen the wait.
    const auto readable = [this, deadline] {
        if (!abandoned_) {
            return true;
        }
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd fd{from_board_, POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                return false;
            }
        }
    };
    // end_steps() cleared stepping_ when it gave up waiting, although the board is still inside
    // its step. It is set again here, and messages are served, queries included, until the board
    // reports the step done. Sending kEnd is left until then, because the board looks for it only
    // between steps.
    if (abandoned_ && alive()) {
        stepping_ = true;
        while (stepping_) {
            if (!readable() || !take_step_message()) {
                // What the board printed before it was given up is still shown.
                deliver_console();
                lost();
                return std::nullopt;
            }
        }
        deliver_console();
    }
    // Makes the board's wait_step() return kWorldEnded, after which its result is expected.
    if (!alive() || !wire::send(to_board_, kEnd, {})) {
        lost();
        return std::nullopt;
    }
    std::optional<std::string> result;
    // Console bytes may still come before the result and are delivered directly, as no other
    // board's output has to be waited for. If the connection closes or the grace time runs out
    // first, the result stays empty.
    while (!result) {
        if (!readable()) {
            break;
        }
        const auto message = wire::receive(from_board_);
        if (!message) {
            break;
        }
        wire::Reader r(message->body);
        if (message->type == kConsole) {
            console_byte(r);
        } else if (message->type == kResult) {
            result = message->body;
        }
    }
    close_fd(to_board_);
    close_fd(from_board_);
    return result;
}

// ---------------------------------------------------------------------------- board side

RemoteLink::RemoteLink(int port, std::uint64_t seed, int to_world, int from_world)
    : port_(port), random_(seed), to_world_(to_world), from_world_(from_world) {}

RemoteLink::~RemoteLink() {
    close_fd(to_world_);
    close_fd(from_world_);
}

// Must be called before the radio acts, since every queued change reads the time through clock_.
// The clock is held by address and has to outlive its use here. An empty function is allowed:
// pass() then gives the reached time as both bounds.
void RemoteLink::bind(const Scheduler& clock, std::function<AirChangeBound()> earliest_air_change) {
    clock_ = &clock;
    earliest_ = std::move(earliest_air_change);
}

Random& RemoteLink::random() {
    return random_;
}

int RemoteLink::attach(AirPort* port, double /*path_loss_db*/) {
    radio_ = port;  // the world set the seat's loss when it placed the board
    return port_;
}

void RemoteLink::detach(int /*port*/) {
    radio_ = nullptr;
}

void RemoteLink::listen(int /*port*/, std::optional<ListenSettings> settings) {
    changes_.push_back(
        AirChange{AirChange::Kind::Listen, clock_->now(), std::move(settings), {}, 0});
}

// Handles count from 1 in this process. They travel with the changes, and the world's link
// compares them to match a stop or supply with its transmission.
std::uint64_t RemoteLink::transmit(int /*port*/, Transmission tx) {
    const std::uint64_t handle = ++last_handle_;
    changes_.push_back(
        AirChange{AirChange::Kind::Transmit, clock_->now(), std::nullopt, std::move(tx), handle});
    return handle;
}

void RemoteLink::stop(std::uint64_t handle) {
    changes_.push_back(AirChange{AirChange::Kind::Stop, clock_->now(), std::nullopt, {}, handle});
}

void RemoteLink::supply(std::uint64_t handle, const std::vector<std::uint8_t>& bytes) {
    AirChange change{AirChange::Kind::Supply, clock_->now(), std::nullopt, {}, handle};
    change.tx.payload = bytes;
    changes_.push_back(std::move(change));
}

// Sends a query and blocks until the world has answered it. This works only while the world is
// serving this board's step, as it reads queries nowhere else.
double RemoteLink::ask(const std::string& query) const {
    if (!wire::send(to_world_, kQuery, query)) {
        throw std::runtime_error("board: the world went away");
    }
    const auto answer = wire::receive(from_world_);
    if (!answer || answer->type != kAnswer) {
        throw std::runtime_error("board: no answer from the world");
    }
    wire::Reader r(answer->body);
    // The length tells the two answers apart: a single byte is a yes or no, returned as 1.0 or
    // 0.0, and anything else is read as a number.
    return answer->body.size() == 1 ? (r.boolean() ? 1.0 : 0.0) : r.f64();
}

double RemoteLink::rssi_dbm(int port, std::uint32_t frequency_hz,
                            std::uint32_t bandwidth_hz) const {
    wire::Writer w;
    w.u8(kRssi);
    w.i32(port);
    w.u32(frequency_hz);
    w.u32(bandwidth_hz);
    return ask(w.data());
}

bool RemoteLink::lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const {
    wire::Writer w;
    w.u8(kLoraActivity);
    w.i32(port);
    w.u32(frequency_hz);
    wire::put(w, s);
    return ask(w.data()) != 0.0;
}

// Known only while on_air_start() runs for that packet; at other times the answer is false, and
// carrier_offset_hz() likewise gives 0.
bool RemoteLink::decodable(int /*port*/, std::uint64_t tx_id) const {
    const auto it = decodable_.find(tx_id);
    return it != decodable_.end() && it->second;
}

double RemoteLink::carrier_offset_hz(int /*port*/, std::uint64_t tx_id) const {
    const auto it = offsets_.find(tx_id);
    return it != offsets_.end() ? it->second : 0.0;
}

// Called once before the board runs, to learn how far the first step goes; each later limit comes
// from pass(). kWorldEnded in place of a limit means the board should stop and send its result.
Nanos RemoteLink::first_step() {
    return wait_step();
}

// Reports that the board has reached `time`, hands over the changes made since the last report and
// blocks until the next step. The order of the fields is the one take_step_message() reads.
Nanos RemoteLink::pass(Nanos time) {
    wire::Writer w;
    w.u64(time);
    const AirChangeBound earliest = earliest_ ? earliest_() : AirChangeBound{time, time};
    w.u64(earliest.radio);
    w.u64(earliest.board);
    w.u32(static_cast<std::uint32_t>(changes_.size()));
    for (const AirChange& c : changes_) {
        put(w, c);
    }
    changes_.clear();
    if (!wire::send(to_world_, kReached, w.data())) {
        throw std::runtime_error("board: the world went away");
    }
    return wait_step();
}

// Waits for the next step and plays its deliveries to the radio before returning, so the radio has
// heard them all by the time the board runs on.
Nanos RemoteLink::wait_step() {
    const auto message = wire::receive(from_world_);
    if (!message) {
        throw std::runtime_error("board: the world went away");
    }
    if (message->type == kEnd) {
        return kWorldEnded;
    }
    if (message->type != kStep) {
        throw std::runtime_error("board: unexpected message from the world");
    }
    wire::Reader r(message->body);
    const Nanos until = r.u64();
    const std::uint32_t n = r.u32();
    // Describes this step alone: a step without deliveries sets it back to false.
    delivered_ = n > 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t kind = r.u8();
        // Every kind of delivery starts with its transmission, so it is read before the kinds
        // part.
        const Transmission tx = wire::get_transmission(r);
        if (kind == kAirStart) {
            const double rssi = r.f64();
            // Stored before the callback, during which the radio may ask for them. All fields are
            // read even with no radio attached, as the next delivery starts right behind them.
            decodable_[tx.id] = r.boolean();
            offsets_[tx.id] = r.f64();
            if (radio_ != nullptr) {
                radio_->on_air_start(tx, rssi);
            }
            // Dropped after each packet start, so the maps hold no more than one entry.
            decodable_.clear();
            offsets_.clear();
        } else if (kind == kAirBytes) {
            if (radio_ != nullptr) {
                radio_->on_air_bytes(tx);
            }
        } else {
            Reception rx;
            // Points at the local copy, so the radio must not keep the pointer beyond the
            // callback.
            rx.tx = &tx;
            rx.rssi_dbm = r.f64();
            rx.snr_db = r.f64();
            rx.reported_snr_db = r.f64();
            rx.crc_ok = r.boolean();
            rx.damage = static_cast<PayloadDamage>(r.u8());
            rx.loss = static_cast<LossReason>(r.u8());
            rx.payload = r.bytes();
            rx.crc_on = r.boolean();
            const bool received = r.boolean();
            if (radio_ != nullptr) {
                radio_->on_air_end(rx, received);
            }
        }
    }
    return until;
}

void RemoteLink::send_console(std::uint8_t byte, Nanos when) {
    wire::Writer w;
    w.u64(when);
    w.u8(byte);
    wire::send(to_world_, kConsole, w.data());
}

// Has to be the last message: finish() stops reading once it has the result, so console bytes sent
// later would not be seen.
void RemoteLink::send_result(const std::string& result) {
    wire::send(to_world_, kResult, result);
}

}  // namespace sim
