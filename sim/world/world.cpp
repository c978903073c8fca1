#include "sim/world/world.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "sim/sx1276/sx1276.h"
#include "sim/world/remote.h"

namespace sim {

struct World::Impl {
    struct Member {
        std::string name;
        std::unique_ptr<AirLink> link;
        std::unique_ptr<Board> board;         // in this process
        std::unique_ptr<RemoteBoard> remote;  // or elsewhere
        // The step being run: the earliest air change the world took for the board, and
        // how many changes were queued on its link before it.
        Nanos bound = 0;
        std::size_t queued_before = 0;

        Nanos time() const { return board ? board->scheduler().now() : remote->time(); }
        // `runner` runs the board (null: its models run alone). The code's bound holds only
        // while the air delivered nothing to the board since its last step.
        Nanos earliest_air_change(const BoardRunner* runner) const {
            const bool woken = link->delivered();
            if (remote) {
                const AirChangeBound& reported = remote->earliest_air_change();
                return woken ? reported.radio : reported.board;
            }
            std::optional<Nanos> waits;
            if (runner != nullptr && !woken) {
                waits = runner->code_waits_until();
            }
            return sim::earliest_air_change(*board, waits);
        }
    };

    Impl(std::uint64_t seed) : air(scheduler, seed) {}

    Scheduler scheduler;
    Air air;
    std::vector<PeerConfig> peer_configs;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<Member> boards;  // boards before links in destruction: see ~World
    std::uint64_t steps = 0;

    // A new board's place in the world, with its link to the air.
    Member& seat(const WorldBoardConfig& config) {
        const auto same_name = [&config](const auto& named) { return named.name == config.name; };
        if (std::any_of(boards.begin(), boards.end(), same_name) ||
            std::any_of(peer_configs.begin(), peer_configs.end(), same_name)) {
            throw std::invalid_argument("world: two radios are called '" + config.name + "'");
        }
        Member& m = boards.emplace_back();
        m.name = config.name;
        m.link = std::make_unique<AirLink>(air, config.config.seed);
        return m;
    }

    // A board's radio on the air: its crystal error (drawn unless given) and its loss to
    // every peer (the peer's own when given, else the board's).
    void place(int port, const BoardConfig& config) {
        air.set_crystal_ppm(
            port, config.chip_crystal_ppm ? *config.chip_crystal_ppm : air.random_crystal_ppm());
        for (std::size_t i = 0; i < peers.size(); ++i) {
            air.set_link_loss(peers[i]->port(), port,
                              peer_configs[i].path_loss_db.value_or(config.board_path_loss_db));
        }
    }

    // The earliest time any board's radio could change the air (each board's in its bound).
    Nanos quiet_until(const std::vector<BoardRunner*>& runners) {
        Nanos t = std::numeric_limits<Nanos>::max();
        for (std::size_t i = 0; i < boards.size(); ++i) {
            boards[i].bound = boards[i].earliest_air_change(runners[i]);
            t = std::min(t, boards[i].bound);
        }
        return t;
    }

    // A transmission a board started or stopped before the bound the step was cut by would
    // have reached the others later than the air says; the steps would no longer be
    // conservative. Never expected: a fault of a bound, reported rather than hidden.
    void check_bound(const Member& m) const {
        for (std::size_t k = m.queued_before; k < m.link->queued(); ++k) {
            const AirChange& c = m.link->queued_change(k);
            if (c.kind != AirChange::Kind::Listen && c.at < m.bound) {
                throw std::logic_error("world: board '" + m.name + "' changed the air at " +
                                       std::to_string(c.at) + " ns, before its bound of " +
                                       std::to_string(m.bound) + " ns");
            }
        }
    }

    // Applies the boards' queued changes up to `horizon` in time order, the air's own
    // events at each change's time first.
    void apply_until(Nanos horizon) {
        for (;;) {
            Member* first = nullptr;
            Nanos at = 0;
            for (Member& m : boards) {
                const auto due = m.link->next_due();
                if (due && *due <= horizon && (first == nullptr || *due < at)) {
                    first = &m;
                    at = *due;
                }
            }
            if (first == nullptr) {
                break;
            }
            scheduler.advance_to(at);
            first->link->apply_next();
        }
        scheduler.advance_to(horizon);
    }
};

Nanos earliest_air_change(Board& board, std::optional<Nanos> code_waits_until) {
    Sx1276* chip = board.chip();
    const Nanos radio = chip ? chip->earliest_air_change() : std::numeric_limits<Nanos>::max();
    // An interrupt already pending (an event at this very time pended it) runs before the
    // wait goes on, and its handler may command the radio.
    if (!code_waits_until || board.mcu().pending_besides_systick()) {
        return radio;
    }
    Nanos code = *code_waits_until;
    if (const auto event = board.mcu().next_event_but_systick()) {
        code = std::min(code, *event);
    }
    return std::max(radio, code);
}

World::World(std::uint64_t seed, const std::vector<PeerConfig>& peers)
    : impl_(std::make_unique<Impl>(seed)) {
    impl_->peer_configs = peers;
    for (const PeerConfig& peer : peers) {
        impl_->peers.push_back(std::make_unique<Peer>(impl_->scheduler, impl_->air, peer));
    }
}

World::~World() {
    // A board's radio detaches through its link: boards go first.
    for (auto& m : impl_->boards) {
        m.board.reset();
        m.remote.reset();
    }
}

Scheduler& World::scheduler() {
    return impl_->scheduler;
}

Air& World::air() {
    return impl_->air;
}

Board& World::add_board(const WorldBoardConfig& config) {
    Impl::Member& m = impl_->seat(config);
    try {
        m.board = std::make_unique<Board>(config.config, &impl_->air, *m.link, config.power_on);
    } catch (...) {
        impl_->boards.pop_back();
        throw;
    }
    m.link->bind_clock(m.board->scheduler());
    if (Sx1276* chip = m.board->chip()) {
        impl_->place(chip->air_port(), config.config);
    }
    return *m.board;
}

RemoteBoard& World::add_remote_board(const WorldBoardConfig& config) {
    Impl::Member& m = impl_->seat(config);
    m.remote = std::make_unique<RemoteBoard>(impl_->air, *m.link, config.config.board_path_loss_db,
                                             config.power_on);
    impl_->place(m.remote->port(), config.config);
    return *m.remote;
}

std::size_t World::board_count() const {
    return impl_->boards.size();
}

Board* World::board(std::size_t index) {
    return impl_->boards.at(index).board.get();
}

const std::string& World::board_name(std::size_t index) const {
    return impl_->boards.at(index).name;
}

std::optional<int> World::port_of(const std::string& name) const {
    for (const auto& m : impl_->boards) {
        if (m.name == name) {
            if (m.link->port() < 0) {
                return std::nullopt;
            }
            return m.link->port();
        }
    }
    for (std::size_t i = 0; i < impl_->peers.size(); ++i) {
        if (impl_->peer_configs[i].name == name) {
            return impl_->peers[i]->port();
        }
    }
    return std::nullopt;
}

Nanos World::run(Nanos until, const std::vector<BoardRunner*>& runners,
                 const std::function<bool()>& stop) {
    Impl& w = *impl_;
    if (runners.size() != w.boards.size()) {
        throw std::invalid_argument("world: one runner (or null) per board");
    }
    w.scheduler.advance_to(w.scheduler.now());
    while (w.scheduler.now() < until && !(stop && stop())) {
        const Nanos now = w.scheduler.now();
        Nanos horizon = std::max(now + kShortestStep, w.quiet_until(runners));
        if (const auto next = w.scheduler.next_event_time()) {
            horizon = std::min(horizon, *next);
        }
        horizon = std::min(horizon, until);
        std::vector<BoardRunner*> started;
        std::vector<RemoteBoard*> remote;
        std::vector<const Impl::Member*> stepped;
        for (std::size_t i = 0; i < w.boards.size(); ++i) {
            Impl::Member& m = w.boards[i];
            if (m.time() >= horizon) {
                continue;
            }
            m.link->take_delivered();  // what the air told the radio reaches its code now
            m.queued_before = m.link->queued();
            stepped.push_back(&m);
            if (m.remote) {
                m.remote->start_step(horizon);
                remote.push_back(m.remote.get());
            } else if (runners[i] != nullptr) {
                runners[i]->start_step(horizon);
                started.push_back(runners[i]);
            } else {
                m.board->scheduler().advance_to(horizon);
            }
        }
        for (BoardRunner* runner : started) {
            runner->end_step();
        }
        // Boards in other processes are waited for together, and a stop asked for while
        // they run ends the wait: one step of theirs may last the whole run.
        if (!RemoteBoard::end_steps(remote, stop)) {
            break;
        }
        for (const Impl::Member* m : stepped) {
            w.check_bound(*m);
        }
        w.apply_until(horizon);
        ++w.steps;
    }
    return w.scheduler.now();
}

std::uint64_t World::steps() const {
    return impl_->steps;
}

RunResult World::snapshot(std::size_t index) const {
    const Impl::Member& m = impl_->boards.at(index);
    if (!m.board) {
        throw std::logic_error("world: board '" + m.name + "' runs in another process");
    }
    return complete(m.board->snapshot());
}

RunResult World::complete(RunResult own) const {
    own.air_log = impl_->air.log();
    own.peer_logs.clear();
    for (const auto& peer : impl_->peers) {
        own.peer_logs.push_back(peer->log());
    }
    return own;
}

}  // namespace sim
