/*
 * Turns pin edges that arrive in any order into the text of a Value Change Dump. Both change()
 * overloads end in a heap sorted by time and then by arrival; settle() and finish() drain it
 * through write_through(), which reduces each instant to the levels that really changed. Three
 * values tie the calls together: written_ is what the file shows at its end, settled_ is the time
 * before which change() refuses edges, and last_stamp_ is the latest timestamp in the file.
 */
#include "sim/trace/vcd_writer.h"

#include <stdexcept>

namespace sim::trace {

namespace {

// Identifier codes are single printable characters from '!' on, one per pin.
char code(std::size_t pin) {
    // Pin 0 becomes '!', pin 1 '"' and pin 2 '#'; header and value lines both use this mapping, so
    // they agree.
    return static_cast<char>('!' + pin);
}

void append_value(std::string& out, std::size_t pin, bool level) {
    out += level ? '1' : '0';
    out += code(pin);
    out += '\n';
}

}  // namespace

VcdWriter::VcdWriter(const std::string& path, const PinLevels& initial)
    : file_(path), written_(initial) {
    std::string header =
        "$version loraprobe virtual board $end\n"
        "$timescale 1 ns $end\n"
        "$scope module board $end\n";
    for (std::size_t pin = 0; pin < kPinCount; ++pin) {
        header += "$var wire 1 ";
        header += code(pin);
        header += ' ';
        header += pin_name(static_cast<Pin>(pin));
        header += " $end\n";
    }
    // The header already holds the stamp #0, which matches last_stamp_ starting at 0: a change at
    // time 0 is written without a second #0.
    header += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t pin = 0; pin < kPinCount; ++pin) {
        append_value(header, pin, initial[pin]);
    }
    header += "$end\n";
    file_.append(header);
}

VcdWriter::~VcdWriter() {
    try {
        finish();
    } catch (...) {
        // A destructor cannot report; the file stays valid up to the last settle().
    }
}

void VcdWriter::change(const Edge& edge) {
    if (edge.at < settled_) {
        throw std::invalid_argument("VCD edge on " + std::string(pin_name(edge.pin)) + " at " +
                                    std::to_string(edge.at) + " ns is before the settled time " +
                                    std::to_string(settled_) + " ns");
    }
    queue_.push({edge, next_order_++});
}

void VcdWriter::change(std::span<const Edge> edges) {
    for (const Edge& edge : edges) {
        change(edge);
    }
}

void VcdWriter::settle(Nanos until) {
    // A time at or before the settled one does nothing, so settled_ never moves back.
    if (until > settled_) {
        write_through(until, false);
        settled_ = until;
    }
}

void VcdWriter::finish(Nanos end) {
    // With `everything` set the time limit is not looked at, so 0 is only a filler.
    write_through(0, true);
    if (end > last_stamp_) {
        file_.append("#" + std::to_string(end) + "\n");
        last_stamp_ = end;
    }
    // Time already stamped is closed: with a last stamp of 500, a later edge at 500 is refused and
    // one at 501 accepted.
    if (last_stamp_ + 1 > settled_) {
        settled_ = last_stamp_ + 1;
    }
}

void VcdWriter::write_through(Nanos until, bool everything) {
    std::string out;
    while (!queue_.empty() && (everything || queue_.top().edge.at < until)) {
        // All edges of one instant: only the last level of each pin counts, and only if it
        // differs from what the file already shows (a glitch within one nanosecond vanishes).
        const Nanos at = queue_.top().edge.at;
        PinLevels levels = written_;
        while (!queue_.empty() && queue_.top().edge.at == at) {
            const Edge& edge = queue_.top().edge;
            levels[static_cast<std::size_t>(edge.pin)] = edge.level;
            queue_.pop();
        }
        // The stamp waits for the first real change. Two pins changing at 40 give one "#40" and
        // two value lines; a pin that goes high and low again at 40 gives nothing at all.
        bool stamped = false;
        for (std::size_t pin = 0; pin < kPinCount; ++pin) {
            if (levels[pin] == written_[pin]) {
                continue;
            }
            if (!stamped && at != last_stamp_) {
                out += '#';
                out += std::to_string(at);
                out += '\n';
                last_stamp_ = at;
            }
            stamped = true;
            append_value(out, pin, levels[pin]);
        }
        written_ = levels;
    }
    if (!out.empty()) {
        file_.append(out);
    }
}

}  // namespace sim::trace
