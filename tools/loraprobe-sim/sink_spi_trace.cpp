// --spi-trace: every chip-select frame as one JSON line, written as NSS rises.
#include "tools/loraprobe-sim/report.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

void spi_trace_on_board(Board& board, const SinkSetup& setup) {
    auto file = std::make_shared<SinkFile>(setup);
    board.on_spi_frame([file](const SpiFrame& frame) { file->append(spi_trace_line(frame)); });
    board.keep(file);
}

}  // namespace sim::cli
