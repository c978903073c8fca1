#include "sim/air/peer.h"

#include <deque>
#include <map>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// A peer's packets share the one-byte length limit of the board's radio (LoRa header
// length field, FSK length byte).
constexpr std::size_t kMaxPayload = 255;

}  // namespace

struct Peer::Impl {
    struct Pending {
        std::vector<std::uint8_t> payload;
        bool corrupt_crc = false;
    };

    Impl(Scheduler& s, Air& a, PeerConfig c) : scheduler(s), air(a), config(std::move(c)) {}

    Scheduler& scheduler;
    Air& air;
    PeerConfig config;
    PeerLog log;
    int port = -1;
    bool transmitting = false;
    std::deque<Pending> waiting;  // sends due while the radio was busy, in order
    // Scheduler events still to run, so that a destroyed peer leaves none behind.
    std::map<std::uint64_t, Scheduler::EventId> live_events;
    std::uint64_t last_event_key = 0;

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

    void schedule(Nanos when, std::function<void()> fn) {
        const std::uint64_t key = ++last_event_key;
        live_events[key] = scheduler.at(when, [this, key, fn = std::move(fn)] {
            live_events.erase(key);
            fn();
        });
    }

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
        const Nanos end = tx.end;
        tx.id = air.transmit(port, tx);
        tx.source = port;
        log.sent.push_back(std::move(tx));
        schedule(end, [this] { transmission_done(); });
    }

    void transmission_done() {
        transmitting = false;
        if (!waiting.empty()) {
            Pending next = std::move(waiting.front());
            waiting.pop_front();
            send(std::move(next.payload), next.corrupt_crc);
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
    for (std::size_t i = 0; i < im.config.sends.size(); ++i) {
        const PeerSend& s = im.config.sends[i];
        if (s.payload.size() > kMaxPayload) {
            throw std::invalid_argument(
                who + "send " + std::to_string(i) + " (at " + std::to_string(s.at) + " ns) has " +
                std::to_string(s.payload.size()) + " payload bytes; a packet carries at most 255");
        }
    }
    try {
        // Settings the radio cannot send are refused now, not in the middle of a run.
        im.time_on_air(0);
        Air::noise_floor_dbm(im.config.modulation == Modulation::LoRa
                                 ? im.config.lora.bandwidth_hz
                                 : Air::fsk_bandwidth_hz(im.config.fsk));
        im.port = air.attach(this, im.config.path_loss_db);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(who + e.what());
    }
    im.log.name = im.config.name;
    air.listen(im.port, im.listen_settings());
    for (const PeerSend& s : im.config.sends) {
        im.schedule(s.at, [&im, payload = s.payload, corrupt = s.corrupt_crc] {
            im.send(payload, corrupt);
        });
    }
}

Peer::~Peer() {
    for (const auto& [key, id] : impl_->live_events) {
        impl_->scheduler.cancel(id);
    }
    impl_->air.detach(impl_->port);
}

const PeerLog& Peer::log() const {
    return impl_->log;
}

int Peer::port() const {
    return impl_->port;
}

void Peer::on_air_start(const Transmission&, double) {}

void Peer::on_air_end(const Reception& rx, bool received) {
    if (!received) {
        return;
    }
    Impl& im = *impl_;
    im.log.heard.push_back(
        PeerHeard{im.scheduler.now(), *rx.tx, rx.rssi_dbm, rx.snr_db, rx.crc_ok});
    if (im.config.echo && rx.crc_ok) {
        im.schedule(im.scheduler.now() + im.config.echo_delay,
                    [&im, payload = rx.tx->payload] { im.send(payload, false); });
    }
}

}  // namespace sim
