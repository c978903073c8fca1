// --vcd: the board's pins as a Value Change Dump (sim/trace/vcd_recorder.h), complete at
// the end of the run and ended with its time.
#include "sim/trace/vcd_recorder.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

void vcd_on_board(Board& board, const SinkSetup& setup) {
    setup.guard([&] {
        auto recorder = std::make_shared<VcdRecorder>(
            board, setup.path, [setup](const std::system_error& e) { setup.failed(e); });
        recorder->end_at(setup.until);
        board.keep(recorder);
    });
}

}  // namespace sim::cli
