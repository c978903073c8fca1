// Several boards on one air (--board, or a scenario's "boards"): the world, its boards
// (the ARM image emulated in this process, or the host build in a process each), the
// combined console on stdout and each board's own outputs.
//
// The combined console holds whole lines, each "[name] " after the timestamp (with
// --timestamps). Each board's own files take the names of the options with the board's
// name before the extension (--spi-trace spi.jsonl gives spi.a.jsonl, spi.b.jsonl) and are
// streamed as the run goes, in the process that runs the board: the SPI trace, the VCD,
// the console log, the pcap view (every packet with its level at that board's antenna).
// The air log of the whole air is one file, every board's transmissions under the board's
// name and what each peer heard, written when the world ends.
//
// A world ends like one board: at the time limit, or early at a stop signal, when stdout's
// reader went away, or when an output cannot be written; every board's result then says so.
#pragma once

#include <string>
#include <vector>

#include "runners/emu/emulator.h"
#include "sim/board/board.h"
#include "sim/scenario/scenario.h"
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

// "spi.jsonl", "a" -> "spi.a.jsonl"; "out" -> "out.a".
std::string board_path(const std::string& path, const std::string& board);
// The option a board's own output goes under ("--spi-trace [a]"): the key for
// StagedOutputs and the name in its error lines.
std::string board_option(const std::string& option, const std::string& board);

// The outputs of a world run: the per-board options (--spi-trace, --pcap, --vcd,
// --console-log) once per board under derived names, the air log once. Empty paths stay
// empty (not requested).
std::vector<NamedPath> world_outputs(const scenario::WorldPlan& plan,
                                     const std::vector<NamedPath>& options);

// Runs the plan to its end; the combined console goes to `console_fd` as the boards run,
// each output to outputs.write_path(its option). `interrupt`: the stop-signal number (0:
// none); `pauses`: every emulated core's (Core::pause_every). Throws std::runtime_error
// when an image cannot be read or a process cannot be started.
WorldEnd run_world(const scenario::WorldPlan& plan, const StagedOutputs& outputs, bool timestamps,
                   int console_fd, const volatile int* interrupt,
                   const emu::EmuPauses& pauses = {});

}  // namespace sim::cli
