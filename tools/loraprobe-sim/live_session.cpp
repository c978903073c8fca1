/*
 * Hooks a running board to a terminal and to the wall clock. install() replaces the set-up and
 * watch callbacks with ones that also call the earlier ones. Both share one state object: set-up
 * stores the board in it, and each watch point uses it to deliver typed bytes and then to wait.
 */
#include "tools/loraprobe-sim/live_session.h"

#include <algorithm>
#include <array>

#include "sim/serial/pacer.h"

namespace sim::cli {

namespace {

// Lives in the process that runs the board.
struct SessionState {
    LiveSession session;
    const volatile int* interrupt = nullptr;
    std::optional<serial::Pacer> pacer;
    Board* board = nullptr;

    bool stop_requested() const { return interrupt != nullptr && *interrupt != 0; }

    void step(Nanos now) {
        if (session.pty && board != nullptr) {
            std::array<std::uint8_t, 256> typed{};
            std::size_t n = 0;
            while ((n = session.pty->receive(typed)) > 0) {
                for (std::size_t i = 0; i < n; ++i) {
                    board->send_to_usart1(typed[i]);
                }
            }
        }
        if (pacer) {
            constexpr Nanos kSlice =
                std::chrono::duration_cast<std::chrono::nanoseconds>(kPaceSlice).count();
            // A call that returns false has not caught up yet, so it is repeated; the stop flag is
            // read again before each try.
            while (!stop_requested() && !pacer->pace(now, kSlice)) {
            }
        }
    }
};

}  // namespace

void install(const LiveSession& session, BoardConfig& config) {
    if (!session.pty && !session.realtime) {
        return;
    }
    auto state = std::make_shared<SessionState>();
    state->session = session;
    state->interrupt = config.interrupt;
    if (session.realtime) {
        state->pacer.emplace(*session.realtime, *session.clock);
    }
    config.setup = [state, then = std::move(config.setup)](Board& board) {
        state->board = &board;
        if (state->session.pty) {
            board.add_console_observer(
                [pty = state->session.pty](std::uint8_t byte, Nanos) { pty->send(byte); });
        }
        if (then) {
            then(board);
        }
    };
    config.watch = [state, inner = std::move(config.watch)](Nanos now) {
        state->step(now);
        WatchStep step;
        step.next = now + kStep;
        if (inner) {
            step = inner(now);
            // The earlier watch can ask for a sooner point but not a later one: if it wants 5 ms,
            // the next still comes after 1 ms.
            step.next = std::min(step.next, now + kStep);
        }
        return step;
    };
}

}  // namespace sim::cli
