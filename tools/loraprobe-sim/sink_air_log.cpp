// --air-log: the whole air as JSON Lines (sim/air/air_log.h), in the order AirLogLines
// gives them (air_log_lines.h). For one board it is streamed as the run goes: a
// transmission as it starts, its end when it ends otherwise than announced, a peer's
// reception as the peer gets it. For several boards it is written when the run ends, from
// the world's log, line for line as one board's run streams it, the boards' transmissions
// under their names.
#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "sim/world/world.h"
#include "tools/loraprobe-sim/air_log_lines.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

void air_log_on_air(const AirView& view, const SinkSetup& setup) {
    if (view.board == nullptr) {
        return;  // the air of several boards: at_world_end
    }
    auto file = std::make_shared<SinkFile>(setup);
    auto lines =
        std::make_shared<AirLogLines>([file](std::string_view line) { file->append(line); });
    view.air.on_transmission(
        [lines, name = view.name](const Transmission& tx) { lines->started(tx, name(tx.source)); });
    view.air.on_transmission_end([lines](const Transmission& tx) { lines->ended(tx); });
    view.board->on_peer_heard(
        [lines](const std::string& peer, const PeerHeard& heard) { lines->heard(peer, heard); });
    // The last instant's lines go out when the run is over and the board goes.
    struct FinishAtTheEnd {
        std::shared_ptr<AirLogLines> lines;
        ~FinishAtTheEnd() { lines->finish(); }
    };
    view.board->keep(std::make_shared<FinishAtTheEnd>(FinishAtTheEnd{lines}));
}

void air_log_at_world_end(const WorldAir& air, const SinkSetup& setup) {
    std::map<int, std::string> sender;
    for (const std::string& name : air.boards) {
        if (const auto port = air.world.port_of(name)) {
            sender[*port] = name;
        }
    }
    const RunResult any = air.world.complete({});
    for (const PeerLog& peer : any.peer_logs) {
        if (const auto port = air.world.port_of(peer.name)) {
            sender.emplace(*port, peer.name);
        }
    }
    std::string text;
    AirLogLines lines([&text](std::string_view line) { text += line; });
    // Fed in time order, as a run streams them.
    std::vector<std::pair<Nanos, std::function<void()>>> events;
    for (const Transmission& tx : any.air_log) {
        const auto it = sender.find(tx.source);
        const std::string name = it != sender.end() ? it->second : "";
        Transmission as_started = tx;
        if (const auto end = air.announced_end.find(tx.id); end != air.announced_end.end()) {
            as_started.end = end->second;
        }
        events.emplace_back(tx.start,
                            [&lines, as_started, name] { lines.started(as_started, name); });
        if (tx.end != as_started.end) {
            events.emplace_back(tx.end, [&lines, tx] { lines.ended(tx); });
        }
    }
    for (const PeerLog& peer : any.peer_logs) {
        for (const PeerHeard& heard : peer.heard) {
            events.emplace_back(heard.time,
                                [&lines, &peer, &heard] { lines.heard(peer.name, heard); });
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& event : events) {
        event.second();
    }
    lines.finish();
    SinkFile(setup).append(text);
}

}  // namespace sim::cli
