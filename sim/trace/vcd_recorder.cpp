#include "sim/trace/vcd_recorder.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "sim/trace/vcd_writer.h"
#include "sim/trace/waveform.h"

namespace sim {

namespace {

std::optional<trace::Pin> traced_pin(Port port, int pin) {
    if (port == wiring::kNss.port && pin == wiring::kNss.pin) {
        return trace::Pin::Nss;
    }
    if (port == wiring::kReset.port && pin == wiring::kReset.pin) {
        return trace::Pin::Nreset;
    }
    if (port == wiring::kDioPort && pin >= 0 && pin < wiring::kDioCount) {
        return static_cast<trace::Pin>(static_cast<int>(trace::Pin::Dio0) + pin);
    }
    return std::nullopt;
}

}  // namespace

struct VcdRecorder::Impl {
    Impl(Board& b, const std::string& path, ErrorHandler handler)
        : board(b), on_error(std::move(handler)), writer(std::in_place, path) {}

    Board& board;
    ErrorHandler on_error;
    std::optional<trace::VcdWriter> writer;  // empty once finished
    std::vector<trace::Edge> edges;          // scratch, reused
    // Twice the longest byte or character seen (at least a character at 115200 bit/s
    // sent before the clock is raised): no edge reported later lies further back.
    Nanos lag = 2 * kNsPerMs;
    Event finish_event;

    // A byte or character of `length` ns was just reported: its bits reach back that far.
    void covers(Nanos length) { lag = std::max(lag, 2 * length); }

    // Runs a write; an error ends the recording and goes to the handler (or up).
    template <typename Write>
    void guarded(Write&& write) {
        try {
            write();
        } catch (const std::system_error& e) {
            writer.reset();
            if (!on_error) {
                throw;
            }
            on_error(e);
        }
    }

    void queue(Nanos now) {
        if (!writer) {
            edges.clear();
            return;
        }
        writer->change(edges);
        edges.clear();
        if (now > lag) {
            guarded([&] { writer->settle(now - lag); });
        }
    }

    void finish(Nanos end) {
        if (writer) {
            guarded([&] { writer->finish(end); });
            writer.reset();
        }
    }
};

VcdRecorder::VcdRecorder(Board& board, const std::string& path, ErrorHandler on_error)
    : impl_(std::make_shared<Impl>(board, path, std::move(on_error))) {
    std::shared_ptr<Impl> self = impl_;
    board.add_pin_observer([self](Port port, int pin, bool level) {
        if (const auto traced = traced_pin(port, pin)) {
            const Nanos now = self->board.scheduler().now();
            self->edges.push_back({now, *traced, level});
            self->queue(now);
        }
    });
    board.add_spi_observer([self](std::uint8_t mosi, std::uint8_t miso, Nanos end) {
        const Nanos frame = self->board.mcu().spi1_frame_time();
        const Nanos start = end > frame ? end - frame : 0;
        self->covers(frame);
        trace::spi_byte(start, frame / 8, mosi, miso, self->edges);
        self->queue(end);
    });
    board.add_console_observer([self](std::uint8_t byte, Nanos end) {
        const Nanos length = self->board.mcu().usart1_char_time();
        const Nanos start = end > length ? end - length : 0;
        self->covers(length);
        trace::uart_byte(trace::Pin::Usart1Tx, start, self->board.mcu().usart1_baud(), byte,
                         self->edges);
        self->queue(end);
    });
    // Announced before it starts: its edges all lie ahead of the settled time.
    board.add_usart1_rx_observer([self](std::uint8_t byte, Nanos start, Nanos) {
        trace::uart_byte(trace::Pin::Usart1Rx, start, self->board.mcu().usart1_baud(), byte,
                         self->edges);
        self->queue(self->board.scheduler().now());
    });
}

VcdRecorder::~VcdRecorder() {
    if (impl_->writer) {
        // Kept by the board, destroyed before its scheduler: the time is the run's end.
        try {
            impl_->writer->finish(impl_->board.scheduler().now());
        } catch (const std::system_error&) {
            // A destructor cannot report; the file stays valid up to the last settle().
        }
        impl_->writer.reset();
    }
}

void VcdRecorder::finish(Nanos end) {
    impl_->finish(end);
}

void VcdRecorder::end_at(Nanos until) {
    std::weak_ptr<Impl> self = impl_;
    impl_->finish_event = impl_->board.scheduler().at(until > 0 ? until - 1 : 0, [self, until] {
        if (const auto impl = self.lock()) {
            impl->finish(until);
        }
    });
}

}  // namespace sim
