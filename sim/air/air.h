// The radio channel shared by every radio of one simulation: the board's transceiver
// model and scripted peers.
//
// A radio is an AirPort. Transmissions are announced with their full description at
// their start; the air delivers each one, at its end, to every port that is listening
// with matching settings, with an RSSI and SNR from the link budget, or marks it lost
// (too weak, collided). A continuous wave occupies its channel until it is stopped.
//
// Link budget: RSSI at a receiver = transmit power - path loss between the two ports
// (each port has a path loss to "everyone else", default 80 dB). Noise floor =
// -174 + 10*log10(bandwidth) + 6 dB. LoRa is received when SNR >= the demodulator limit of
// its spreading factor. Collisions on the same channel and spreading factor: the later of
// two overlapping packets is lost; the earlier survives only when it is at least 6 dB
// stronger over the overlap. Different spreading factors do not interfere.
#pragma once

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
    std::uint32_t bitrate = 4800;
    std::uint32_t fdev_hz = 5000;
    std::vector<std::uint8_t> sync_word = {0xC1, 0x94, 0xC1};
    bool variable_length = true;
    bool crc_on = true;
    std::uint16_t preamble_bytes = 5;
    bool operator==(const FskSettings&) const = default;
};

struct Transmission {
    std::uint64_t id = 0;    // assigned by the air
    int source = -1;         // port id of the sender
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

struct Reception {
    const Transmission* tx = nullptr;
    double rssi_dbm = 0;
    double snr_db = 0;
    bool crc_ok = true;
};

// What a radio is listening for at a given moment.
struct ListenSettings {
    Modulation modulation = Modulation::LoRa;
    std::uint32_t frequency_hz = 0;
    LoRaSettings lora;
    FskSettings fsk;
};

class AirPort {
public:
    virtual ~AirPort() = default;
    // A transmission that matches what the port listens for has started (the port may
    // use this for preamble and header detection, CAD, or to lock onto it).
    virtual void on_air_start(const Transmission& tx, double rssi_dbm) = 0;
    // A transmission the port was listening to has ended and was received (or not).
    virtual void on_air_end(const Reception& rx, bool received) = 0;
};

class Air {
public:
    explicit Air(Scheduler& scheduler);

    // Registers a radio. `path_loss_db` is its loss to every other port.
    int attach(AirPort* port, double path_loss_db = 80.0);
    void set_path_loss(int port, double path_loss_db);

    // Listening state of a port; nullopt = not receiving.
    void listen(int port, std::optional<ListenSettings> settings);

    // Starts a transmission from `port` now; for packets `end` must be set by the caller
    // (time on air). Returns the transmission id.
    std::uint64_t transmit(int port, Transmission tx);
    // Stops a continuous wave (or cuts a packet short: it is then lost).
    void stop(std::uint64_t tx_id);

    // Signal strength (dBm) a port sees now on a channel of the given width: the
    // strongest transmission on it, or the noise floor.
    double rssi_dbm(int port, std::uint32_t frequency_hz, std::uint32_t bandwidth_hz) const;
    // Whether a LoRa signal of this SF/bandwidth is on the channel for the port now.
    bool lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const;

    static double noise_floor_dbm(std::uint32_t bandwidth_hz);
    static double lora_snr_limit_db(std::uint8_t spreading_factor);

    // Every transmission so far, in start order (for the air log).
    const std::vector<Transmission>& log() const;
    void on_transmission(std::function<void(const Transmission&)> observer);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
