// A board whose code runs in another process (the host build: the firmware's statics allow
// one board per process), on the world's air.
//
// World side, RemoteBoard: the board's seat on the air. Each world step it sends the board
// the step's end and what the air told its radio since the last step, answers the radio's
// readings (RSSI, LoRa activity) from the air as it stands during the step (the air does not
// change within a step, so the answers do not depend on when they are asked), and takes the
// changes the radio made, stamped with the board's time, for the world to apply in order.
// Boards in other processes run their steps at the same time; what each does reaches the
// world only as time-stamped messages, so the result never depends on the OS scheduling.
//
// Board side, RemoteLink: the radio's air (a Channel) inside the board's process, and the
// gate its runner passes whenever the board's time would go past the step's end.
//
// What crosses the pipes: step ends and deliveries (world -> board); console bytes,
// readings asked, step reports with the board's earliest possible air change (its radio's
// and its code's, AirChangeBound) and its air changes (board -> world); at the end, the
// board's result.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/world/air_link.h"
#include "sim/world/wire.h"
#include "sim/world/world.h"

namespace sim {

constexpr Nanos kWorldEnded = std::numeric_limits<Nanos>::max();

// The earliest time a board's radio could change the air, as the board reports it at the
// end of a step. `radio` is judged from the radio's state alone and holds whatever reaches
// the board. `board` (never earlier) also counts what the board's code waits for: code
// that sleeps until its next timer cannot command the radio before then, but an interrupt
// from what the air delivers may wake it, so it holds only while nothing is delivered.
struct AirChangeBound {
    Nanos radio;
    Nanos board;
};

class RemoteBoard final : public BoardRunner {
  public:
    // Attaches the board's radio seat to the air through `link` (made by the world).
    RemoteBoard(Air& air, AirLink& link, double path_loss_db, Nanos power_on);
    ~RemoteBoard() override;
    RemoteBoard(const RemoteBoard&) = delete;
    RemoteBoard& operator=(const RemoteBoard&) = delete;

    // The pipes to and from the board's process (owned from now on: closed by finish()).
    void connect(int to_board, int from_board);
    int port() const { return port_; }
    // The board's time and its earliest air changes as it last reported them.
    Nanos time() const { return time_; }
    const AirChangeBound& earliest_air_change() const { return earliest_; }
    // False once the board's process went away before its end.
    bool alive() const { return from_board_ >= 0; }
    // The last time the board reported reaching (for a board whose process died: the time
    // it was known to be alive at).
    Nanos last_reached() const { return last_reached_; }
    // True when the world stopped waiting for the board's step (a stop was asked for).
    bool abandoned() const { return abandoned_; }

    void run_until(Nanos until) override;
    void start_step(Nanos until) override;
    void end_step() override;

    // Waits for the steps of all `boards` (started with start_step) at once, so that a board
    // whose process dies is noticed when it dies and `stop` (asked while waiting, at least
    // every kStopPollMs of wall time) can end the wait. Readings are answered as they come;
    // console bytes reach their observers board after board in the order given (the first
    // board still stepping as they come, the others once the boards before them ended the
    // step), so the order never depends on which process ran faster. Returns false
    // when `stop` ended the wait: the boards still stepping are then abandoned().
    static bool end_steps(const std::vector<RemoteBoard*>& boards,
                          const std::function<bool()>& stop);

    // Tells the board the world ended and takes its result, a to_json(RunResult) text
    // (nullopt when the process died first, or when an abandoned board did not finish its
    // step and report within `grace_ms` of wall time). Console bytes received are in
    // console().
    std::optional<std::string> finish(int grace_ms = 1000);
    const std::string& console() const { return console_; }
    // Called for each console byte as it reaches the world (in the board's time order).
    void on_console(std::function<void(std::uint8_t byte, Nanos when)> observer);
    const std::vector<Nanos>& console_times() const { return console_times_; }

  private:
    class Seat;
    void lost();
    // Reads and handles one message of the step (false: the process went away).
    bool take_step_message();
    void deliver_console();

    static constexpr int kStopPollMs = 100;

    Air& air_;
    AirLink& link_;
    std::unique_ptr<Seat> seat_;
    int port_ = -1;
    int to_board_ = -1;
    int from_board_ = -1;
    Nanos time_ = 0;
    AirChangeBound earliest_{};
    bool stepping_ = false;
    bool abandoned_ = false;
    Nanos last_reached_ = 0;
    std::string pending_console_;  // encoded console messages of the step being waited for
    std::string deliveries_;       // encoded, since the last step
    std::uint32_t delivery_count_ = 0;
    void console_byte(wire::Reader& r);

    std::string console_;
    std::vector<Nanos> console_times_;
    std::function<void(std::uint8_t, Nanos)> console_observer_;
};

class RemoteLink final : public Channel {
  public:
    RemoteLink(int port, std::uint64_t seed, int to_world, int from_world);
    ~RemoteLink() override;
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    // The board's clock, and the board's earliest air change at the end of each step.
    void bind(const Scheduler& clock, std::function<AirChangeBound()> earliest_air_change);

    Random& random() override;
    int attach(AirPort* port, double path_loss_db) override;
    void detach(int port) override;
    void listen(int port, std::optional<ListenSettings> settings) override;
    std::uint64_t transmit(int port, Transmission tx) override;
    void stop(std::uint64_t handle) override;
    void supply(std::uint64_t handle, const std::vector<std::uint8_t>& bytes) override;
    double rssi_dbm(int port, std::uint32_t frequency_hz,
                    std::uint32_t bandwidth_hz) const override;
    bool lora_activity(int port, std::uint32_t frequency_hz, const LoRaSettings& s) const override;
    bool decodable(int port, std::uint64_t tx_id) const override;
    double carrier_offset_hz(int port, std::uint64_t tx_id) const override;

    // Waits for the world's first step; returns its end (kWorldEnded: the world is over).
    Nanos first_step();
    // The board stands at the step's end `time`: reports it with the air changes made,
    // waits for the next step, hands the radio what the air told it, and returns the next
    // step's end (kWorldEnded once the world is over).
    Nanos pass(Nanos time);
    // Whether the air told the radio anything at the start of the step pass() returned.
    bool delivered() const { return delivered_; }
    void send_console(std::uint8_t byte, Nanos when);
    void send_result(const std::string& result);

  private:
    Nanos wait_step();
    double ask(const std::string& query) const;

    int port_;
    Random random_;
    int to_world_;
    int from_world_;
    const Scheduler* clock_ = nullptr;
    std::function<AirChangeBound()> earliest_;
    AirPort* radio_ = nullptr;
    std::vector<AirChange> changes_;
    std::uint64_t last_handle_ = 0;
    std::map<std::uint64_t, bool> decodable_;  // of the packets being announced now
    std::map<std::uint64_t, double> offsets_;  // likewise, their carrier offsets
    bool delivered_ = true;
};

}  // namespace sim
