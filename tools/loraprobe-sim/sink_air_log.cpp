// --air-log: the whole air as JSON Lines (sim/air/air_log.h). For one board it is streamed
// as the run goes: a transmission as it starts, its end when it ends otherwise than
// announced, a peer's reception as the peer gets it. For several boards it is written
// when the run ends, from the world's log, in time order, the boards' transmissions under
// their names.
#include <algorithm>
#include <map>

#include "sim/air/air_log.h"
#include "sim/world/world.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

void air_log_on_air(const AirView& view, const SinkSetup& setup) {
    if (view.board == nullptr) {
        return;  // the air of several boards: at_world_end
    }
    auto file = std::make_shared<SinkFile>(setup);
    auto announced_end = std::make_shared<std::map<std::uint64_t, Nanos>>();
    view.air.on_transmission([file, announced_end, name = view.name](const Transmission& tx) {
        (*announced_end)[tx.id] = tx.end;
        file->append(air_tx_line(tx, name(tx.source)));
    });
    view.air.on_transmission_end([file, announced_end](const Transmission& tx) {
        const auto it = announced_end->find(tx.id);
        if (it != announced_end->end() && it->second != tx.end) {
            file->append(air_tx_end_line(tx));
        }
        if (it != announced_end->end()) {
            announced_end->erase(it);
        }
    });
    view.board->on_peer_heard([file](const std::string& peer, const PeerHeard& heard) {
        file->append(air_rx_line(peer, heard));
    });
}

void air_log_at_world_end(World& world, const std::vector<std::string>& boards,
                          const SinkSetup& setup) {
    std::map<int, std::string> sender;
    for (const std::string& name : boards) {
        if (const auto port = world.port_of(name)) {
            sender[*port] = name;
        }
    }
    const RunResult any = world.complete({});
    for (const PeerLog& peer : any.peer_logs) {
        if (const auto port = world.port_of(peer.name)) {
            sender.emplace(*port, peer.name);
        }
    }
    std::vector<std::pair<Nanos, std::string>> lines;
    for (const Transmission& tx : any.air_log) {
        const auto it = sender.find(tx.source);
        lines.emplace_back(tx.start, air_tx_line(tx, it != sender.end() ? it->second : ""));
    }
    for (const PeerLog& peer : any.peer_logs) {
        for (const PeerHeard& heard : peer.heard) {
            lines.emplace_back(heard.time, air_rx_line(peer.name, heard));
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& line : lines) {
        text += line.second;
    }
    SinkFile(setup).append(text);
}

}  // namespace sim::cli
