// Several boards on one air, in one virtual time: the air and the scripted peers on the
// world's time line, each board (MCU, transceiver, wiring) on a time line of its own that
// the world keeps in step with the air.
//
// To use it: add the boards (add_board), give each a runner that puts code on it (the
// emulated image in this process, or a host build elsewhere), and run. The world advances
// in steps: every board runs up to the step's end, then the air applies what the boards'
// radios did during the step in time order (ties: peers' events first, then boards by
// index) and moves its own clock to the step's end. A step ends no later than the air's
// next event and no later than the earliest time any board's radio could start or stop a
// transmission (Sx1276::earliest_air_change; for a host-build board whose code waits for
// its next timer, that wait's end unless the air delivered something to it since:
// AirChangeBound), and lasts at least kShortestStep: what one board does reaches another
// at most one step late in that board's time, and never before
// the air has judged it with every other radio at its true time. The result depends only
// on the configuration, never on how fast each board runs.
//
// Assumes: runners advance their board's time line and nothing else. Does not: let a board
// reach another except through the air.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/peer.h"
#include "sim/board/board.h"
#include "sim/time/scheduler.h"
#include "sim/world/air_link.h"

namespace sim {

// A world step is never shorter than this (a radio that is transmitting could stop at any
// moment; its neighbours learn it this late at most).
constexpr Nanos kShortestStep = 5 * kNsPerUs;

// Puts code on one board of a world.
class BoardRunner {
  public:
    virtual ~BoardRunner() = default;
    // Runs the board's code until the board's time reaches `until` (a runner may stop a
    // little past it, at the end of what it runs at once). Once the code halted or crashed,
    // the board's models go on alone: its radio keeps doing what it was last told.
    virtual void run_until(Nanos until) = 0;
    // A runner whose board runs in another process starts the step here and waits for it in
    // end_step: the world starts every board's step before it waits for any.
    virtual void start_step(Nanos until) { run_until(until); }
    virtual void end_step() {}
    // Where the step left the board's code waiting for a known time (its next timer): when
    // the wait ends. Until then the code commands nothing unless an interrupt wakes it.
    virtual std::optional<Nanos> code_waits_until() const { return std::nullopt; }
};

class RemoteBoard;

// The earliest time `board`'s radio could start or stop a transmission: judged from the
// radio's state (Sx1276::earliest_air_change), and no earlier than `code_waits_until` when
// its code waits for that time (BoardRunner::code_waits_until) and nothing reached it since,
// unless an interrupt is pending or the next event of its models comes first (either may
// wake the code; the tick's own handler only counts).
Nanos earliest_air_change(Board& board, std::optional<Nanos> code_waits_until);

struct WorldBoardConfig {
    std::string name;
    BoardConfig config;  // its peers are ignored: the world's are on the air
    Nanos power_on = 0;  // the board powers up (leaves reset) at this time
};

class World {
  public:
    // `seed` seeds the air's generator (link draws, crystal errors not given).
    World(std::uint64_t seed, const std::vector<PeerConfig>& peers);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    Scheduler& scheduler();
    Air& air();

    // Adds a board; its radio's loss to every peer is the peer's own loss when given, else
    // the board's. Boards must all be added before the run.
    Board& add_board(const WorldBoardConfig& config);
    // Adds a board whose code and models run in another process (remote.h): the world
    // keeps only its seat on the air. The returned seat is its runner too.
    RemoteBoard& add_remote_board(const WorldBoardConfig& config);
    std::size_t board_count() const;
    // Null for a board in another process.
    Board* board(std::size_t index);
    const std::string& board_name(std::size_t index) const;
    // The air port of a board's radio or a peer by name; nullopt if none is called so (or
    // the board has no radio).
    std::optional<int> port_of(const std::string& name) const;

    // Runs until `until`: `runners[i]` runs board i (null: the board's models run alone;
    // a board in another process is run by its seat, whatever is given). `stop`, asked
    // between steps and while boards in other processes run theirs, ends the run early when
    // it returns true (those boards' steps are then abandoned: RemoteBoard::abandoned).
    // Returns the time reached.
    Nanos run(Nanos until, const std::vector<BoardRunner*>& runners,
              const std::function<bool()>& stop = {});

    // A board's result so far: its own console, traces and warnings, the whole air log and
    // what every peer heard. For a board in another process, `own` is what it reported.
    RunResult snapshot(std::size_t index) const;
    // Steps taken so far (what a run costs: each is a round trip to every board's runner).
    std::uint64_t steps() const;
    RunResult complete(RunResult own) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
