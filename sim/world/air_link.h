// A board's way onto an air that keeps its own time line (the world's, see world.h).
//
// The board's transceiver calls the link at the board's virtual time, which runs ahead of
// the air's by at most one step of the world. What changes the air (listening,
// transmissions, stops) is queued with its time and applied by the world in time order
// (apply_next), so the air judges every packet, collision and listener exactly as if all
// radios shared one clock. Readings (RSSI, LoRa activity) answer from the air as of the
// world's last step. What the air tells the radio (a packet starting, ending) reaches it when
// the air says it, at most one world step late in the board's time: the step is bounded by
// the shortest transmitter start-up (Sx1276::earliest_air_change), so no packet can start
// unseen and end within it.
//
// The radio draws its own randomness from a generator of its own (seeded per board), so what
// one board draws does not depend on how the world interleaves the boards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "sim/air/air.h"
#include "sim/time/scheduler.h"

namespace sim {

// A change a radio made to the air, at its own time.
struct AirChange {
    enum class Kind : std::uint8_t { Listen, Transmit, Stop, Supply } kind = Kind::Listen;
    Nanos at = 0;
    std::optional<ListenSettings> listen;
    Transmission tx;  // Supply: the bytes supplied are its payload
    // Transmit: the handle the radio got; Stop, Supply: the one it stops or supplies
    std::uint64_t handle = 0;
};

class AirLink final : public Channel, private AirPort {
  public:
    AirLink(Air& air, std::uint64_t seed);
    ~AirLink() override;
    AirLink(const AirLink&) = delete;  // the air holds the link's address
    AirLink& operator=(const AirLink&) = delete;

    // The board's time line: changes are stamped with its time. Set before the radio acts.
    void bind_clock(const Scheduler& board_clock);

    // --- The radio's side (Channel) ---
    Random& random() override;
    int attach(AirPort* port, double path_loss_db) override;  // at once
    void detach(int port) override;                           // at once
    void listen(int port, std::optional<ListenSettings> settings) override;
    std::uint64_t transmit(int port, Transmission tx) override;  // returns the link's handle
    void stop(std::uint64_t handle) override;
    void supply(std::uint64_t handle, const std::vector<std::uint8_t>& bytes) override;
    double rssi_dbm(int port, std::uint32_t frequency_hz,
                    std::uint32_t bandwidth_hz) const override;
    bool lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const override;
    bool decodable(int port, std::uint64_t tx_id) const override;
    double carrier_offset_hz(int port, std::uint64_t tx_id) const override;

    // --- The world's side ---
    // The radio's port on the air (-1 before it attached).
    int port() const { return port_; }
    // Time of the earliest change not yet applied.
    std::optional<Nanos> next_due() const;
    // Changes queued and not yet applied, oldest first.
    std::size_t queued() const { return queue_.size(); }
    const AirChange& queued_change(std::size_t index) const { return queue_.at(index); }
    // Applies the earliest queued change; the air's clock must stand at its time.
    void apply_next();
    // A change made by a radio that reaches this link from elsewhere (another process).
    void push(AirChange change);
    // Whether the air told the radio anything since the last take (which clears it).
    bool take_delivered() { return std::exchange(delivered_, false); }
    bool delivered() const { return delivered_; }

  private:
    void on_air_start(const Transmission& tx, double rssi_dbm) override;
    void on_air_end(const Reception& rx, bool received) override;
    void on_air_bytes(const Transmission& tx) override;

    Nanos board_now() const;

    Air& air_;
    Random random_;
    const Scheduler* clock_ = nullptr;
    AirPort* radio_ = nullptr;
    int port_ = -1;
    std::deque<AirChange> queue_;  // in the board's time order
    std::uint64_t last_handle_ = 0;
    // The transmission the radio last started: its handle and its id on the air (a radio
    // sends one at a time, and its stop is queued before its next start).
    std::uint64_t sent_handle_ = 0;
    std::optional<std::uint64_t> sent_id_;
    bool delivered_ = false;
};

}  // namespace sim
