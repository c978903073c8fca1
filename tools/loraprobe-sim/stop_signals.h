// The program's process-level set-up for runs that may be ended from outside.
//
// - Standard descriptors 0, 1 and 2 that are closed at start are opened on /dev/null, so
//   no output file can land on them (a closed stdout would otherwise receive console text
//   in the first file opened).
// - SIGPIPE is ignored: a write to a stdout whose reader went away fails with EPIPE, and
//   the run ends quietly at its next watch point.
// - SIGINT, SIGTERM and SIGHUP record their number in stop_signal() (the first one wins)
//   and interrupt blocking calls (no SA_RESTART); the run ends at its next watch point,
//   and the host runner's parent passes the signal on to its child.
#pragma once

namespace sim::cli {

void prepare_process_for_runs();
// The recorded signal number, 0 while none arrived.
const volatile int* stop_signal();

}  // namespace sim::cli
