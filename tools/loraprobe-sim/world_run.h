// Several boards on one air (--board, or a scenario's "boards"): the world, its boards
// (the ARM image emulated in this process, or the host build in a process each), the
// combined console on stdout and the outputs of the sink table (sinks.h): each board's own
// ones attached where the board runs (on_board) and to the world's air (on_air), the air's
// one written when the run ends (at_world_end).
//
// The combined console holds whole lines, each "[name] " after the timestamp (with
// --timestamps).
//
// A world ends like one board: at the time limit, or early at a stop signal, when stdout's
// reader went away, or when an output cannot be written; every board's result then says so.
#pragma once

#include <string>
#include <vector>

#include "runners/emu/emulator.h"
#include "sim/board/board.h"
#include "sim/scenario/scenario.h"
#include "tools/loraprobe-sim/sinks.h"
#include "tools/loraprobe-sim/staged_outputs.h"

namespace sim::cli {

struct WorldEnd {
    std::vector<std::string> names;
    std::vector<RunResult> results;
};

// The program's exit status for the whole world: the worst of the boards' (0 only when
// every board reached the time limit).
int world_exit_status(const WorldEnd& end);
// Every board's summary lines, each naming the board ("loraprobe-sim: [b] halted: ...").
std::string world_summary_text(const WorldEnd& end);

// Runs the plan to its end; the combined console goes to `console_fd` as the boards run,
// each output to outputs.write_path(its option), their failures to `health`. `interrupt`:
// the stop-signal number (0: none); `pauses`: every emulated core's (Core::pause_every).
// Throws std::runtime_error when an image cannot be read or a process cannot be started.
WorldEnd run_world(const scenario::WorldPlan& plan, const StagedOutputs& outputs,
                   SinkHealth& health, bool timestamps, int console_fd,
                   const volatile int* interrupt, const emu::EmuPauses& pauses = {});

}  // namespace sim::cli
