#include "sim/world/world.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "sim/sx1276/sx1276.h"

namespace sim {

struct World::Impl {
    struct Member {
        std::string name;
        std::unique_ptr<AirLink> link;
        std::unique_ptr<Board> board;
    };

    Impl(std::uint64_t seed) : air(scheduler, seed) {}

    Scheduler scheduler;
    Air air;
    std::vector<PeerConfig> peer_configs;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<Member> boards;  // boards before links in destruction: see ~World

    // The earliest time any board's radio could change the air.
    Nanos quiet_until() const {
        Nanos t = std::numeric_limits<Nanos>::max();
        for (const Member& m : boards) {
            if (Sx1276* chip = m.board->chip()) {
                t = std::min(t, chip->earliest_air_change());
            }
        }
        return t;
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
    }
}

Scheduler& World::scheduler() {
    return impl_->scheduler;
}

Air& World::air() {
    return impl_->air;
}

Board& World::add_board(const WorldBoardConfig& config) {
    Impl& w = *impl_;
    if (port_of(config.name)) {
        throw std::invalid_argument("world: two radios are called '" + config.name + "'");
    }
    Impl::Member m;
    m.name = config.name;
    m.link = std::make_unique<AirLink>(w.air, config.config.seed);
    m.board = std::make_unique<Board>(config.config, w.air, *m.link, config.power_on);
    m.link->bind_clock(m.board->scheduler());
    if (Sx1276* chip = m.board->chip()) {
        const int port = chip->air_port();
        w.air.set_crystal_ppm(port, config.config.chip_crystal_ppm
                                        ? *config.config.chip_crystal_ppm
                                        : w.air.random_crystal_ppm());
        for (std::size_t i = 0; i < w.peers.size(); ++i) {
            w.air.set_link_loss(
                w.peers[i]->port(), port,
                w.peer_configs[i].path_loss_db.value_or(config.config.board_path_loss_db));
        }
    }
    w.boards.push_back(std::move(m));
    return *w.boards.back().board;
}

std::size_t World::board_count() const {
    return impl_->boards.size();
}

Board& World::board(std::size_t index) {
    return *impl_->boards.at(index).board;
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

void World::run(Nanos until, const std::vector<BoardRunner*>& runners) {
    Impl& w = *impl_;
    if (runners.size() != w.boards.size()) {
        throw std::invalid_argument("world: one runner (or null) per board");
    }
    w.scheduler.advance_to(w.scheduler.now());
    while (w.scheduler.now() < until) {
        const Nanos now = w.scheduler.now();
        Nanos horizon = std::max(now + kShortestStep, w.quiet_until());
        if (const auto next = w.scheduler.next_event_time()) {
            horizon = std::min(horizon, *next);
        }
        horizon = std::min(horizon, until);
        for (std::size_t i = 0; i < w.boards.size(); ++i) {
            Board& board = *w.boards[i].board;
            if (board.scheduler().now() >= horizon) {
                continue;
            }
            if (runners[i] != nullptr) {
                runners[i]->run_until(horizon);
            } else {
                board.scheduler().advance_to(horizon);
            }
        }
        w.apply_until(horizon);
    }
}

RunResult World::snapshot(std::size_t index) const {
    const Impl& w = *impl_;
    RunResult r = w.boards.at(index).board->snapshot();
    r.peer_logs.clear();
    for (const auto& peer : w.peers) {
        r.peer_logs.push_back(peer->log());
    }
    return r;
}

}  // namespace sim
