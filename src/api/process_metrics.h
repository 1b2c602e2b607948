// The standard process_* metrics of Prometheus client libraries, read from
// /proc for this process: resident and virtual memory, CPU seconds, open
// and maximum file descriptors, start time.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

namespace api {

// Appends the process metrics in the text format. A value /proc cannot
// give (another system) is left out, never guessed.
void WriteProcessMetrics(std::string& out);

}  // namespace api
