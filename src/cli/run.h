// The program's entry: discovery probe, command dispatch, usage and version,
// and the mapping from a handler's error to the exit status.
#pragma once

namespace cli {

// Runs tindrel with the process arguments and returns the exit status:
// 0 success, 1 command error, 2 no or unknown command, 3 missing assets.
int Run(int argc, char** argv);

}  // namespace cli
