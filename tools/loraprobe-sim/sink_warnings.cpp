// --warnings: each datasheet-rule warning of the board's models as one JSON line, as it
// happens: {"t_ns":1234,"text":"..."} (the text the summary on stderr gives it).
#include <nlohmann/json.hpp>

#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

void warnings_on_board(Board& board, const SinkSetup& setup) {
    auto file = std::make_shared<SinkFile>(setup);
    board.add_warning_observer([file](const Warning& warning) {
        nlohmann::ordered_json line;
        line["t_ns"] = warning.time;
        line["text"] = warning.text;
        file->append(line.dump() + "\n");
    });
    board.keep(file);
}

}  // namespace sim::cli
