/*
 * Runs a scripted radio on a shared air. The constructor checks the configuration, joins the air,
 * starts listening and arms one scheduler event. When that event fires, whatever is due goes to
 * send(), which starts a transmission or queues the packet behind the one in progress. The end of
 * a transmission starts the next queued packet or returns the radio to listening. Packets the air
 * reports as received are logged, shown to observers and, with echo on, queued as answers for the
 * same event to send.
 */
#include "sim/air/peer.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include "sim/air/propagation.h"

namespace sim {

namespace {

// A peer's packets share the one-byte length limit of the board's radio (LoRa header
// length field, FSK length byte).
constexpr std::size_t kMaxPayload = 255;

}  // namespace

// Scheduled callbacks capture this object's address, so it must not move; Peer holds it through a
// pointer and cannot be copied.
struct Peer::Impl {
    struct Pending {
        std::vector<std::uint8_t> payload;
        bool corrupt_crc = false;
    };
    struct Echo {
        Nanos at = 0;
        std::vector<std::uint8_t> payload;
    };

    Impl(Scheduler& s, Air& a, PeerConfig c) : scheduler(s), air(a), config(std::move(c)) {}

    Scheduler& scheduler;
    Air& air;
    PeerConfig config;
    PeerLog log;
    std::vector<std::function<void(const PeerHeard&)>> heard_observers;
    int port = -1;
    bool transmitting = false;
    std::deque<Pending> waiting;  // sends due while the radio was busy, in order
    // The script is walked lazily: one scheduler event for the next send or echo, one for
    // the end of the transmission on the air, however long the script.
    std::vector<std::size_t> order;  // config.sends indices by time (stable)
    std::size_t next_send = 0;       // into order
    std::deque<Echo> echoes;         // answers due, in time order (a fixed delay each)
    Event next_event;
    // Meaningful only while next_event is pending, which is why arm() checks both together.
    Nanos next_event_at = 0;
    Event done_event;

    ListenSettings listen_settings() const {
        ListenSettings l;
        l.modulation = config.modulation;
        l.frequency_hz = config.frequency_hz;
        l.lora = config.lora;
        l.fsk = config.fsk;
        return l;
    }

    Nanos time_on_air(std::size_t payload_bytes) const {
        return config.modulation == Modulation::LoRa ? lora_time_on_air(config.lora, payload_bytes)
                                                     : fsk_time_on_air(config.fsk, payload_bytes);
    }

    // Arms the one event for the earliest of the next scripted send and the next echo.
    void arm() {
        std::optional<Nanos> due;
        if (next_send < order.size()) {
            due = config.sends[order[next_send]].at;
        }
        if (!echoes.empty() && (!due || echoes.front().at < *due)) {
            due = echoes.front().at;
        }
        if (next_event.pending() && due && *due == next_event_at) {
            return;  // already armed for it
        }
        // The earliest due time has changed or the event has fired. With a send armed for 500 and
        // a new echo due at 300, the event moves to 300, and act() arms the send again afterwards.
        next_event.cancel();
        if (due) {
            next_event_at = *due;
            next_event = scheduler.at(*due, [this] { act(); });
        }
    }

    // Everything due now, scripted sends before echoes at the same time (as queued).
    void act() {
        const Nanos now = scheduler.now();
        // Loops until nothing is due, so entries sharing one time are handled in a single event.
        // The first one goes on the air and send() queues the rest.
        for (;;) {
            if (next_send < order.size() && config.sends[order[next_send]].at <= now) {
                const PeerSend& s = config.sends[order[next_send++]];
                send(s.payload, s.corrupt_crc);
            } else if (!echoes.empty() && echoes.front().at <= now) {
                Echo e = std::move(echoes.front());
                echoes.pop_front();
                send(std::move(e.payload), false);
            } else {
                break;
            }
        }
        arm();
    }

    // Starts the packet now, or queues it if one is on the air. If a packet lasts from 0 to 100
    // and another falls due at 40, the second one starts at 100.
    void send(std::vector<std::uint8_t> payload, bool corrupt_crc) {
        if (transmitting) {
            waiting.push_back(Pending{std::move(payload), corrupt_crc});
            return;
        }
        air.listen(port, std::nullopt);  // half duplex
        Transmission tx;
        tx.modulation = config.modulation;
        tx.frequency_hz = config.frequency_hz;
        tx.power_dbm = config.power_dbm;
        tx.lora = config.lora;
        tx.fsk = config.fsk;
        tx.corrupt_crc = corrupt_crc;
        tx.start = scheduler.now();
        tx.end = tx.start + time_on_air(payload.size());
        tx.payload = std::move(payload);
        transmitting = true;
        // Read before tx is moved into the log, as the event below still needs it.
        const Nanos end = tx.end;
        // The returned id goes into the logged record, so that the entry can later be matched with
        // the air's own log.
        tx.id = air.transmit(port, tx);
        tx.source = port;
        log.sent.push_back(std::move(tx));
        done_event = scheduler.at(end, [this] { transmission_done(); });
    }

    void transmission_done() {
        // Must be cleared before send() is called below. Otherwise send() would put the packet
        // back in the queue without scheduling an end event, and the queue would stall.
        transmitting = false;
        if (!waiting.empty()) {
            Pending next = std::move(waiting.front());
            waiting.pop_front();
            send(std::move(next.payload), next.corrupt_crc);
            // Listening is not resumed between queued packets; the receiver comes back only once
            // the queue is empty.
            return;
        }
        air.listen(port, listen_settings());
    }
};

Peer::Peer(Scheduler& scheduler, Air& air, PeerConfig config)
    : impl_(std::make_unique<Impl>(scheduler, air, std::move(config))) {
    Impl& im = *impl_;
    const std::string who = "peer '" + im.config.name + "': ";
    if (im.config.modulation == Modulation::ContinuousWave) {
        throw std::invalid_argument(who + "a scripted peer sends packets, not a continuous wave");
    }
    if (im.config.modulation == Modulation::LoRa && im.config.lora.spreading_factor == 6 &&
        !im.config.lora.implicit_header) {
        throw std::invalid_argument(who + "SF6 works only with an implicit header");
    }
    for (std::size_t i = 0; i < im.config.sends.size(); ++i) {
        const PeerSend& s = im.config.sends[i];
        if (s.payload.size() > kMaxPayload) {
            throw std::invalid_argument(
                who + "send " + std::to_string(i) + " (at " + std::to_string(s.at) + " ns) has " +
                std::to_string(s.payload.size()) + " payload bytes; a packet carries at most 255");
        }
    }
    // The time on air is computed only for the exceptions it may throw, which the catch below
    // rethrows with the peer's name in front. Zero bytes will do, because payload lengths were
    // checked above.
    try {
        // Settings the radio cannot send are refused now, not in the middle of a run.
        im.time_on_air(0);
        Air::noise_floor_dbm(im.config.modulation == Modulation::LoRa
                                 ? im.config.lora.bandwidth_hz
                                 : Air::fsk_bandwidth_hz(im.config.fsk));
        im.port = air.attach(this, im.config.path_loss_db.value_or(kDefaultPathLossDb));
        // The random value is drawn only when none is configured, so fixing one peer's error
        // changes the draws that come after it.
        air.set_crystal_ppm(
            im.port, im.config.crystal_ppm ? *im.config.crystal_ppm : air.random_crystal_ppm());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(who + e.what());
    }
    im.log.name = im.config.name;
    air.listen(im.port, im.listen_settings());
    // Sorts indices and leaves config.sends as given. Sends at 30, 10 and 10 give the order 1, 2,
    // 0.
    im.order.resize(im.config.sends.size());
    std::iota(im.order.begin(), im.order.end(), std::size_t{0});
    std::stable_sort(im.order.begin(), im.order.end(), [&im](std::size_t a, std::size_t b) {
        return im.config.sends[a].at < im.config.sends[b].at;
    });
    im.arm();
}

// The air holds this object's address, so the peer has to leave it before its own members go.
Peer::~Peer() {
    impl_->air.detach(impl_->port);
}

const PeerLog& Peer::log() const {
    return impl_->log;
}

int Peer::port() const {
    return impl_->port;
}

void Peer::on_heard(std::function<void(const PeerHeard&)> observer) {
    impl_->heard_observers.push_back(std::move(observer));
}

void Peer::on_air_start(const Transmission&, double) {}

void Peer::on_air_end(const Reception& rx, bool received) {
    // A packet that was not received leaves no entry and gets no echo.
    if (!received) {
        return;
    }
    Impl& im = *impl_;
    PeerHeard heard;
    heard.time = im.scheduler.now();
    // Copied, so the log entry does not depend on the reception's pointer after this call.
    heard.tx = *rx.tx;
    heard.rssi_dbm = rx.rssi_dbm;
    heard.snr_db = rx.snr_db;
    // With the CRC off the packet counts as good, whatever crc_ok says.
    heard.crc_ok = !rx.crc_on || rx.crc_ok;
    heard.payload = rx.payload;
    im.log.heard.push_back(std::move(heard));
    // Observers get a reference into the log, since heard has been moved from. A later packet may
    // reallocate the vector, so they must copy what they want to keep.
    for (const auto& observer : im.heard_observers) {
        observer(im.log.heard.back());
    }
    if (im.config.echo && im.log.heard.back().crc_ok) {
        // The delay is the same for each echo, so appending keeps the queue in time order, and
        // arm() and act() need to look only at its front. A packet ending at 1000 with a delay of
        // 200 is answered at 1200.
        im.echoes.push_back(
            Impl::Echo{im.scheduler.now() + im.config.echo_delay, im.log.heard.back().payload});
        im.arm();
    }
}

}  // namespace sim
