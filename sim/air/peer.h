// Scripted peers: radios on the air driven by a scenario, not by firmware. A peer sends
// the packets it is given at their times, records everything it hears, and can answer
// each packet it hears (echo) so a board under test always has traffic to receive.
//
// A peer is half duplex like a real radio: it listens with its settings except while it
// transmits. A send due while the peer is still transmitting starts when that
// transmission ends (nothing is dropped). The air judges what it receives by the same
// rules as the board's radio (header mode, coding rate, lengths, FSK format). Echo
// answers packets whose CRC check passes (or that carry none) with the bytes it
// demodulated; a packet with a failing CRC is recorded but not answered. Needs a Scheduler and
// an Air that outlive it. Does not: continuous waves, FSK packets over 255 bytes.
// A peer's packets last as time_on_air.h says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/time_on_air.h"
#include "sim/time/scheduler.h"

namespace sim {

struct PeerSend {
    Nanos at = 0;
    std::vector<std::uint8_t> payload;  // at most 255 bytes
    bool corrupt_crc = false;           // arrives with a failing payload CRC
};

struct PeerConfig {
    std::string name = "peer";
    Modulation modulation = Modulation::LoRa;
    // The channel knows no link of its own: whoever places a peer gives its settings
    // (the scenario library starts every peer from the application's link).
    std::uint32_t frequency_hz = 0;
    LoRaSettings lora;
    FskSettings fsk;
    int power_dbm = 0;
    // Path loss to the board under test; unset: the board's own loss. Between two peers
    // the larger of their two losses (unset counts as kDefaultPathLossDb).
    std::optional<double> path_loss_db;
    // Crystal error in ppm; unset: drawn from the air's generator.
    std::optional<double> crystal_ppm;
    std::vector<PeerSend> sends;
    bool echo = false;     // answer each packet heard with the same bytes
    Nanos echo_delay = 0;  // from the end of the packet heard
};

struct PeerHeard {
    Nanos time = 0;   // end of the packet
    Transmission tx;  // the transmission as it was on the air (settings, payload)
    double rssi_dbm = 0;
    double snr_db = 0;
    bool crc_ok = true;                 // the radio's CRC check passed, or it checks none
    std::vector<std::uint8_t> payload;  // what the radio demodulated
};

struct PeerLog {
    std::string name;
    std::vector<PeerHeard> heard;
    std::vector<Transmission> sent;
};

class Peer : public AirPort {
  public:
    // Throws std::invalid_argument for a payload over 255 bytes, a continuous-wave
    // modulation, or settings whose time on air cannot be computed.
    Peer(Scheduler& scheduler, Air& air, PeerConfig config);
    ~Peer() override;
    Peer(const Peer&) = delete;  // the air holds the peer's address
    Peer& operator=(const Peer&) = delete;
    const PeerLog& log() const;
    int port() const;
    // Called for each packet the peer receives, as it is added to the log.
    void on_heard(std::function<void(const PeerHeard&)> observer);

    void on_air_start(const Transmission& tx, double rssi_dbm) override;
    void on_air_end(const Reception& rx, bool received) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
