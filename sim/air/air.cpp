#include "sim/air/air.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// A receiver locked onto one packet keeps it against a later one, or a carrier, only
// with this much more signal (capture margin of the model).
constexpr double kCaptureMarginDb = 6.0;
// Thermal noise density at room temperature, and the receiver's noise figure.
constexpr double kThermalNoiseDbmPerHz = -174.0;
constexpr double kNoiseFigureDb = 6.0;
// FSK needs about this SNR over its Carson bandwidth: with the noise floor above it
// gives -117 dBm at 4.8 kb/s and 5 kHz deviation, near the chip's quoted FSK sensitivity.
constexpr double kFskSnrLimitDb = 9.0;
// RegPayloadLength is 8 bits wide (datasheet), so a LoRa packet carries at most 255 bytes.
constexpr std::size_t kMaxLoRaPayload = 255;

std::uint64_t abs_diff(std::uint32_t a, std::uint32_t b) {
    return a > b ? a - b : b - a;
}

// Width of the band a signal occupies; a continuous wave is a single line.
std::uint32_t occupied_bandwidth_hz(const Transmission& t) {
    switch (t.modulation) {
        case Modulation::LoRa:
            return t.lora.bandwidth_hz;
        case Modulation::Fsk:
            return Air::fsk_bandwidth_hz(t.fsk);
        case Modulation::ContinuousWave:
            return 0;
    }
    return 0;
}

// Two bands overlap when their centres are closer than half their widths added.
bool bands_overlap(std::uint32_t f1, std::uint32_t bw1, std::uint32_t f2, std::uint32_t bw2) {
    return 2 * abs_diff(f1, f2) < std::uint64_t{bw1} + bw2;
}

bool is_packet(const Transmission& t) {
    return t.modulation != Modulation::ContinuousWave;
}

// A packet whose end event is due now but not yet run has left the air: a packet that
// starts exactly when another ends does not overlap it.
bool on_air(const Transmission& t, Nanos now) {
    return !is_packet(t) || t.end > now;
}

double decode_limit_db(const Transmission& t) {
    return t.modulation == Modulation::LoRa ? Air::lora_snr_limit_db(t.lora.spreading_factor)
                                            : Air::fsk_snr_limit_db();
}

bool listener_matches(const ListenSettings& l, const Transmission& t) {
    if (l.modulation != t.modulation) {
        return false;
    }
    switch (t.modulation) {
        case Modulation::LoRa:
            return l.lora.spreading_factor == t.lora.spreading_factor &&
                   l.lora.bandwidth_hz == t.lora.bandwidth_hz &&
                   l.lora.sync_word == t.lora.sync_word &&
                   l.lora.iq_inverted == t.lora.iq_inverted &&
                   4 * abs_diff(l.frequency_hz, t.frequency_hz) <= l.lora.bandwidth_hz;
        case Modulation::Fsk:
            return l.fsk.bitrate == t.fsk.bitrate && l.fsk.sync_word == t.fsk.sync_word &&
                   4 * abs_diff(l.frequency_hz, t.frequency_hz) <= Air::fsk_bandwidth_hz(l.fsk);
        case Modulation::ContinuousWave:
            return false;
    }
    return false;
}

// True when `first` started before `second` (ties broken by the order of transmit()).
bool started_before(const Transmission& first, const Transmission& second) {
    return first.start != second.start ? first.start < second.start : first.id < second.id;
}

void validate(const Transmission& t) {
    switch (t.modulation) {
        case Modulation::LoRa:
            if (t.lora.spreading_factor < 6 || t.lora.spreading_factor > 12) {
                throw std::invalid_argument("air: LoRa spreading factor " +
                                            std::to_string(t.lora.spreading_factor) +
                                            " outside 6..12");
            }
            if (t.lora.bandwidth_hz == 0) {
                throw std::invalid_argument("air: LoRa bandwidth of 0 Hz");
            }
            if (t.payload.size() > kMaxLoRaPayload) {
                throw std::invalid_argument("air: LoRa payload of " +
                                            std::to_string(t.payload.size()) +
                                            " bytes; a packet carries at most 255");
            }
            break;
        case Modulation::Fsk:
            if (t.fsk.bitrate == 0) {
                throw std::invalid_argument("air: FSK bitrate of 0 bit/s");
            }
            break;
        case Modulation::ContinuousWave:
            break;
    }
}

void validate_path_loss(double path_loss_db) {
    if (!std::isfinite(path_loss_db) || path_loss_db < 0) {
        throw std::invalid_argument("air: path loss must be a finite number of dB >= 0, got " +
                                    std::to_string(path_loss_db));
    }
}

}  // namespace

const char* to_string(LossReason reason) {
    switch (reason) {
        case LossReason::None:
            return "received";
        case LossReason::TooWeak:
            return "too weak";
        case LossReason::Collision:
            return "collision";
        case LossReason::ListenChanged:
            return "receiver stopped listening";
        case LossReason::Transmitting:
            return "receiver was transmitting";
        case LossReason::CutShort:
            return "transmission cut short";
        case LossReason::Detached:
            return "sender left the air";
    }
    return "unknown";
}

struct Air::Impl {
    struct PortState {
        AirPort* port = nullptr;
        double path_loss_db = 0;
        bool attached = true;
        std::optional<ListenSettings> listen;
    };
    // One port's view of one packet it was announced.
    struct RxState {
        double rssi_dbm = 0;
        double snr_db = 0;
        LossReason loss = LossReason::None;
    };
    struct Active {
        Transmission tx;
        std::size_t log_index = 0;
        Scheduler::EventId end_event = 0;
        std::map<int, RxState> rx;  // every port that got on_air_start, by port id
    };

    explicit Impl(Scheduler& s) : scheduler(s) {}

    Scheduler& scheduler;
    std::vector<PortState> ports;
    std::map<std::uint64_t, std::unique_ptr<Active>> active;  // on the air now, by id
    std::vector<Transmission> log;
    std::vector<std::function<void(const Transmission&)>> start_observers;
    std::vector<std::function<void(const Transmission&)>> end_observers;
    std::uint64_t last_id = 0;

    PortState& port_state(int port) {
        if (port < 0 || static_cast<std::size_t>(port) >= ports.size() ||
            !ports[static_cast<std::size_t>(port)].attached) {
            throw std::invalid_argument("air: unknown or detached port " + std::to_string(port));
        }
        return ports[static_cast<std::size_t>(port)];
    }
    const PortState& port_state(int port) const {
        return const_cast<Impl*>(this)->port_state(port);
    }

    // Also for detached ports: a receiver's state may outlive its attachment.
    double path_loss(int a, int b) const {
        return std::max(ports.at(static_cast<std::size_t>(a)).path_loss_db,
                        ports.at(static_cast<std::size_t>(b)).path_loss_db);
    }

    double rssi_at(const Transmission& t, int receiver) const {
        return t.power_dbm - path_loss(t.source, receiver);
    }

    bool transmitting(int port) const {
        return std::any_of(active.begin(), active.end(), [this, port](const auto& a) {
            return a.second->tx.source == port && on_air(a.second->tx, scheduler.now());
        });
    }

    // Whether `interferer` makes `victim` lost at `receiver` (collision rules in air.h).
    bool destroys(const Transmission& victim, const Transmission& interferer, int receiver) const {
        if (!bands_overlap(victim.frequency_hz, occupied_bandwidth_hz(victim),
                           interferer.frequency_hz, occupied_bandwidth_hz(interferer))) {
            return false;
        }
        const double margin = rssi_at(victim, receiver) - rssi_at(interferer, receiver);
        const bool same_kind = victim.modulation == interferer.modulation;
        if (same_kind && victim.modulation == Modulation::LoRa &&
            (victim.lora.spreading_factor != interferer.lora.spreading_factor ||
             victim.lora.bandwidth_hz != interferer.lora.bandwidth_hz)) {
            return false;  // orthogonal chirps (datasheet: SFs are orthogonal)
        }
        if (same_kind && started_before(interferer, victim)) {
            return true;  // the receiver is already locked onto the earlier packet
        }
        return margin < kCaptureMarginDb;
    }

    // Takes a transmission off the air and tells its receivers. `loss` overrides the
    // outcome of receptions still intact (cut short, sender detached).
    void finish(std::uint64_t id, LossReason loss, bool at_planned_end = false) {
        auto it = active.find(id);
        if (it == active.end()) {
            return;
        }
        std::unique_ptr<Active> a = std::move(it->second);
        active.erase(it);
        if (!at_planned_end) {
            scheduler.cancel(a->end_event);  // cancelling an event that ran would leak it
        }
        a->tx.end = scheduler.now();
        log[a->log_index].end = a->tx.end;

        const Transmission tx = a->tx;  // stays valid whatever the callbacks do
        for (const auto& observer : end_observers) {
            observer(tx);
        }
        for (const auto& [receiver, state] : a->rx) {
            PortState& ps = ports[static_cast<std::size_t>(receiver)];
            if (!ps.attached) {
                continue;
            }
            LossReason outcome = state.loss;
            if (outcome == LossReason::None) {
                outcome = loss;
            }
            const Reception rx{&tx, state.rssi_dbm, state.snr_db, !tx.corrupt_crc, outcome};
            ps.port->on_air_end(rx, outcome == LossReason::None);
        }
    }
};

Air::Air(Scheduler& scheduler) : impl_(std::make_shared<Impl>(scheduler)) {}

int Air::attach(AirPort* port, double path_loss_db) {
    if (port == nullptr) {
        throw std::invalid_argument("air: attach needs a port");
    }
    validate_path_loss(path_loss_db);
    impl_->ports.push_back(Impl::PortState{port, path_loss_db, true, std::nullopt});
    return static_cast<int>(impl_->ports.size() - 1);
}

void Air::set_path_loss(int port, double path_loss_db) {
    validate_path_loss(path_loss_db);
    impl_->port_state(port).path_loss_db = path_loss_db;
}

void Air::detach(int port) {
    Impl::PortState& ps = impl_->port_state(port);
    ps.listen.reset();
    ps.attached = false;
    std::vector<std::uint64_t> own;
    for (const auto& [id, a] : impl_->active) {
        if (a->tx.source == port) {
            own.push_back(id);
        }
    }
    for (std::uint64_t id : own) {
        impl_->finish(id, LossReason::Detached);
    }
}

void Air::listen(int port, std::optional<ListenSettings> settings) {
    Impl::PortState& ps = impl_->port_state(port);
    if (ps.listen == settings) {
        return;
    }
    for (auto& [id, a] : impl_->active) {
        auto rx = a->rx.find(port);
        if (rx != a->rx.end() && rx->second.loss == LossReason::None) {
            rx->second.loss = LossReason::ListenChanged;
        }
    }
    ps.listen = std::move(settings);
}

std::uint64_t Air::transmit(int port, Transmission tx) {
    Impl& im = *impl_;
    im.port_state(port);
    validate(tx);
    const Nanos now = im.scheduler.now();
    if (is_packet(tx) && tx.end <= now) {
        throw std::invalid_argument("air: a packet must end after it starts (end " +
                                    std::to_string(tx.end) + " ns, now " + std::to_string(now) +
                                    " ns)");
    }
    tx.id = ++im.last_id;
    tx.source = port;
    tx.start = now;
    if (!is_packet(tx)) {
        tx.end = 0;
    }

    auto a = std::make_unique<Impl::Active>();
    a->tx = tx;
    a->log_index = im.log.size();
    im.log.push_back(tx);

    // Judge the new signal against everything already on the air, at every receiver.
    for (auto& [id, other] : im.active) {
        if (!on_air(other->tx, now)) {
            continue;
        }
        for (auto& [receiver, state] : other->rx) {
            if (state.loss != LossReason::None) {
                continue;
            }
            if (receiver == port) {
                state.loss = LossReason::Transmitting;  // half duplex
            } else if (im.destroys(other->tx, tx, receiver)) {
                state.loss = LossReason::Collision;
            }
        }
    }
    if (is_packet(tx)) {
        for (std::size_t i = 0; i < im.ports.size(); ++i) {
            const int receiver = static_cast<int>(i);
            const Impl::PortState& ps = im.ports[i];
            if (receiver == port || !ps.attached || !ps.listen ||
                !listener_matches(*ps.listen, tx) || im.transmitting(receiver)) {
                continue;
            }
            Impl::RxState state;
            state.rssi_dbm = im.rssi_at(tx, receiver);
            state.snr_db = state.rssi_dbm - noise_floor_dbm(occupied_bandwidth_hz(tx));
            if (state.snr_db < decode_limit_db(tx)) {
                state.loss = LossReason::TooWeak;
            } else {
                for (const auto& [id, other] : im.active) {
                    if (on_air(other->tx, now) && other->tx.source != receiver &&
                        im.destroys(tx, other->tx, receiver)) {
                        state.loss = LossReason::Collision;
                        break;
                    }
                }
            }
            a->rx.emplace(receiver, state);
        }
        std::weak_ptr<Impl> weak = impl_;
        const std::uint64_t id = tx.id;
        a->end_event = im.scheduler.at(tx.end, [weak, id] {
            if (auto self = weak.lock()) {
                self->finish(id, LossReason::None, true);
            }
        });
    }
    std::vector<std::pair<int, double>> announce;
    for (const auto& [receiver, state] : a->rx) {
        announce.emplace_back(receiver, state.rssi_dbm);
    }
    im.active.emplace(tx.id, std::move(a));

    for (const auto& observer : im.start_observers) {
        observer(tx);
    }
    for (const auto& [receiver, rssi] : announce) {
        // A callback may have stopped the packet or detached a port meanwhile.
        auto it = im.active.find(tx.id);
        if (it == im.active.end()) {
            break;
        }
        if (it->second->rx.count(receiver) != 0 &&
            im.ports[static_cast<std::size_t>(receiver)].attached) {
            im.ports[static_cast<std::size_t>(receiver)].port->on_air_start(tx, rssi);
        }
    }
    return tx.id;
}

void Air::stop(std::uint64_t tx_id) {
    auto it = impl_->active.find(tx_id);
    if (it == impl_->active.end()) {
        return;
    }
    // A packet stopped at the very time it ends was sent whole.
    const Transmission& t = it->second->tx;
    const bool cut = is_packet(t) && t.end > impl_->scheduler.now();
    impl_->finish(tx_id, cut ? LossReason::CutShort : LossReason::None);
}

double Air::rssi_dbm(int port, std::uint32_t frequency_hz, std::uint32_t bandwidth_hz) const {
    const Impl& im = *impl_;
    im.port_state(port);
    double strongest = noise_floor_dbm(bandwidth_hz);
    for (const auto& [id, a] : im.active) {
        if (a->tx.source != port && on_air(a->tx, im.scheduler.now()) &&
            bands_overlap(a->tx.frequency_hz, occupied_bandwidth_hz(a->tx), frequency_hz,
                          bandwidth_hz)) {
            strongest = std::max(strongest, im.rssi_at(a->tx, port));
        }
    }
    return strongest;
}

bool Air::lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const {
    const Impl& im = *impl_;
    im.port_state(port);
    for (const auto& [id, a] : im.active) {
        const Transmission& t = a->tx;
        if (t.source == port || !on_air(t, im.scheduler.now()) ||
            t.modulation != Modulation::LoRa || t.lora.spreading_factor != s.spreading_factor ||
            t.lora.bandwidth_hz != s.bandwidth_hz || t.lora.iq_inverted != s.iq_inverted ||
            4 * abs_diff(t.frequency_hz, frequency_hz) > s.bandwidth_hz) {
            continue;
        }
        // Chirps below the demodulator limit are not told apart from noise.
        const double snr = im.rssi_at(t, port) - noise_floor_dbm(t.lora.bandwidth_hz);
        if (snr >= lora_snr_limit_db(t.lora.spreading_factor)) {
            return true;
        }
    }
    return false;
}

double Air::noise_floor_dbm(std::uint32_t bandwidth_hz) {
    if (bandwidth_hz == 0) {
        throw std::invalid_argument("air: noise floor of a 0 Hz bandwidth");
    }
    return kThermalNoiseDbmPerHz + 10.0 * std::log10(static_cast<double>(bandwidth_hz)) +
           kNoiseFigureDb;
}

double Air::lora_snr_limit_db(std::uint8_t spreading_factor) {
    // Datasheet demodulator SNR limits, SF6..SF12.
    static constexpr double kLimits[] = {-5.0, -7.5, -10.0, -12.5, -15.0, -17.5, -20.0};
    if (spreading_factor < 6 || spreading_factor > 12) {
        throw std::invalid_argument("air: no SNR limit for spreading factor " +
                                    std::to_string(spreading_factor));
    }
    return kLimits[spreading_factor - 6];
}

double Air::fsk_snr_limit_db() {
    return kFskSnrLimitDb;
}

std::uint32_t Air::fsk_bandwidth_hz(const FskSettings& s) {
    const std::uint64_t carson = 2 * std::uint64_t{s.fdev_hz} + s.bitrate;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(carson, std::numeric_limits<std::uint32_t>::max()));
}

double Air::path_loss_db(int from, int to) const {
    impl_->port_state(from);
    impl_->port_state(to);
    return impl_->path_loss(from, to);
}

const std::vector<Transmission>& Air::log() const {
    return impl_->log;
}

void Air::on_transmission(std::function<void(const Transmission&)> observer) {
    impl_->start_observers.push_back(std::move(observer));
}

void Air::on_transmission_end(std::function<void(const Transmission&)> observer) {
    impl_->end_observers.push_back(std::move(observer));
}

}  // namespace sim
