#include "tools/loraprobe-sim/live_session.h"

#include <array>

#include "sim/serial/pacer.h"

namespace sim::cli {

namespace {

// Lives in the process that runs the board, as long as the board's events refer to it.
struct SessionState {
    LiveSession session;
    Nanos until = 0;
    std::optional<serial::Pacer> pacer;
    Event next;

    void step(Board& board) {
        const Nanos now = board.scheduler().now();
        if (session.pty) {
            std::array<std::uint8_t, 256> typed{};
            std::size_t n = 0;
            while ((n = session.pty->receive(typed)) > 0) {
                for (std::size_t i = 0; i < n; ++i) {
                    board.send_to_usart1(typed[i]);
                }
            }
        }
        if (pacer) {
            pacer->pace(now);
        }
        if (now + kStep < until) {
            next = board.scheduler().at(now + kStep, [this, &board] { step(board); });
        }
    }
};

}  // namespace

std::function<void(Board&)> live_session_setup(const LiveSession& session, Nanos until,
                                               std::function<void(Board&)> then) {
    return [session, until, then = std::move(then)](Board& board) {
        if (session.pty || session.realtime) {
            auto state = std::make_shared<SessionState>();
            state->session = session;
            state->until = until;
            if (session.realtime) {
                state->pacer.emplace(*session.realtime);
            }
            if (session.pty) {
                board.add_console_observer(
                    [pty = session.pty](std::uint8_t byte, Nanos) { pty->send(byte); });
            }
            SessionState* s = state.get();
            s->next =
                board.scheduler().at(board.scheduler().now(), [s, &board] { s->step(board); });
            board.keep(state);  // its pending event goes with the board
        }
        if (then) {
            then(board);
        }
    };
}

}  // namespace sim::cli
