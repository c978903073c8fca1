// What a radio needs of the air it sits on: its port, transmissions, listening, and the
// few readings a receiver takes of the channel. The Air is one; a board that shares an air
// with boards run elsewhere in virtual time reaches it through a relay with the same face
// (sim/world/air_link.h), so the transceiver model does not know which it has.
//
// Every call happens at the caller's virtual time. Callbacks to the port (AirPort) may come
// from inside these calls, or from the air's own time line.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/air/random.h"

namespace sim {

class AirPort;
struct ListenSettings;
struct LoRaSettings;
struct Transmission;

class Channel {
  public:
    virtual ~Channel() = default;

    // The generator the radio draws its own randomness from (wideband RSSI bits).
    virtual Random& random() = 0;
    // Registers a radio; returns its port id. `path_loss_db` is its loss to every other port.
    virtual int attach(AirPort* port, double path_loss_db) = 0;
    // The radio leaves: its transmissions stop, it is never called again.
    virtual void detach(int port) = 0;
    // Listening state of a port; nullopt = not receiving.
    virtual void listen(int port, std::optional<ListenSettings> settings) = 0;
    // Starts a transmission from `port` now (packets: `end` set by the caller); returns a
    // handle for stop().
    virtual std::uint64_t transmit(int port, Transmission tx) = 0;
    // Stops a transmission (a packet before its end is cut short).
    virtual void stop(std::uint64_t tx_id) = 0;
    // The next of the bytes a packet was sent without (Transmission::payload_pending),
    // supplied while it is on the air.
    virtual void supply(std::uint64_t tx_id, const std::vector<std::uint8_t>& bytes) = 0;
    // Strongest signal a port sees now on a channel of this width, or the noise floor.
    virtual double rssi_dbm(int port, std::uint32_t frequency_hz,
                            std::uint32_t bandwidth_hz) const = 0;
    // Whether a LoRa signal of these settings is on the channel for the port now.
    virtual bool lora_activity(int port, std::uint32_t frequency_hz,
                               const LoRaSettings& s) const = 0;
    // Whether the port can decode the packet it was announced (asked while it is announced).
    virtual bool decodable(int port, std::uint64_t tx_id) const = 0;
    // Carrier offset of that packet as the port's receiver sees it (asked likewise).
    virtual double carrier_offset_hz(int port, std::uint64_t tx_id) const = 0;
};

}  // namespace sim
