// The radio channel shared by every radio of one simulation: the board's transceiver
// model and scripted peers.
//
// A radio is an AirPort. Transmissions are announced with their full description at
// their start; the air delivers each one, at its end, to every port that is listening
// with matching settings, with an RSSI and SNR from the link budget, or marks it lost
// (too weak, collided). A continuous wave occupies its channel until it is stopped.
//
// Link budget: RSSI at a receiver = transmit power - path loss between the two ports.
// Each port has one path loss (default 80 dB); the loss between two ports is the larger
// of their two, so a peer configured at 120 dB is 120 dB from everyone. Noise floor =
// -174 + 10*log10(bandwidth) + 6 dB (noise figure); SNR = RSSI - noise floor. LoRa is
// received when SNR >= the demodulator limit of its spreading factor, FSK when SNR >=
// fsk_snr_limit_db() over its Carson bandwidth (2*fdev + bitrate).
//
// Matching: a LoRa listener takes a packet whose centre is within +-BW/4 of its own
// frequency and whose SF, bandwidth, sync word and IQ polarity equal its own; an FSK
// listener one within +-(2*fdev + bitrate)/4 with the same bitrate and sync word. The
// listener must have listened, with unchanged settings, from the packet's start to its
// end, and must not transmit meanwhile (half duplex). A sender never hears itself.
//
// Collisions, judged at each receiver, between signals whose bands overlap in frequency
// and in time: two packets of one modulation (LoRa: only with the same SF and bandwidth)
// collide; the later one is lost and the earlier survives only when it is at least 6 dB
// stronger. Any other signal in a packet's band (continuous wave, FSK on LoRa, LoRa on
// FSK) makes the packet lost unless the packet is at least 6 dB stronger, whichever came
// first.
//
// Callbacks (AirPort, observers) run synchronously inside transmit(), stop(), detach()
// and the air's own scheduled events; they may call back into the air. Needs: one
// Scheduler. Does not: model multipath, fading, frequency drift, power sums of several
// interferers (each is judged on its own), or the chip's preamble search timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/mcu/scheduler.h"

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
};
const char* to_string(LossReason reason);

struct Reception {
    const Transmission* tx = nullptr;  // valid only during the on_air_end call
    double rssi_dbm = 0;
    double snr_db = 0;
    bool crc_ok = true;  // false when the sender corrupted the CRC (corrupt_crc)
    LossReason loss = LossReason::None;
};

// What a radio is listening for at a given moment.
struct ListenSettings {
    Modulation modulation = Modulation::LoRa;
    std::uint32_t frequency_hz = 0;
    LoRaSettings lora;
    FskSettings fsk;
    bool operator==(const ListenSettings&) const = default;
};

class AirPort {
  public:
    virtual ~AirPort() = default;
    // A transmission that matches what the port listens for has started (the port may
    // use this for preamble and header detection, CAD, or to lock onto it). Packets too
    // weak to decode are announced too: `rssi_dbm` against noise_floor_dbm() plus the
    // SNR limit tells them apart. `tx` is valid only during the call.
    virtual void on_air_start(const Transmission& tx, double rssi_dbm) = 0;
    // A transmission the port was listening to has ended and was received (or not).
    virtual void on_air_end(const Reception& rx, bool received) = 0;
};

class Air {
  public:
    explicit Air(Scheduler& scheduler);

    // Registers a radio. `path_loss_db` is its loss to every other port.
    int attach(AirPort* port, double path_loss_db = 80.0);
    // Packets already announced keep the levels they were judged with; rssi_dbm() and
    // lora_activity() use the new loss at once.
    void set_path_loss(int port, double path_loss_db);
    // Removes a radio: its transmissions stop (lost to their receivers), it is never
    // called again. Its port id is not reused.
    void detach(int port);

    // Listening state of a port; nullopt = not receiving. Setting the same settings again
    // keeps the packets being received; any change (or nullopt) loses them. To model a
    // receiver restart, call with nullopt first.
    void listen(int port, std::optional<ListenSettings> settings);

    // Starts a transmission from `port` now; for packets `end` must be set by the caller
    // (absolute time: now + time on air). Returns the transmission id. Throws
    // std::invalid_argument for an unknown port, a packet that does not end after now,
    // a LoRa payload over 255 bytes, or settings the air cannot judge (SF outside 6..12,
    // zero bandwidth or bitrate).
    std::uint64_t transmit(int port, Transmission tx);
    // Stops a continuous wave (or cuts a packet short: it is then lost). Stopping a
    // transmission that already ended does nothing.
    void stop(std::uint64_t tx_id);

    // Signal strength (dBm) a port sees now on a channel of the given width: the
    // strongest transmission on it, or the noise floor.
    double rssi_dbm(int port, std::uint32_t frequency_hz, std::uint32_t bandwidth_hz) const;
    // Whether a LoRa signal of this SF/bandwidth is on the channel for the port now.
    bool lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const;

    static double noise_floor_dbm(std::uint32_t bandwidth_hz);
    // Demodulator limits, SF6 -5 dB .. SF12 -20 dB (datasheet); throws outside 6..12.
    static double lora_snr_limit_db(std::uint8_t spreading_factor);
    // FSK decode threshold: the model's choice, giving about -117 dBm at 4.8 kb/s, 5 kHz.
    static double fsk_snr_limit_db();
    // Occupied bandwidth of an FSK signal (Carson: 2*fdev + bitrate).
    static std::uint32_t fsk_bandwidth_hz(const FskSettings& s);
    // Path loss between two ports: the larger of their two.
    double path_loss_db(int from, int to) const;

    // Every transmission so far, in start order (for the air log). `end` is updated
    // when a packet is cut short or a continuous wave stops.
    const std::vector<Transmission>& log() const;
    // Called when a transmission starts (its `end` is the planned end, 0 for a
    // continuous wave).
    void on_transmission(std::function<void(const Transmission&)> observer);
    // Called when a transmission leaves the air, with its final `end`.
    void on_transmission_end(std::function<void(const Transmission&)> observer);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
