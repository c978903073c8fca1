// The radio channel shared by every radio of one simulation: the board's transceiver
// model and scripted peers. The link physics live here and nowhere else: path loss,
// sensitivity, noise, interference, which packet a receiver locks onto, and what it
// demodulates. The chip model and scripted peers are judged by the same rules.
//
// A radio is an AirPort. Transmissions are announced with their full description at
// their start; the air delivers each one, at its end, to every port that is listening
// with matching settings, with an RSSI and SNR from the link budget and the bytes the
// receiver demodulated, or marks it lost (too weak, collided, receiver busy). A
// continuous wave occupies its channel until it is stopped.
//
// Link budget: RSSI at a receiver = transmit power - path loss between the two ports.
// Each port has one path loss (default kDefaultPathLossDb); the loss between two ports is the
// larger of their two unless a loss was set for that pair (set_link_loss). Noise floor = -174 +
// 10*log10(bandwidth) + 6 dB (noise figure). A packet's SNR is its level over the noise plus the
// in-band power of every other signal (the worst met during the packet). LoRa sensitivity follows
// the chip's table per SF, bandwidth and band, never below the chip's best, -148 dBm (see
// lora_sensitivity_dbm); near it a packet is lost at random over a 2 dB waterfall
// (reception_probability). FSK needs fsk_snr_limit_db() over the receiver's filter (2 x RxBw; a
// listener without RxBw: the Carson bandwidth 2*fdev + bitrate), with the same 2 dB waterfall.
//
// Matching: a LoRa listener takes a packet whose carrier, after both radios' crystal
// errors, is within +-BW/4 of its own, and whose SF, bandwidth code (bandwidths are
// 500 kHz / 64, 48, 32, 24, 16, 12, 8, 4, 2, 1, never compared in rounded hertz), sync word
// and IQ polarity equal its own; SF6 only with an implicit header on both sides; 250 and
// 500 kHz not in the low band (below 410 MHz). An FSK listener takes one with a bit rate
// within 5 % of its own, a deviation within a factor of two, the same sync word, and
// both deviation tones inside its filter: fdev + carrier offset <= RxBw (AFC removes up
// to RxBwAfc/2 of the offset; a listener without RxBw: an offset within
// +-(2*fdev + bitrate)/4). The part of the signal's Carson band the filter cuts off is
// lost signal power.
// The listener must listen, with unchanged settings, from the packet's start to its end
// and must not transmit meanwhile (half duplex: a radio that starts sending loses what it
// was receiving, whatever that reception had reached); a LoRa listener that starts during the
// preamble still locks while at least kLoraPreambleLockSymbols preamble symbols remain.
// A sender never hears itself.
//
// Format: a packet the receiver frames differently arrives damaged (FormatMismatch):
// LoRa implicit-header receiver and explicit-header packet, or, both implicit, another
// coding rate, length or CRC presence; FSK fixed against variable length. An explicit-
// header receiver meeting an implicit-header packet fails at the header (HeaderError).
// Transmitter and receiver disagreeing on low data rate optimisation get the header but a
// corrupted payload.
//
// Lock and capture, judged at each receiver, for packets it matches: a packet it cannot
// detect (too weak, other settings, not listening at its start) never takes the receiver;
// it is only interference. A receiver past the header (LoRa) or sync word (FSK) of a
// packet it is receiving is busy: a later packet is lost to it. Before that point every
// packet counts as interference to the others (same channel: it must be 6 dB weaker), so
// a later packet 6 dB stronger captures the receiver, within 6 dB both are lost, and
// packets that start at the same instant are decided by power alone, whatever the order
// of the calls.
//
// Interference, judged at each receiver whenever a signal starts: every other signal
// whose band overlaps the packet's counts with its power lowered by the rejection the
// demodulator has against it (interference_rejection_db); the packet is destroyed when it
// is weaker than the sum of those powers. A packet hit after its lock point (LoRa
// header, FSK sync word) arrives with a failing payload CRC (damage Collision) and wrong
// bytes from the hit on; before that, it is lost.
//
// What is delivered (Reception::payload) is what the receiver demodulated: damaged bytes
// (drawn from random()) where the payload was damaged, whether or not a CRC catches it.
//
// Callbacks (AirPort, observers) run synchronously inside transmit(), stop(), detach(),
// listen() and the air's own scheduled events; they may call back into the air. Needs:
// one Scheduler. Does not: model multipath, fading, frequency drift during a packet, or
// a collision that ends before the packet does (the payload is damaged to its end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/channel.h"
#include "sim/air/propagation.h"
#include "sim/air/random.h"
#include "sim/time/scheduler.h"

namespace sim {

enum class Modulation : std::uint8_t { LoRa, Fsk, ContinuousWave };

struct LoRaSettings {
    std::uint8_t spreading_factor = 7;  // 6..12
    std::uint32_t bandwidth_hz = 125'000;
    std::uint8_t coding_rate = 1;  // 1..4 for 4/5..4/8
    bool implicit_header = false;
    bool crc_on = true;
    std::uint16_t preamble_symbols = 8;
    std::uint8_t sync_word = 0x12;
    bool iq_inverted = false;
    bool low_data_rate_optimize = false;
    bool operator==(const LoRaSettings&) const = default;
};

struct FskSettings {
    static std::vector<std::uint8_t> default_sync_word() {
        static constexpr std::uint8_t kSync[] = {0xC1, 0x94, 0xC1};
        return {std::begin(kSync), std::end(kSync)};
    }
    std::uint32_t bitrate = 4800;
    std::uint32_t fdev_hz = 5000;
    // Built from an array, not an initializer list: GCC 12 at -O2 and above reports the
    // list's backing store as maybe-uninitialized when this constructor is inlined.
    std::vector<std::uint8_t> sync_word = default_sync_word();
    bool variable_length = true;
    bool crc_on = true;
    std::uint16_t preamble_bytes = 5;
    bool operator==(const FskSettings&) const = default;
};

struct Transmission {
    std::uint64_t id = 0;  // assigned by the air
    int source = -1;       // port id of the sender
    Modulation modulation = Modulation::LoRa;
    std::uint32_t frequency_hz = 0;
    int power_dbm = 0;
    LoRaSettings lora;
    FskSettings fsk;
    std::vector<std::uint8_t> payload;
    bool corrupt_crc = false;  // the payload arrives with a failing CRC
    // The last `payload_pending` bytes of `payload` are not known yet: the sender supplies
    // them while the packet is on the air (Air::supply), as an FSK transmitter takes them
    // from its FIFO. `payload` has the packet's full length from the start.
    std::uint32_t payload_pending = 0;
    Nanos start = 0;
    Nanos end = 0;  // for a continuous wave: the time it was stopped (0 while it lasts)
};

// Why a packet announced to a port was not received.
enum class LossReason : std::uint8_t {
    None,           // received
    TooWeak,        // SNR below the demodulator limit
    Collision,      // another signal on the channel (see the collision rules above)
    ListenChanged,  // the port stopped listening or changed settings during the packet
    Transmitting,   // the port transmitted during the packet (half duplex)
    CutShort,       // the sender stopped the packet before its end
    Detached,       // the sender left the air during the packet
    HeaderError,    // an explicit-header receiver met a packet without a header
};
const char* to_string(LossReason reason);

// Why a packet that was received arrived with a failing payload CRC.
enum class PayloadDamage : std::uint8_t {
    None,
    SenderCrc,       // the sender corrupted it (corrupt_crc)
    Collision,       // another signal destroyed it after its header
    LdroMismatch,    // transmitter and receiver disagree on low data rate optimisation
    FormatMismatch,  // the receiver frames the packet otherwise (header mode, coding rate,
                     // implicit length or CRC; FSK fixed or variable length)
};
const char* to_string(PayloadDamage damage);

struct Reception {
    const Transmission* tx = nullptr;  // valid only during the on_air_end call
    double rssi_dbm = 0;
    double snr_db = 0;           // true SNR over noise plus interference
    double reported_snr_db = 0;  // the demodulator's estimate (LoRa: saturates near +12 dB)
    bool crc_ok = true;          // false when the payload is damaged
    PayloadDamage damage = PayloadDamage::None;
    LossReason loss = LossReason::None;
    // What the receiver demodulated: the sent bytes when intact, wrong bytes from the
    // damage on; as long as the receiver takes it (an implicit header or a fixed length
    // gives the receiver's own length). Empty for a packet not received.
    std::vector<std::uint8_t> payload;
    // Whether the receiver checks a payload CRC: an explicit LoRa header says so, else the
    // receiver's own setting. Without one a damaged payload looks like a good packet.
    bool crc_on = true;
};

// What a radio is listening for at a given moment.
struct ListenSettings {
    Modulation modulation = Modulation::LoRa;
    std::uint32_t frequency_hz = 0;
    LoRaSettings lora;
    FskSettings fsk;
    // Bytes the receiver takes where the packet does not say (LoRa implicit header, FSK
    // fixed length); 0: as many as were sent.
    std::uint16_t payload_length = 0;
    // FSK channel filter, single-sided (RxBw); 0: a filter fitted to the expected signal.
    std::uint32_t fsk_rx_bandwidth_hz = 0;
    // FSK automatic frequency correction: the filter it measures the preamble through
    // (RxBwAfc, single-sided); 0: no AFC.
    std::uint32_t fsk_afc_bandwidth_hz = 0;
    bool operator==(const ListenSettings&) const = default;
};

class AirPort {
  public:
    virtual ~AirPort() = default;
    // A transmission that matches what the port listens for has started (the port may
    // use this for preamble and header detection, CAD, or to lock onto it); a LoRa
    // listener that starts during a preamble is announced the packet then. Packets too
    // weak to decode are announced too: Air::decodable() tells them apart. `tx` is valid
    // only during the call.
    virtual void on_air_start(const Transmission& tx, double rssi_dbm) = 0;
    // A transmission the port was listening to has ended and was received (or not).
    virtual void on_air_end(const Reception& rx, bool received) = 0;
    // More bytes of a packet the port was announced are known (Air::supply): `tx.payload`
    // holds them, `tx.payload_pending` says how many are still to come. `tx` is valid
    // only during the call.
    virtual void on_air_bytes(const Transmission& /*tx*/) {}
};

// A LoRa receiver needs this many preamble symbols to lock onto a packet.
constexpr int kLoraPreambleLockSymbols = 5;
// A radio's crystal error, unless a scenario sets it, is drawn within +-this (ppm).
constexpr double kCrystalTolerancePpm = 5.0;

class Air final : public Channel {
  public:
    // `seed` seeds the simulation's one random generator (random()).
    explicit Air(Scheduler& scheduler, std::uint64_t seed = 1);
    ~Air() override;
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    Random& random() override;

    // Registers a radio. `path_loss_db` is its loss to every other port.
    int attach(AirPort* port, double path_loss_db = kDefaultPathLossDb) override;
    // Packets already announced keep the levels they were judged with; rssi_dbm() and
    // lora_activity() use the new loss at once.
    void set_path_loss(int port, double path_loss_db);
    // The loss between exactly these two ports, whatever their own losses say.
    void set_link_loss(int a, int b, double path_loss_db);
    // Crystal error of a port's radio in ppm (default 0): its carriers, sent and
    // expected, sit that far from the programmed frequency.
    void set_crystal_ppm(int port, double ppm);
    // A crystal error drawn from random() within +-kCrystalTolerancePpm.
    double random_crystal_ppm();
    // Removes a radio: its transmissions stop (lost to their receivers), it is never
    // called again. Its port id is not reused.
    void detach(int port) override;

    // Listening state of a port; nullopt = not receiving. Setting the same settings again
    // keeps the packets being received; any change (or nullopt) loses them. To model a
    // receiver restart, call with nullopt first.
    void listen(int port, std::optional<ListenSettings> settings) override;

    // Starts a transmission from `port` now; for packets `end` must be set by the caller
    // (absolute time: now + time on air). Returns the transmission id. Throws
    // std::invalid_argument for an unknown port, a packet that does not end after now,
    // a LoRa payload over 255 bytes, or settings the air cannot judge (SF outside 6..12,
    // zero bandwidth or bitrate).
    std::uint64_t transmit(int port, Transmission tx) override;
    // Stops a continuous wave (or cuts a packet short: it is then lost). Stopping a
    // transmission that already ended does nothing.
    void stop(std::uint64_t tx_id) override;
    // The next bytes of a packet sent with `payload_pending` bytes still unknown, in
    // order: they replace the first pending ones, and the port announced the packet hears
    // of them at once (AirPort::on_air_bytes). Receptions are judged at the end with the
    // final bytes; bytes still pending then arrive damaged (PayloadDamage::SenderCrc).
    // The air log and the start observers get such a packet once its last byte is known
    // (or when it leaves the air), with its true start and planned end. Supplying to a
    // transmission that left the air does nothing; more bytes than are pending throws
    // std::invalid_argument.
    void supply(std::uint64_t tx_id, const std::vector<std::uint8_t>& bytes) override;

    // Signal strength (dBm) a port sees now on a channel of the given width: the noise
    // floor plus the power of every transmission in it (a signal partly in the channel
    // counts with the share of its band inside).
    double rssi_dbm(int port, std::uint32_t frequency_hz,
                    std::uint32_t bandwidth_hz) const override;
    // Whether a LoRa signal of this SF/bandwidth is on the channel for the port now.
    bool lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const override;
    // Whether the port can decode the packet it was announced (not too weak, not
    // destroyed so far). False for packets the port was not announced.
    bool decodable(int port, std::uint64_t tx_id) const override;
    // Carrier offset (Hz) of a packet the port was announced, as its receiver sees it
    // against its own reference (both crystal errors): what its frequency error
    // indicator measures. 0 for packets the port was not announced.
    double carrier_offset_hz(int port, std::uint64_t tx_id) const override;

    static double noise_floor_dbm(std::uint32_t bandwidth_hz);
    // Demodulator limits, SF6 -5 dB .. SF12 -20 dB (datasheet); throws outside 6..12.
    static double lora_snr_limit_db(std::uint8_t spreading_factor);
    // The chip's bandwidth code (0..9 for 7.8 .. 500 kHz) of a bandwidth within 1 % of
    // 500 kHz / divider; nullopt for any other bandwidth.
    static std::optional<int> lora_bandwidth_code(std::uint32_t bandwidth_hz);
    // Sensitivity (dBm) of a LoRa receiver, from the chip's table for 125/250/500 kHz in
    // the HF band; narrower bandwidths gain 10*log10 of the ratio to 125 kHz; the LF band
    // (at or below 525 MHz) is 1 dB better; never below the chip's best, -148 dBm. Throws
    // outside SF6..12 or for 0 Hz.
    static double lora_sensitivity_dbm(std::uint8_t spreading_factor, std::uint32_t bandwidth_hz,
                                       std::uint32_t frequency_hz);
    // Probability that a packet `margin_db` above the sensitivity is received: 0 below
    // -1 dB, 1 above +1 dB, linear between (the waterfall).
    static double lora_reception_probability(double margin_db);
    // The same waterfall for any modulation (FSK: the margin over fsk_snr_limit_db()).
    static double reception_probability(double margin_db);
    // Whether the chip links LoRa of this bandwidth at this frequency: 250 and 500 kHz
    // are not supported in the low band (below 410 MHz).
    static bool lora_bandwidth_supported(std::uint32_t bandwidth_hz, std::uint32_t frequency_hz);
    // The SNR a LoRa demodulator reports for a packet of true SNR `snr_db`: the true value
    // below +10 dB, then a soft ceiling towards +12.5 dB with +-0.5 dB estimation noise,
    // never above +13 dB. Draws from `random` only above +10 dB.
    static double lora_snr_estimate_db(double snr_db, Random& random);
    // How much stronger than a packet `interferer` may be before it alone destroys it
    // (negative: the packet must be that much stronger). Same SF and bandwidth -6 dB;
    // LoRa of another SF or bandwidth 8 (SF7) .. 25 (SF12) dB; a carrier or FSK on LoRa
    // 5 (SF7) .. 20 (SF12) dB; anything on FSK -6 dB.
    static double interference_rejection_db(const Transmission& packet,
                                            const Transmission& interferer);
    // Duration of one LoRa symbol, exact for the chip's bandwidths (rounded up otherwise).
    static Nanos lora_symbol_time(const LoRaSettings& s);
    // When a LoRa packet's header has been received: the end of the preamble, plus the
    // 8 header symbols with an explicit header.
    static Nanos lora_header_end(const Transmission& tx);
    // FSK decode threshold over the receiver's noise bandwidth: the model's choice, giving
    // about -117 dBm at 4.8 kb/s and 5 kHz through a filter fitted to the signal.
    static double fsk_snr_limit_db();
    // Noise bandwidth of an FSK receiver: its filter both sides of the carrier (2 x RxBw),
    // or the Carson bandwidth of what it expects when it names no RxBw.
    static std::uint32_t fsk_noise_bandwidth_hz(const ListenSettings& l);
    // When the receiver is committed to a packet (a later one can no longer capture it):
    // the end of a LoRa header (lora_header_end) or of an FSK sync word.
    static Nanos lock_point(const Transmission& tx);
    // Occupied bandwidth of an FSK signal (Carson: 2*fdev + bitrate).
    static std::uint32_t fsk_bandwidth_hz(const FskSettings& s);
    // Path loss between two ports: the larger of their two.
    double path_loss_db(int from, int to) const;

    // Every transmission so far, in start order (for the air log). `end` is updated
    // when a packet is cut short or a continuous wave stops.
    const std::vector<Transmission>& log() const;
    // Called when a transmission starts (its `end` is the planned end, 0 for a
    // continuous wave); for a packet whose bytes are supplied on the air, once they are
    // all known (its `start` is still its true start).
    void on_transmission(std::function<void(const Transmission&)> observer);
    // Called when a transmission leaves the air, with its final `end`.
    void on_transmission_end(std::function<void(const Transmission&)> observer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
