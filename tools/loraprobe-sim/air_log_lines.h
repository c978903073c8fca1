// The lines of the --air-log file in the order the program writes them, one board or a
// world: in time order and, among the lines of one instant, in an order that does not
// follow the order the peers and boards are listed in (several peers hearing one packet
// end at the same nanosecond): a transmission that ended otherwise than announced, then
// the receptions by receiver name, then the transmissions that start, by sender name.
//
// To use it: feed the events as they happen (in time order); each instant's lines go out,
// one write each, once a later instant comes or at finish().
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/peer.h"

namespace sim::cli {

class AirLogLines {
  public:
    explicit AirLogLines(std::function<void(std::string_view line)> write);

    // A transmission as it starts (its announced end in "end_ns").
    void started(const Transmission& tx, const std::string& sender);
    // A transmission as it leaves the air: a line only if it ends otherwise than announced.
    void ended(const Transmission& tx);
    void heard(const std::string& receiver, const PeerHeard& heard);
    // Writes what is held back (the last instant's lines).
    void finish();

  private:
    // Sort key within one instant: kind (end, reception, start), then the radio's name.
    using Key = std::tuple<int, std::string>;
    void put(Nanos time, Key key, std::string line);

    std::function<void(std::string_view)> write_;
    std::map<std::uint64_t, Nanos> announced_end_;  // transmissions on the air
    Nanos instant_ = 0;
    std::vector<std::pair<Key, std::string>> held_;
};

}  // namespace sim::cli
