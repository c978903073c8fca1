// Runs the firmware built for the PC on a fresh virtual board and returns what happened.
//
// Needs: the firmware library (loraprobe_firmware) linked into the program.
// Assumes: POSIX fork; the calling process is single-threaded when it calls the runner.
// Each run happens in a fresh child process, so the firmware's statics start zeroed exactly
// once per run, as after reset. The child streams console bytes to the parent as they
// leave USART1, so a child that crashes still gives the console up to the crash
// (End::Failed, the simulator's failure, with the reason "crashed: signal N (...)";
// End::Crashed is the firmware's own end, a core that cannot go on).
// Does not: limit the wall-clock time of a run (a firmware spinning without touching a
// register or the tick never ends).
#pragma once

#include "sim/board/board.h"

namespace sim {

// One run in a fresh child process. `config.setup` runs in the child, after the board is
// built and before the reset vector is entered.
RunResult run_firmware_on_host(const BoardConfig& config);

// The same run in the calling process (no isolation). Allowed once per process; a second
// call throws std::logic_error.
RunResult run_firmware_in_this_process(const BoardConfig& config);

}  // namespace sim
