/*
 * Stands between a board's radio and the air, acting as the channel for one and as a port for the
 * other. Calls that change the air are stamped with the board's time and queued until apply_next()
 * carries out the oldest; readings go straight through to the air. Callbacks from the air are
 * passed on to the radio and noted in delivered_. bind_clock() must come before the first queued
 * call, because board_now() throws without a clock.
 */
#include "sim/world/air_link.h"

#include <stdexcept>
#include <utility>

namespace sim {

AirLink::AirLink(Air& air, std::uint64_t seed) : air_(air), random_(seed) {}

AirLink::~AirLink() {
    // The air was given this object's address, so it must be detached before the object goes away.
    if (port_ >= 0) {
        air_.detach(port_);
    }
}

void AirLink::bind_clock(const Scheduler& board_clock) {
    clock_ = &board_clock;
}

Nanos AirLink::board_now() const {
    if (clock_ == nullptr) {
        throw std::logic_error("air link: the radio acted before the board's clock was bound");
    }
    return clock_->now();
}

Random& AirLink::random() {
    return random_;
}

int AirLink::attach(AirPort* port, double path_loss_db) {
    if (radio_ != nullptr) {
        throw std::logic_error("air link: one radio per link");
    }
    radio_ = port;
    // The link registers itself, not the radio, so that callbacks pass through it and set
    // delivered_.
    port_ = air_.attach(this, path_loss_db);
    return port_;
}

void AirLink::detach(int port) {
    // Changes still queued are dropped with the port, as they could no longer be applied to it.
    if (port == port_ && port_ >= 0) {
        air_.detach(port_);
        port_ = -1;
        radio_ = nullptr;
        queue_.clear();
    }
}

void AirLink::listen(int /*port*/, std::optional<ListenSettings> settings) {
    queue_.push_back(AirChange{AirChange::Kind::Listen, board_now(), std::move(settings), {}, 0});
}

std::uint64_t AirLink::transmit(int /*port*/, Transmission tx) {
    // The air's own id exists only once the change is applied, so the radio gets a local handle,
    // counted from 1.
    const std::uint64_t handle = ++last_handle_;
    queue_.push_back(
        AirChange{AirChange::Kind::Transmit, board_now(), std::nullopt, std::move(tx), handle});
    return handle;
}

void AirLink::stop(std::uint64_t handle) {
    queue_.push_back(AirChange{AirChange::Kind::Stop, board_now(), std::nullopt, {}, handle});
}

void AirLink::supply(std::uint64_t handle, const std::vector<std::uint8_t>& bytes) {
    AirChange change{AirChange::Kind::Supply, board_now(), std::nullopt, {}, handle};
    change.tx.payload = bytes;
    queue_.push_back(std::move(change));
}

double AirLink::rssi_dbm(int port, std::uint32_t frequency_hz, std::uint32_t bandwidth_hz) const {
    return air_.rssi_dbm(port, frequency_hz, bandwidth_hz);
}

bool AirLink::lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const {
    return air_.lora_activity(port, frequency_hz, s);
}

bool AirLink::decodable(int port, std::uint64_t tx_id) const {
    return air_.decodable(port, tx_id);
}

double AirLink::carrier_offset_hz(int port, std::uint64_t tx_id) const {
    return air_.carrier_offset_hz(port, tx_id);
}

std::optional<Nanos> AirLink::next_due() const {
    if (queue_.empty()) {
        return std::nullopt;
    }
    return queue_.front().at;
}

void AirLink::apply_next() {
    // Without a port the queue is left as it is.
    if (queue_.empty() || port_ < 0) {
        return;
    }
    AirChange change = std::move(queue_.front());
    queue_.pop_front();
    switch (change.kind) {
        case AirChange::Kind::Listen:
            air_.listen(port_, std::move(change.listen));
            break;
        case AirChange::Kind::Transmit:
            // Links the radio's handle to the air's id, which later Stop and Supply changes need.
            sent_handle_ = change.handle;
            sent_id_ = air_.transmit(port_, std::move(change.tx));
            break;
        case AirChange::Kind::Stop:
            // A stop for an older handle is ignored. Taking the id out also makes a second stop,
            // or a supply after the stop, do nothing.
            if (sent_id_ && change.handle == sent_handle_) {
                air_.stop(*std::exchange(sent_id_, std::nullopt));
            }
            break;
        case AirChange::Kind::Supply:
            if (sent_id_ && change.handle == sent_handle_) {
                air_.supply(*sent_id_, change.tx.payload);
            }
            break;
    }
}

// The change keeps the time and handle it came with. It goes to the back, so callers must push in
// time order for next_due() to be right.
void AirLink::push(AirChange change) {
    queue_.push_back(std::move(change));
}

void AirLink::on_air_start(const Transmission& tx, double rssi_dbm) {
    delivered_ = true;
    if (radio_ != nullptr) {
        radio_->on_air_start(tx, rssi_dbm);
    }
}

void AirLink::on_air_end(const Reception& rx, bool received) {
    delivered_ = true;
    if (radio_ != nullptr) {
        radio_->on_air_end(rx, received);
    }
}

void AirLink::on_air_bytes(const Transmission& tx) {
    delivered_ = true;
    if (radio_ != nullptr) {
        radio_->on_air_bytes(tx);
    }
}

}  // namespace sim
