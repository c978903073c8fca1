/*
 * Collects formatted log lines that share one virtual time and writes them sorted as soon as a
 * line with another time arrives. The announced end of each started transmission is kept by id, so
 * that its real end can be compared with it.
 */
#include "tools/loraprobe-sim/air_log_lines.h"

#include <algorithm>

#include "sim/air/air_log.h"

namespace sim::cli {

namespace {
// The order of these values is the sort order within one instant.
enum Kind : int { kEnd, kReception, kStart };
}  // namespace

AirLogLines::AirLogLines(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

void AirLogLines::started(const Transmission& tx, const std::string& sender) {
    announced_end_[tx.id] = tx.end;
    put(tx.start, {kStart, sender}, air_tx_line(tx, sender));
}

void AirLogLines::ended(const Transmission& tx) {
    // An id that was not started here, or has already ended, gives no line.
    const auto it = announced_end_.find(tx.id);
    if (it == announced_end_.end()) {
        return;
    }
    if (it->second != tx.end) {
        put(tx.end, {kEnd, ""}, air_tx_end_line(tx));
    }
    announced_end_.erase(it);
}

void AirLogLines::heard(const std::string& receiver, const PeerHeard& heard) {
    put(heard.time, {kReception, receiver}, air_rx_line(receiver, heard));
}

void AirLogLines::put(Nanos time, Key key, std::string line) {
    if (time != instant_) {
        finish();
        instant_ = time;
    }
    held_.emplace_back(std::move(key), std::move(line));
}

void AirLogLines::finish() {
    // Stability keeps lines of equal kind and name in arrival order.
    std::stable_sort(held_.begin(), held_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, line] : held_) {
        write_(line);
    }
    held_.clear();
}

}  // namespace sim::cli
