#include "sim/air/air.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// A receiver keeps a packet against another of its own kind only with this much more
// signal (co-channel capture margin).
constexpr double kCaptureMarginDb = 6.0;
// How much stronger than a LoRa packet, per SF 6..12, a LoRa signal of another SF may be
// before it destroys the packet: SFs are only quasi-orthogonal (measured rejection grows
// from about 8 dB at SF7 to 25 dB at SF12; SF6 continues the trend).
constexpr double kOtherSfRejectionDb[] = {5.0, 8.0, 11.0, 15.0, 18.0, 22.0, 25.0};
// The same for a carrier or an FSK signal on a LoRa packet (about 5 dB at SF7 to 20 dB at
// SF12; SF6 continues the trend).
constexpr double kNarrowbandRejectionDb[] = {2.0, 5.0, 8.0, 11.0, 14.0, 17.0, 20.0};
// Sensitivity (dBm) per SF 6..12 in the HF band at 125, 250 and 500 kHz (datasheet
// sensitivity table); the LF band is about 1 dB better.
constexpr double kSensitivity125k[] = {-118, -123, -126, -129, -132, -133, -136};
constexpr double kSensitivity250k[] = {-115, -120, -123, -125, -128, -130, -133};
constexpr double kSensitivity500k[] = {-111, -116, -119, -122, -125, -128, -130};
constexpr double kLowBandGainDb = 1.0;
constexpr std::uint32_t kBandSplitHz = 525'000'000;  // LF port at or below, HF above
// The chip's best LoRa sensitivity (SF12 at 7.8 kHz, datasheet front page): nothing
// narrower or slower links below it.
constexpr double kBestLoRaSensitivityDbm = -148.0;
// The low band (137..175 MHz) ends below the 410 MHz band: there the modem does not
// support 250 and 500 kHz (datasheet).
constexpr std::uint32_t kLowBandTopHz = 410'000'000;
constexpr double kWidestLowBandLoRaHz = 125'000.0;
// Loss rises from none to all over this many dB around the sensitivity.
constexpr double kWaterfallDb = 2.0;
// The demodulator's packet SNR estimate: true up to here, then a soft ceiling.
constexpr double kSnrLinearTopDb = 10.0;
constexpr double kSnrCeilingSpanDb = 2.5;
constexpr double kSnrNoiseDb = 0.5;
constexpr double kSnrMaxReportedDb = 13.0;
// LoRa bandwidths are 500 kHz divided by these (codes 0..9); a bandwidth within this
// fraction of one of them is that code.
constexpr std::uint32_t kLoRaBwDivider[] = {64, 48, 32, 24, 16, 12, 8, 4, 2, 1};
constexpr double kBandwidthMatchTolerance = 0.01;
// Thermal noise density at room temperature, and the receiver's noise figure.
constexpr double kThermalNoiseDbmPerHz = -174.0;
constexpr double kNoiseFigureDb = 6.0;
// FSK needs about this SNR over the receiver's noise bandwidth: through a filter fitted
// to the signal (the Carson bandwidth) it gives -117 dBm at 4.8 kb/s and 5 kHz
// deviation, near the chip's quoted FSK sensitivity.
constexpr double kFskSnrLimitDb = 9.0;
// An FSK demodulator expects its programmed deviation: one off by a factor of two or
// more does not demodulate.
constexpr double kFskDeviationFactor = 2.0;
// An FSK receiver's bit synchronizer follows a transmitter whose bit rate is within this
// fraction of its own (a choice: the datasheet gives no figure; two radios programmed for
// the same rate differ by the rounding of their dividers, far less than this).
constexpr double kFskBitrateTolerance = 0.05;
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

// Exact bandwidth of a chip code, or the given hertz for a bandwidth without one.
double exact_bandwidth_hz(std::uint32_t bandwidth_hz) {
    const auto code = Air::lora_bandwidth_code(bandwidth_hz);
    return code ? 500'000.0 / kLoRaBwDivider[*code] : double(bandwidth_hz);
}

bool same_lora_bandwidth(std::uint32_t a, std::uint32_t b) {
    const auto ca = Air::lora_bandwidth_code(a);
    const auto cb = Air::lora_bandwidth_code(b);
    return ca && cb ? *ca == *cb : a == b;
}

bool same_lora_channel(const LoRaSettings& a, const LoRaSettings& b) {
    return a.spreading_factor == b.spreading_factor &&
           same_lora_bandwidth(a.bandwidth_hz, b.bandwidth_hz);
}

// SF6 has no explicit header (datasheet): such a packet is never demodulated.
bool lora_demodulable(const LoRaSettings& s) {
    return s.spreading_factor != 6 || s.implicit_header;
}

bool fsk_deviation_matches(std::uint32_t expected_hz, std::uint32_t sent_hz) {
    return expected_hz == sent_hz || (kFskDeviationFactor * sent_hz > expected_hz &&
                                      kFskDeviationFactor * expected_hz > sent_hz);
}

// The carrier offset an FSK receiver is left with: AFC measures the preamble through its
// own filter and removes up to half its width.
double fsk_residual_offset_hz(const ListenSettings& l, double offset_hz) {
    return std::max(0.0, std::fabs(offset_hz) - l.fsk_afc_bandwidth_hz / 2.0);
}

// Whether an FSK receiver's channel filter holds a signal `offset_hz` off its carrier:
// both deviation tones inside RxBw (single-sided). A listener without RxBw takes offsets
// within a quarter of its Carson bandwidth.
bool fsk_filter_holds(const ListenSettings& l, const FskSettings& sent, double offset_hz) {
    if (l.fsk_rx_bandwidth_hz == 0) {
        return 4 * std::fabs(offset_hz) <= Air::fsk_bandwidth_hz(l.fsk);
    }
    return sent.fdev_hz + fsk_residual_offset_hz(l, offset_hz) <= l.fsk_rx_bandwidth_hz;
}

// Share of an FSK signal's Carson band inside the receiver's filter (1 without RxBw).
double fsk_filter_share(const ListenSettings& l, const FskSettings& sent, double offset_hz) {
    if (l.fsk_rx_bandwidth_hz == 0) {
        return 1.0;
    }
    const double half = Air::fsk_bandwidth_hz(sent) / 2.0;
    const double centre = fsk_residual_offset_hz(l, offset_hz);
    const double low = std::max(centre - half, -double(l.fsk_rx_bandwidth_hz));
    const double high = std::min(centre + half, double(l.fsk_rx_bandwidth_hz));
    return std::clamp((high - low) / (2 * half), 0.0, 1.0);
}

// `offset_hz`: the transmitter's carrier minus the receiver's, crystal errors included.
bool listener_matches(const ListenSettings& l, const Transmission& t, double offset_hz) {
    if (l.modulation != t.modulation) {
        return false;
    }
    switch (t.modulation) {
        case Modulation::LoRa:
            // The demodulator tolerates an offset of a quarter of the bandwidth.
            return same_lora_channel(l.lora, t.lora) && l.lora.sync_word == t.lora.sync_word &&
                   l.lora.iq_inverted == t.lora.iq_inverted && lora_demodulable(l.lora) &&
                   lora_demodulable(t.lora) &&
                   Air::lora_bandwidth_supported(l.lora.bandwidth_hz, l.frequency_hz) &&
                   4 * std::fabs(offset_hz) <= exact_bandwidth_hz(l.lora.bandwidth_hz);
        case Modulation::Fsk:
            return std::fabs(double(l.fsk.bitrate) - double(t.fsk.bitrate)) <=
                       kFskBitrateTolerance * l.fsk.bitrate &&
                   fsk_deviation_matches(l.fsk.fdev_hz, t.fsk.fdev_hz) &&
                   l.fsk.sync_word == t.fsk.sync_word && fsk_filter_holds(l, t.fsk, offset_hz);
        case Modulation::ContinuousWave:
            return false;
    }
    return false;
}

double dbm_to_mw(double dbm) {
    return std::pow(10.0, dbm / 10.0);
}
double mw_to_dbm(double mw) {
    return 10.0 * std::log10(mw);
}

// A sum of powers that does not depend on the order they were found in (floating point
// addition is not associative): smallest first.
double power_sum_mw(std::vector<double>& mw) {
    std::sort(mw.begin(), mw.end());
    double sum = 0;
    for (const double p : mw) {
        sum += p;
    }
    return sum;
}

// Share of a signal's power inside a band of `bandwidth_hz` at `frequency_hz`: the part of
// its band inside (a continuous wave, a line: all or nothing).
double in_band_share(const Transmission& t, std::uint32_t frequency_hz,
                     std::uint32_t bandwidth_hz) {
    const double occupied = occupied_bandwidth_hz(t);
    if (occupied == 0) {
        return bands_overlap(t.frequency_hz, 0, frequency_hz, bandwidth_hz) ? 1.0 : 0.0;
    }
    const double low = std::max(t.frequency_hz - occupied / 2, frequency_hz - bandwidth_hz / 2.0);
    const double high = std::min(t.frequency_hz + occupied / 2, frequency_hz + bandwidth_hz / 2.0);
    return std::clamp((high - low) / occupied, 0.0, 1.0);
}

// True when `first` started before `second` (ties broken by the order of transmit()).
bool started_before(const Transmission& first, const Transmission& second) {
    return first.start != second.start ? first.start < second.start : first.id < second.id;
}

// Nominal frequencies whose carrier can lie within `reach_hz` of the carrier of
// `frequency_hz` when each of the two radios is off by up to `ppm`: a superset, for
// looking things up by frequency; the exact rule is applied to what is found.
std::pair<std::uint32_t, std::uint32_t> reach_window(std::uint32_t frequency_hz, double reach_hz,
                                                     double ppm) {
    const double error = ppm * 1e-6;
    const double low = (frequency_hz * (1.0 - error) - reach_hz) / (1.0 + error);
    const double high = (frequency_hz * (1.0 + error) + reach_hz) / (1.0 - error);
    constexpr double kTop = std::numeric_limits<std::uint32_t>::max();
    // One hertz beyond either edge covers the rounding of the arithmetic above.
    return {static_cast<std::uint32_t>(std::clamp(std::floor(low) - 1.0, 0.0, kTop)),
            static_cast<std::uint32_t>(std::clamp(std::ceil(high) + 1.0, 0.0, kTop))};
}

// Half the width of the band a listener takes packets from (listener_matches).
double listener_reach_hz(const ListenSettings& l) {
    if (l.modulation != Modulation::Fsk) {
        return exact_bandwidth_hz(l.lora.bandwidth_hz) / 4.0;
    }
    return l.fsk_rx_bandwidth_hz != 0 ? double(l.fsk_rx_bandwidth_hz) + l.fsk_afc_bandwidth_hz / 2.0
                                      : Air::fsk_bandwidth_hz(l.fsk) / 4.0;
}

// Keys (port or transmission ids) filed by a frequency, found by frequency range. Keys
// of one frequency sit together, in order: a lookup walks few nodes and mostly memory in
// a row.
template <typename Key>
class FrequencyIndex {
  public:
    void insert(std::uint32_t frequency_hz, Key key) {
        std::vector<Key>& keys = by_frequency_[frequency_hz];
        keys.insert(std::lower_bound(keys.begin(), keys.end(), key), key);
    }
    void erase(std::uint32_t frequency_hz, Key key) {
        const auto it = by_frequency_.find(frequency_hz);
        if (it == by_frequency_.end()) {
            return;
        }
        std::vector<Key>& keys = it->second;
        const auto at = std::lower_bound(keys.begin(), keys.end(), key);
        if (at != keys.end() && *at == key) {
            keys.erase(at);
        }
        if (keys.empty()) {
            by_frequency_.erase(it);
        }
    }
    // Keys filed at `low`..`high` (inclusive), in ascending key order: callers visit them
    // in the order a scan of every key would.
    std::vector<Key> between(std::uint32_t low, std::uint32_t high) const {
        std::vector<Key> keys;
        std::size_t frequencies = 0;
        for (auto it = by_frequency_.lower_bound(low);
             it != by_frequency_.end() && it->first <= high; ++it, ++frequencies) {
            keys.insert(keys.end(), it->second.begin(), it->second.end());
        }
        if (frequencies > 1) {
            std::sort(keys.begin(), keys.end());
        }
        return keys;
    }
    // Calls `visit` with the keys of between() in the same order until it returns true,
    // without copying them when they share one frequency.
    template <typename Visit>
    void visit_between(std::uint32_t low, std::uint32_t high, Visit visit) const {
        const auto first = by_frequency_.lower_bound(low);
        if (first == by_frequency_.end() || first->first > high) {
            return;
        }
        const auto next = std::next(first);
        if (next == by_frequency_.end() || next->first > high) {
            for (const Key key : first->second) {
                if (visit(key)) {
                    return;
                }
            }
            return;
        }
        for (const Key key : between(low, high)) {
            if (visit(key)) {
                return;
            }
        }
    }

  private:
    std::map<std::uint32_t, std::vector<Key>> by_frequency_;
};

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
        case LossReason::HeaderError:
            return "no header where the receiver expects one";
    }
    return "unknown";
}

const char* to_string(PayloadDamage damage) {
    switch (damage) {
        case PayloadDamage::None:
            return "intact";
        case PayloadDamage::SenderCrc:
            return "sent with a bad CRC";
        case PayloadDamage::Collision:
            return "collision after the header";
        case PayloadDamage::LdroMismatch:
            return "low data rate optimisation mismatch";
        case PayloadDamage::FormatMismatch:
            return "framed otherwise by the receiver";
    }
    return "unknown";
}

struct Air::Impl {
    struct PortState {
        AirPort* port = nullptr;
        double path_loss_db = 0;
        double crystal_ppm = 0;
        bool attached = true;
        std::optional<ListenSettings> listen;
        std::vector<std::uint64_t> sending;  // its transmissions on the air
        // Transmissions it was announced; those that left the air are dropped in bulk once
        // they are half of the list (a storm may announce thousands at a time).
        std::vector<std::uint64_t> receiving;
        std::size_t receiving_ended = 0;
        // Of those, the ones that were not lost when last looked at: the packets that can
        // hold the receiver (busy()). Pruned as they are looked at, so a storm of packets
        // lost at once costs nothing later.
        mutable std::vector<std::uint64_t> holding;
    };
    // One port's view of one packet it was announced.
    struct RxState {
        double rssi_dbm = 0;
        double noise_mw = 0;         // over the receiver's noise bandwidth
        double interference_mw = 0;  // in band, the most met so far
        double offset_hz = 0;  // the carrier as the receiver sees it
        LossReason loss = LossReason::None;
        PayloadDamage damage = PayloadDamage::None;
        Nanos damaged_at = 0;  // when a collision hit the payload
        // An explicit-header receiver on a packet without one: it follows the preamble,
        // finds no header, and is free again.
        bool header_error = false;
        double snr_db() const { return rssi_dbm - mw_to_dbm(noise_mw + interference_mw); }
    };
    struct Active {
        Transmission tx;
        std::size_t log_index = 0;
        Event end_event;            // the planned end; cancelled with the transmission
        std::map<int, RxState> rx;  // every port that got on_air_start, by port id
        // The receptions in `rx` a new signal may still destroy; pruned as they close, so
        // a storm of packets that already collided is not judged again and again.
        std::vector<std::pair<int, RxState*>> open;
        // Whether the start observers have had it (a packet with bytes pending waits).
        bool observed = false;
    };

    // Whether interference can still change a reception.
    static bool is_open(const RxState& state) {
        return state.loss == LossReason::None && state.damage != PayloadDamage::Collision;
    }

    Impl(Scheduler& s, std::uint64_t seed) : scheduler(s), random(seed) {}

    Scheduler& scheduler;
    Random random;
    std::vector<PortState> ports;
    std::map<std::pair<int, int>, double> link_loss;          // by (lower, higher) port id
    std::map<std::uint64_t, std::unique_ptr<Active>> active;  // on the air now, by id
    std::vector<Transmission> log;
    std::vector<std::function<void(const Transmission&)>> start_observers;
    std::vector<std::function<void(const Transmission&)>> end_observers;
    std::uint64_t last_id = 0;

    // With thousands of radios a signal concerns only the few near its frequency: these
    // indexes find them without visiting every port or every signal. Each lookup returns
    // a superset, bounded by the widest band and the largest crystal error seen so far
    // (they only grow), and the exact rules above then decide.
    FrequencyIndex<int> listeners;          // attached ports that listen, by their frequency
    FrequencyIndex<std::uint64_t> signals;  // `active`, by carrier frequency
    double widest_listener_reach_hz = 0;
    std::uint32_t widest_signal_hz = 0;
    double largest_crystal_ppm = 0;
    // A path loss changed while signals were on the air: the interference judged so far
    // used the old levels, so the next signal start judges every reception again, not
    // only those its band overlaps.
    bool levels_changed = false;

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
    const PortState& any_port(int port) const { return ports.at(static_cast<std::size_t>(port)); }
    PortState& any_port(int port) { return ports.at(static_cast<std::size_t>(port)); }

    // Also for detached ports: a receiver's state may outlive its attachment.
    double path_loss(int a, int b) const {
        const auto it = link_loss.find(std::minmax(a, b));
        if (it != link_loss.end()) {
            return it->second;
        }
        return std::max(any_port(a).path_loss_db, any_port(b).path_loss_db);
    }

    double rssi_at(const Transmission& t, int receiver) const {
        return t.power_dbm - path_loss(t.source, receiver);
    }

    // Carrier of `t` as `receiver` sees it against its own reference: both crystal errors.
    double offset_hz(const Transmission& t, int receiver, std::uint32_t receiver_hz) const {
        const double sent = t.frequency_hz * (1.0 + any_port(t.source).crystal_ppm * 1e-6);
        const double tuned = receiver_hz * (1.0 + any_port(receiver).crystal_ppm * 1e-6);
        return sent - tuned;
    }

    bool transmitting(int port) const {
        const std::vector<std::uint64_t>& own = any_port(port).sending;
        return std::any_of(own.begin(), own.end(), [this](std::uint64_t id) {
            return on_air(active.at(id)->tx, scheduler.now());
        });
    }

    // Listening state of a port, with its place among the listeners.
    void set_listen(int port, std::optional<ListenSettings> settings) {
        PortState& ps = any_port(port);
        if (ps.listen) {
            listeners.erase(ps.listen->frequency_hz, port);
        }
        ps.listen = std::move(settings);
        if (ps.listen) {
            listeners.insert(ps.listen->frequency_hz, port);
            widest_listener_reach_hz =
                std::max(widest_listener_reach_hz, listener_reach_hz(*ps.listen));
        }
    }

    // Ports that may take `tx` (listener_matches), in port id order.
    std::vector<int> listeners_near(const Transmission& tx) const {
        const auto [low, high] =
            reach_window(tx.frequency_hz, widest_listener_reach_hz, largest_crystal_ppm);
        return listeners.between(low, high);
    }

    // Signals whose carrier may be within `reach_hz` of what a port tuned to
    // `frequency_hz` expects, crystal errors included, in id order.
    std::vector<std::uint64_t> signals_reaching(std::uint32_t frequency_hz, double reach_hz) const {
        const auto [low, high] = reach_window(frequency_hz, reach_hz, largest_crystal_ppm);
        return signals.between(low, high);
    }

    // The carrier frequencies, and the signals (in id order), whose band may overlap a
    // band of `bandwidth_hz` at `frequency_hz` (bands_overlap).
    std::pair<std::uint32_t, std::uint32_t> overlap_window(std::uint32_t frequency_hz,
                                                           std::uint32_t bandwidth_hz) const {
        const std::uint64_t half = (std::uint64_t{bandwidth_hz} + widest_signal_hz) / 2 + 1;
        const std::uint64_t high =
            std::min<std::uint64_t>(frequency_hz + half, std::numeric_limits<std::uint32_t>::max());
        return {frequency_hz > half ? static_cast<std::uint32_t>(frequency_hz - half) : 0,
                static_cast<std::uint32_t>(high)};
    }
    std::vector<std::uint64_t> signals_overlapping(std::uint32_t frequency_hz,
                                                   std::uint32_t bandwidth_hz) const {
        const auto [low, high] = overlap_window(frequency_hz, bandwidth_hz);
        return signals.between(low, high);
    }

    // What the signals on the air now do to `victim` at `receiver`: whether they destroy
    // it (interference rules in air.h) and their power in its band.
    struct Assessment {
        bool destroyed = false;
        double in_band_mw = 0;
    };
    Assessment assess(const Transmission& victim, int receiver) const {
        const Nanos now = scheduler.now();
        const std::uint32_t victim_hz = occupied_bandwidth_hz(victim);
        std::vector<double> effective_mw;
        std::vector<double> in_band_mw;
        const auto [low, high] = overlap_window(victim.frequency_hz, victim_hz);
        signals.visit_between(low, high, [&](std::uint64_t id) {
            const Transmission& other = active.at(id)->tx;
            if (other.id == victim.id || other.source == receiver || !on_air(other, now) ||
                !bands_overlap(victim.frequency_hz, victim_hz, other.frequency_hz,
                               occupied_bandwidth_hz(other))) {
                return false;
            }
            const double level = rssi_at(other, receiver);
            effective_mw.push_back(dbm_to_mw(level - interference_rejection_db(victim, other)));
            in_band_mw.push_back(dbm_to_mw(level) *
                                 in_band_share(other, victim.frequency_hz, victim_hz));
            return false;
        });
        Assessment a;
        const double interference_mw = power_sum_mw(effective_mw);
        a.destroyed = interference_mw > 0 && rssi_at(victim, receiver) < mw_to_dbm(interference_mw);
        a.in_band_mw = power_sum_mw(in_band_mw);
        return a;
    }

    // Whether `receiver` is past the lock point of another packet it is receiving that
    // started before `tx`: it is busy with that one and cannot take `tx`.
    bool busy(int receiver, const Transmission& tx) const {
        const Nanos now = scheduler.now();
        std::vector<std::uint64_t>& holding = any_port(receiver).holding;
        bool busy = false;
        std::erase_if(holding, [&](std::uint64_t id) {
            const auto it = active.find(id);
            if (it == active.end()) {
                return true;
            }
            const Active& other = *it->second;
            const RxState& state = other.rx.at(receiver);
            if (state.loss != LossReason::None || state.header_error || !on_air(other.tx, now)) {
                return true;
            }
            if (id != tx.id && started_before(other.tx, tx) && now >= lock_point(other.tx)) {
                busy = true;
            }
            return false;
        });
        return busy;
    }

    // Marks a reception destroyed by interference: lost before the lock point (LoRa
    // header, FSK sync word), damaged after.
    void collide(const Transmission& victim, RxState& state) const {
        if (scheduler.now() >= lock_point(victim)) {
            state.damage = PayloadDamage::Collision;
            state.damaged_at = scheduler.now();
        } else {
            state.loss = LossReason::Collision;
        }
    }

    // A new reception of `tx` by `receiver`: level, sensitivity, format, lock,
    // interference so far.
    RxState judge(const Transmission& tx, int receiver) {
        const ListenSettings& l = *ports[static_cast<std::size_t>(receiver)].listen;
        RxState state;
        state.rssi_dbm = rssi_at(tx, receiver);
        state.offset_hz = offset_hz(tx, receiver, l.frequency_hz);
        bool heard = false;
        if (tx.modulation == Modulation::LoRa) {
            state.noise_mw = dbm_to_mw(noise_floor_dbm(occupied_bandwidth_hz(tx)));
            const double margin =
                state.rssi_dbm - lora_sensitivity_dbm(tx.lora.spreading_factor,
                                                      tx.lora.bandwidth_hz, tx.frequency_hz);
            heard = random.chance(reception_probability(margin));
            if (l.lora.low_data_rate_optimize != tx.lora.low_data_rate_optimize) {
                state.damage = PayloadDamage::LdroMismatch;
            }
        } else {
            const double noise_dbm = noise_floor_dbm(fsk_noise_bandwidth_hz(l));
            state.noise_mw = dbm_to_mw(noise_dbm);
            // The filter cuts off what of the signal lies outside it.
            const double share =
                fsk_filter_share(l, tx.fsk, offset_hz(tx, receiver, l.frequency_hz));
            const double level = state.rssi_dbm + 10.0 * std::log10(std::max(share, 1e-12));
            heard = random.chance(reception_probability(level - noise_dbm - fsk_snr_limit_db()));
        }
        judge_format(tx, l, state);
        const Assessment a = assess(tx, receiver);
        state.interference_mw = a.in_band_mw;
        if (!heard) {
            state.loss = LossReason::TooWeak;
        } else if (busy(receiver, tx)) {
            state.loss = LossReason::Collision;
        } else if (a.destroyed) {
            collide(tx, state);
        }
        return state;
    }

    // Whether the receiver frames `tx` as it was sent (format rules in air.h).
    static void judge_format(const Transmission& tx, const ListenSettings& l, RxState& state) {
        bool mismatch = false;
        if (tx.modulation == Modulation::LoRa) {
            if (!l.lora.implicit_header) {
                state.header_error = tx.lora.implicit_header;
                return;
            }
            // Implicit on the receiver: length, coding rate and CRC are its own. A CRC the
            // receiver does not expect is merely ignored.
            mismatch = !tx.lora.implicit_header || tx.lora.coding_rate != l.lora.coding_rate ||
                       (l.lora.crc_on && !tx.lora.crc_on) ||
                       (l.payload_length != 0 && l.payload_length != tx.payload.size());
        } else {
            mismatch = tx.fsk.variable_length != l.fsk.variable_length ||
                       (l.fsk.crc_on && !tx.fsk.crc_on) ||
                       (!l.fsk.variable_length && l.payload_length != 0 &&
                        l.payload_length != tx.payload.size());
        }
        if (mismatch && state.damage == PayloadDamage::None) {
            state.damage = PayloadDamage::FormatMismatch;
        }
    }

    // The bytes a receiver demodulated from `tx` (format rules in air.h): those framed as
    // sent are kept up to the damage, every one after it is wrong (drawn from `random`).
    std::vector<std::uint8_t> demodulate(const Transmission& tx, const ListenSettings& l,
                                         const RxState& state) {
        std::vector<std::uint8_t> bytes = tx.payload;
        std::size_t intact = bytes.size();
        switch (state.damage) {
            case PayloadDamage::None:
            case PayloadDamage::SenderCrc:
                break;
            case PayloadDamage::LdroMismatch:
                intact = 0;
                break;
            case PayloadDamage::Collision: {
                // The symbols after the hit are lost; the payload's bytes are spread evenly
                // over its symbols.
                const Nanos from = std::min(lock_point(tx), tx.end);
                const Nanos span = std::max<Nanos>(tx.end - from, 1);
                const Nanos hit = std::clamp<Nanos>(state.damaged_at, from, tx.end);
                intact = static_cast<std::size_t>((hit - from) * bytes.size() / span);
                break;
            }
            case PayloadDamage::FormatMismatch:
                intact = reframe(tx, l, bytes);
                break;
        }
        for (std::size_t i = intact; i < bytes.size(); ++i) {
            bytes[i] ^= static_cast<std::uint8_t>(1 + random.bits() % 255);
        }
        return bytes;
    }

    // `bytes` as a receiver framing `tx` otherwise takes them; returns how many lead bytes
    // are still the sent ones (the rest is read from symbols or bits that were not sent).
    static std::size_t reframe(const Transmission& tx, const ListenSettings& l,
                               std::vector<std::uint8_t>& bytes) {
        if (tx.modulation == Modulation::LoRa) {
            const std::size_t n = l.payload_length != 0 ? l.payload_length : tx.payload.size();
            // Only an implicit packet of the receiver's coding rate decodes at all.
            const bool decodes =
                tx.lora.implicit_header && tx.lora.coding_rate == l.lora.coding_rate;
            bytes.resize(n, 0x00);
            return decodes ? std::min(n, tx.payload.size()) : 0;
        }
        // FSK: the bits after the sync word as sent, then read with the receiver's framing.
        std::vector<std::uint8_t> sent;
        if (tx.fsk.variable_length) {
            sent.push_back(static_cast<std::uint8_t>(tx.payload.size()));
        }
        sent.insert(sent.end(), tx.payload.begin(), tx.payload.end());
        std::size_t skip = 0;
        std::size_t n = l.payload_length != 0 ? l.payload_length : tx.payload.size();
        if (l.fsk.variable_length) {
            skip = 1;
            n = sent.empty() ? 0 : sent[0];
        }
        bytes.assign(n, 0x00);
        const std::size_t have = sent.size() > skip ? std::min(n, sent.size() - skip) : 0;
        std::copy_n(sent.begin() + static_cast<std::ptrdiff_t>(skip), have, bytes.begin());
        return have;
    }

    // Whether `receiver`, starting to listen now, can still lock onto `tx`.
    bool can_join(const Transmission& tx) const {
        if (tx.modulation != Modulation::LoRa) {
            return scheduler.now() == tx.start;
        }
        const Nanos ts = lora_symbol_time(tx.lora);
        return scheduler.now() + Nanos(kLoraPreambleLockSymbols) * ts <=
               tx.start + Nanos(tx.lora.preamble_symbols) * ts;
    }

    // One of the transmissions `ps` was announced has left the air.
    void ended_for(PortState& ps) {
        if (2 * ++ps.receiving_ended > ps.receiving.size()) {
            std::erase_if(ps.receiving, [this](std::uint64_t id) { return !active.contains(id); });
            ps.receiving_ended = 0;
        }
    }

    static void forget(std::vector<std::uint64_t>& ids, std::uint64_t id) {
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }

    // Files a new reception of `a` by `receiver`.
    void add_reception(Active& a, int receiver, const RxState& state) {
        const auto [it, fresh] = a.rx.insert_or_assign(receiver, state);
        if (fresh) {
            any_port(receiver).receiving.push_back(a.tx.id);
        }
        std::vector<std::uint64_t>& holding = any_port(receiver).holding;
        if (state.loss == LossReason::None &&
            std::find(holding.begin(), holding.end(), a.tx.id) == holding.end()) {
            holding.push_back(a.tx.id);
        }
        const bool listed =
            !fresh && std::any_of(a.open.begin(), a.open.end(),
                                  [receiver](const auto& o) { return o.first == receiver; });
        if (is_open(it->second) && !listed) {
            a.open.emplace_back(receiver, &it->second);
        }
    }

    void announce(std::uint64_t id, const std::vector<std::pair<int, double>>& receivers) {
        for (const auto& [receiver, rssi] : receivers) {
            // A callback may have stopped the packet or detached a port meanwhile.
            auto it = active.find(id);
            if (it == active.end()) {
                break;
            }
            if (it->second->rx.count(receiver) != 0 &&
                ports[static_cast<std::size_t>(receiver)].attached) {
                const Transmission tx = it->second->tx;
                ports[static_cast<std::size_t>(receiver)].port->on_air_start(tx, rssi);
            }
        }
    }

    // The start observers have `a` once its bytes are all known, or when it leaves the air
    // (then with the bytes that were sent).
    void observe_start(Active& a) {
        if (a.observed) {
            return;
        }
        a.observed = true;
        Transmission tx = a.tx;
        if (tx.payload_pending > 0) {
            // erase, not resize: GCC 12 cannot see the size only shrinks (-Wstringop-overflow).
            tx.payload.erase(tx.payload.end() - tx.payload_pending, tx.payload.end());
            tx.payload_pending = 0;
            log[a.log_index] = tx;
        }
        for (const auto& observer : start_observers) {
            observer(tx);
        }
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
        signals.erase(a->tx.frequency_hz, id);
        forget(any_port(a->tx.source).sending, id);
        for (const auto& [receiver, state] : a->rx) {
            ended_for(any_port(receiver));
        }
        if (!at_planned_end) {
            a->end_event.cancel();
        }
        a->tx.end = scheduler.now();
        log[a->log_index].end = a->tx.end;
        observe_start(*a);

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
                outcome = state.header_error ? LossReason::HeaderError : loss;
            }
            const double snr = state.snr_db();
            Reception rx;
            rx.tx = &tx;
            rx.rssi_dbm = state.rssi_dbm;
            rx.snr_db = rx.reported_snr_db = snr;
            rx.damage = state.damage;
            rx.loss = outcome;
            if (rx.damage == PayloadDamage::None && (tx.corrupt_crc || tx.payload_pending > 0)) {
                rx.damage = PayloadDamage::SenderCrc;
            }
            rx.crc_ok = rx.damage == PayloadDamage::None;
            if (outcome == LossReason::None && ps.listen) {
                const ListenSettings& l = *ps.listen;
                rx.crc_on = tx.modulation == Modulation::Fsk ? l.fsk.crc_on
                            : l.lora.implicit_header         ? l.lora.crc_on
                                                             : tx.lora.crc_on;
                rx.payload = demodulate(tx, l, state);
            }
            if (tx.modulation == Modulation::LoRa && outcome == LossReason::None) {
                rx.reported_snr_db = lora_snr_estimate_db(snr, random);
            }
            ps.port->on_air_end(rx, outcome == LossReason::None);
        }
    }
};

Air::Air(Scheduler& scheduler, std::uint64_t seed)
    : impl_(std::make_unique<Impl>(scheduler, seed)) {}
Air::~Air() = default;

Random& Air::random() {
    return impl_->random;
}

int Air::attach(AirPort* port, double path_loss_db) {
    if (port == nullptr) {
        throw std::invalid_argument("air: attach needs a port");
    }
    validate_path_loss(path_loss_db);
    Impl::PortState ps;
    ps.port = port;
    ps.path_loss_db = path_loss_db;
    impl_->ports.push_back(ps);
    return static_cast<int>(impl_->ports.size() - 1);
}

void Air::set_path_loss(int port, double path_loss_db) {
    validate_path_loss(path_loss_db);
    impl_->port_state(port).path_loss_db = path_loss_db;
    impl_->levels_changed = !impl_->active.empty();
}

void Air::set_link_loss(int a, int b, double path_loss_db) {
    validate_path_loss(path_loss_db);
    impl_->port_state(a);
    impl_->port_state(b);
    if (a == b) {
        throw std::invalid_argument("air: a link needs two different ports");
    }
    impl_->link_loss[std::minmax(a, b)] = path_loss_db;
    impl_->levels_changed = !impl_->active.empty();
}

void Air::set_crystal_ppm(int port, double ppm) {
    if (!std::isfinite(ppm) || std::fabs(ppm) > 1000.0) {
        throw std::invalid_argument("air: crystal error must be within +-1000 ppm, got " +
                                    std::to_string(ppm));
    }
    impl_->port_state(port).crystal_ppm = ppm;
    impl_->largest_crystal_ppm = std::max(impl_->largest_crystal_ppm, std::fabs(ppm));
}

double Air::random_crystal_ppm() {
    return impl_->random.uniform(-kCrystalTolerancePpm, kCrystalTolerancePpm);
}

void Air::detach(int port) {
    Impl::PortState& ps = impl_->port_state(port);
    impl_->set_listen(port, std::nullopt);
    ps.attached = false;
    std::vector<std::uint64_t> own = ps.sending;
    std::sort(own.begin(), own.end());
    for (std::uint64_t id : own) {
        impl_->finish(id, LossReason::Detached);
    }
}

void Air::listen(int port, std::optional<ListenSettings> settings) {
    Impl& im = *impl_;
    Impl::PortState& ps = im.port_state(port);
    if (ps.listen == settings) {
        return;
    }
    for (const std::uint64_t id : ps.receiving) {
        const auto it = im.active.find(id);
        if (it == im.active.end()) {
            continue;  // left the air
        }
        Impl::RxState& rx = it->second->rx.at(port);
        if (rx.loss == LossReason::None) {
            rx.loss = LossReason::ListenChanged;
        }
    }
    im.set_listen(port, std::move(settings));
    if (!ps.listen || im.transmitting(port)) {
        return;
    }
    // A receiver that starts during a preamble locks if enough of it is left.
    std::vector<std::uint64_t> joined;
    for (const std::uint64_t id :
         im.signals_reaching(ps.listen->frequency_hz, listener_reach_hz(*ps.listen))) {
        Impl::Active& a = *im.active.at(id);
        const Transmission& tx = a.tx;
        if (tx.source == port || !is_packet(tx) || !on_air(tx, im.scheduler.now()) ||
            !listener_matches(*ps.listen, tx, im.offset_hz(tx, port, ps.listen->frequency_hz)) ||
            !im.can_join(tx)) {
            continue;
        }
        im.add_reception(a, port, im.judge(tx, port));
        joined.push_back(id);
    }
    for (std::uint64_t id : joined) {
        auto it = im.active.find(id);
        if (it != im.active.end() && it->second->rx.count(port) != 0) {
            im.announce(id, {{port, it->second->rx[port].rssi_dbm}});
        }
    }
}

std::uint64_t Air::transmit(int port, Transmission tx) {
    Impl& im = *impl_;
    im.port_state(port);
    validate(tx);
    const Nanos now = im.scheduler.now();
    if (tx.payload_pending > tx.payload.size()) {
        throw std::invalid_argument("air: more bytes pending than the payload has");
    }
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
    const std::uint64_t id = tx.id;
    im.active.emplace(id, std::move(a));
    Impl::Active& mine = *im.active.at(id);
    im.signals.insert(tx.frequency_hz, id);
    im.ports[static_cast<std::size_t>(port)].sending.push_back(id);
    im.widest_signal_hz = std::max(im.widest_signal_hz, occupied_bandwidth_hz(tx));

    // Half duplex: the sender loses what it was receiving.
    for (const std::uint64_t other_id : im.ports[static_cast<std::size_t>(port)].receiving) {
        const auto it = im.active.find(other_id);
        if (it == im.active.end()) {
            continue;  // left the air
        }
        Impl::Active& other = *it->second;
        Impl::RxState& state = other.rx.at(port);
        if (on_air(other.tx, now) && state.loss == LossReason::None) {
            state.loss = LossReason::Transmitting;  // damaged or not
        }
    }
    // Judge again, now with the new signal, the receptions it can disturb: those of the
    // signals its band overlaps (the others saw nothing change, as signals that leave
    // the air only lower the interference).
    const std::vector<std::uint64_t> disturbed =
        im.levels_changed ? im.signals.between(0, std::numeric_limits<std::uint32_t>::max())
                          : im.signals_overlapping(tx.frequency_hz, occupied_bandwidth_hz(tx));
    im.levels_changed = false;
    for (const std::uint64_t other_id : disturbed) {
        Impl::Active& other = *im.active.at(other_id);
        if (other_id == id || !on_air(other.tx, now)) {
            continue;
        }
        std::size_t kept = 0;
        for (const auto& [receiver, state] : other.open) {
            if (Impl::is_open(*state) && receiver != port) {
                const Impl::Assessment a = im.assess(other.tx, receiver);
                state->interference_mw = std::max(state->interference_mw, a.in_band_mw);
                if (a.destroyed) {
                    im.collide(other.tx, *state);
                }
            }
            if (Impl::is_open(*state)) {
                other.open[kept++] = {receiver, state};
            }
        }
        other.open.resize(kept);
    }
    if (is_packet(tx)) {
        for (const int receiver : im.listeners_near(tx)) {
            const Impl::PortState& ps = im.ports[static_cast<std::size_t>(receiver)];
            if (receiver == port || !ps.attached || !ps.listen ||
                !listener_matches(*ps.listen, tx,
                                  im.offset_hz(tx, receiver, ps.listen->frequency_hz)) ||
                im.transmitting(receiver)) {
                continue;
            }
            im.add_reception(mine, receiver, im.judge(tx, receiver));
        }
        Impl* self = &im;
        mine.end_event =
            im.scheduler.at(tx.end, [self, id] { self->finish(id, LossReason::None, true); });
    }
    std::vector<std::pair<int, double>> receivers;
    for (const auto& [receiver, state] : mine.rx) {
        receivers.emplace_back(receiver, state.rssi_dbm);
    }

    if (tx.payload_pending == 0) {
        im.observe_start(mine);
    }
    im.announce(id, receivers);
    return id;
}

void Air::supply(std::uint64_t tx_id, const std::vector<std::uint8_t>& bytes) {
    Impl& im = *impl_;
    const auto it = im.active.find(tx_id);
    if (it == im.active.end()) {
        return;
    }
    Impl::Active& a = *it->second;
    Transmission& tx = a.tx;
    if (bytes.size() > tx.payload_pending) {
        throw std::invalid_argument("air: " + std::to_string(bytes.size()) + " bytes supplied, " +
                                    std::to_string(tx.payload_pending) + " pending");
    }
    std::copy(bytes.begin(), bytes.end(), tx.payload.end() - tx.payload_pending);
    tx.payload_pending -= static_cast<std::uint32_t>(bytes.size());
    im.log[a.log_index] = tx;
    if (tx.payload_pending == 0) {
        im.observe_start(a);
    }
    std::vector<int> receivers;
    for (const auto& [receiver, state] : a.rx) {
        receivers.push_back(receiver);
    }
    const Transmission now_known = tx;  // stays valid whatever the callbacks do
    for (const int receiver : receivers) {
        const Impl::PortState& ps = im.ports[static_cast<std::size_t>(receiver)];
        if (ps.attached) {
            ps.port->on_air_bytes(now_known);
        }
    }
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
    std::vector<double> mw{dbm_to_mw(noise_floor_dbm(bandwidth_hz))};
    for (const std::uint64_t id : im.signals_overlapping(frequency_hz, bandwidth_hz)) {
        const Transmission& t = im.active.at(id)->tx;
        if (t.source != port && on_air(t, im.scheduler.now()) &&
            bands_overlap(t.frequency_hz, occupied_bandwidth_hz(t), frequency_hz, bandwidth_hz)) {
            mw.push_back(dbm_to_mw(im.rssi_at(t, port)) *
                         in_band_share(t, frequency_hz, bandwidth_hz));
        }
    }
    return mw_to_dbm(power_sum_mw(mw));
}

bool Air::lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const {
    const Impl& im = *impl_;
    im.port_state(port);
    for (const std::uint64_t id :
         im.signals_reaching(frequency_hz, exact_bandwidth_hz(s.bandwidth_hz) / 4.0)) {
        const Transmission& t = im.active.at(id)->tx;
        if (t.source == port || !on_air(t, im.scheduler.now()) ||
            t.modulation != Modulation::LoRa || !same_lora_channel(t.lora, s) ||
            t.lora.iq_inverted != s.iq_inverted ||
            4 * std::fabs(im.offset_hz(t, port, frequency_hz)) >
                exact_bandwidth_hz(s.bandwidth_hz)) {
            continue;
        }
        // Chirps below the sensitivity are not told apart from noise.
        if (im.rssi_at(t, port) >=
            lora_sensitivity_dbm(t.lora.spreading_factor, t.lora.bandwidth_hz, t.frequency_hz)) {
            return true;
        }
    }
    return false;
}

bool Air::decodable(int port, std::uint64_t tx_id) const {
    const auto it = impl_->active.find(tx_id);
    if (it == impl_->active.end()) {
        return false;
    }
    const auto rx = it->second->rx.find(port);
    return rx != it->second->rx.end() && rx->second.loss == LossReason::None;
}

double Air::carrier_offset_hz(int port, std::uint64_t tx_id) const {
    const auto it = impl_->active.find(tx_id);
    if (it == impl_->active.end()) {
        return 0;
    }
    const auto rx = it->second->rx.find(port);
    return rx != it->second->rx.end() ? rx->second.offset_hz : 0;
}

double Air::noise_floor_dbm(std::uint32_t bandwidth_hz) {
    if (bandwidth_hz == 0) {
        throw std::invalid_argument("air: noise floor of a 0 Hz bandwidth");
    }
    return kThermalNoiseDbmPerHz + 10.0 * std::log10(static_cast<double>(bandwidth_hz)) +
           kNoiseFigureDb;
}

namespace {
void check_spreading_factor(std::uint8_t spreading_factor, const char* what) {
    if (spreading_factor < 6 || spreading_factor > 12) {
        throw std::invalid_argument(std::string("air: no ") + what + " for spreading factor " +
                                    std::to_string(spreading_factor));
    }
}
}  // namespace

double Air::lora_snr_limit_db(std::uint8_t spreading_factor) {
    // Datasheet demodulator SNR limits, SF6..SF12.
    static constexpr double kLimits[] = {-5.0, -7.5, -10.0, -12.5, -15.0, -17.5, -20.0};
    check_spreading_factor(spreading_factor, "SNR limit");
    return kLimits[spreading_factor - 6];
}

std::optional<int> Air::lora_bandwidth_code(std::uint32_t bandwidth_hz) {
    for (int code = 0; code < 10; ++code) {
        const double exact = 500'000.0 / kLoRaBwDivider[code];
        if (std::fabs(bandwidth_hz - exact) <= kBandwidthMatchTolerance * exact) {
            return code;
        }
    }
    return std::nullopt;
}

double Air::lora_sensitivity_dbm(std::uint8_t spreading_factor, std::uint32_t bandwidth_hz,
                                 std::uint32_t frequency_hz) {
    check_spreading_factor(spreading_factor, "sensitivity");
    if (bandwidth_hz == 0) {
        throw std::invalid_argument("air: sensitivity of a 0 Hz bandwidth");
    }
    const int row = spreading_factor - 6;
    const double bw = exact_bandwidth_hz(bandwidth_hz);
    double dbm;
    if (bw >= 375'000.0) {
        dbm = kSensitivity500k[row];
    } else if (bw >= 187'500.0) {
        dbm = kSensitivity250k[row];
    } else {
        // Below 125 kHz the noise bandwidth, and with it the sensitivity, scales.
        dbm = kSensitivity125k[row] + 10.0 * std::log10(bw / 125'000.0);
    }
    if (frequency_hz <= kBandSplitHz) {
        dbm -= kLowBandGainDb;
    }
    return std::max(dbm, kBestLoRaSensitivityDbm);
}

double Air::lora_reception_probability(double margin_db) {
    return reception_probability(margin_db);
}

double Air::reception_probability(double margin_db) {
    return std::clamp((margin_db + kWaterfallDb / 2) / kWaterfallDb, 0.0, 1.0);
}

bool Air::lora_bandwidth_supported(std::uint32_t bandwidth_hz, std::uint32_t frequency_hz) {
    return frequency_hz >= kLowBandTopHz ||
           exact_bandwidth_hz(bandwidth_hz) <= kWidestLowBandLoRaHz;
}

double Air::lora_snr_estimate_db(double snr_db, Random& random) {
    if (snr_db <= kSnrLinearTopDb) {
        return snr_db;
    }
    const double soft =
        kSnrLinearTopDb +
        kSnrCeilingSpanDb * (1.0 - std::exp(-(snr_db - kSnrLinearTopDb) / kSnrCeilingSpanDb));
    return std::min(soft + random.uniform(-kSnrNoiseDb, kSnrNoiseDb), kSnrMaxReportedDb);
}

double Air::interference_rejection_db(const Transmission& packet, const Transmission& interferer) {
    if (packet.modulation != Modulation::LoRa) {
        return -kCaptureMarginDb;
    }
    const int row = std::clamp<int>(packet.lora.spreading_factor, 6, 12) - 6;
    switch (interferer.modulation) {
        case Modulation::LoRa:
            return same_lora_channel(packet.lora, interferer.lora) ? -kCaptureMarginDb
                                                                   : kOtherSfRejectionDb[row];
        case Modulation::Fsk:
        case Modulation::ContinuousWave:
            return kNarrowbandRejectionDb[row];
    }
    return -kCaptureMarginDb;
}

Nanos Air::lora_symbol_time(const LoRaSettings& s) {
    check_spreading_factor(s.spreading_factor, "symbol time");
    if (const auto code = lora_bandwidth_code(s.bandwidth_hz)) {
        // 2^SF chips of 1/BW, BW = 500 kHz / divider: 2^SF x divider x 2 us exactly.
        return (Nanos(1) << s.spreading_factor) * kLoRaBwDivider[*code] * 2000;
    }
    if (s.bandwidth_hz == 0) {
        throw std::invalid_argument("air: symbol time of a 0 Hz bandwidth");
    }
    return ((Nanos(1) << s.spreading_factor) * kNsPerS + s.bandwidth_hz - 1) / s.bandwidth_hz;
}

Nanos Air::lora_header_end(const Transmission& tx) {
    const Nanos ts = lora_symbol_time(tx.lora);
    // The preamble lasts n + 4.25 symbols (datasheet); an explicit header 8 more.
    return tx.start + (4 * Nanos(tx.lora.preamble_symbols) + 17) * ts / 4 +
           (tx.lora.implicit_header ? 0 : 8 * ts);
}

double Air::fsk_snr_limit_db() {
    return kFskSnrLimitDb;
}

std::uint32_t Air::fsk_noise_bandwidth_hz(const ListenSettings& l) {
    return l.fsk_rx_bandwidth_hz != 0 ? 2 * l.fsk_rx_bandwidth_hz : fsk_bandwidth_hz(l.fsk);
}

Nanos Air::lock_point(const Transmission& tx) {
    if (tx.modulation == Modulation::LoRa) {
        return lora_header_end(tx);
    }
    const std::uint64_t head = 8ull * (tx.fsk.preamble_bytes + tx.fsk.sync_word.size());
    return tx.start +
           static_cast<Nanos>(head * kNsPerS / std::max<std::uint32_t>(tx.fsk.bitrate, 1));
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
