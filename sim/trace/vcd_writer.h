// Value Change Dump of the board pins, written as the run goes.
//
// To use it: queue edges in any order with change(), then call settle(t) whenever virtual
// time has reached t: every queued edge before t is written, in time order, and later
// calls may no longer add edges before t. Waveforms that overlap in time (a UART byte
// shifting out while an SPI frame runs) are queued whole and come out interleaved.
// Assumptions: timescale 1 ns; the file starts with every pin at its initial level at #0.
// Only level changes are written, so an idle board adds nothing to the file, and each
// settle() leaves a complete, valid VCD behind (VCD has no trailer) even if the process
// dies right after. finish() ends the file with the run's end time as a last timestamp, so
// a viewer shows the whole run, idle tail included. Not done: scopes per chip, vectors,
// real-valued signals.
#pragma once

#include <queue>
#include <span>
#include <string>
#include <vector>

#include "sim/trace/output_file.h"
#include "sim/trace/pins.h"

namespace sim::trace {

class VcdWriter {
  public:
    // Creates `path` and writes the header and the initial levels; throws
    // std::system_error if the file cannot be written.
    explicit VcdWriter(const std::string& path, const PinLevels& initial = idle_levels());
    // Writes what is still queued; errors are swallowed here (call finish() to see them).
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Queues level changes. Throws std::invalid_argument for an edge before the settled
    // time: it would have to be written into the part of the file already out.
    void change(const Edge& edge);
    void change(std::span<const Edge> edges);

    // Writes every queued edge before `until` and makes that part of the file final.
    void settle(Nanos until);
    // Writes everything queued, then `end` (the end of the run) as the file's last timestamp
    // when it lies after every change written.
    void finish(Nanos end = 0);

    Nanos settled() const { return settled_; }
    std::size_t queued() const { return queue_.size(); }

  private:
    struct Queued {
        Edge edge;
        std::uint64_t order;  // keeps edges of equal time in the order they were queued
        bool operator>(const Queued& other) const {
            return edge.at != other.edge.at ? edge.at > other.edge.at : order > other.order;
        }
    };
    void write_through(Nanos until, bool everything);

    OutputFile file_;
    PinLevels written_;
    std::priority_queue<Queued, std::vector<Queued>, std::greater<>> queue_;
    std::uint64_t next_order_ = 0;
    Nanos settled_ = 0;
    Nanos last_stamp_ = 0;
};

}  // namespace sim::trace
