// How many model lanes the service runs (speaker/model_lanes.h), and how
// the --threads flag is split between their model instances.
//
// A lane is a model instance and a core to run it on: as many runs go at
// once as there are lanes. The count is SPEAKER_MODEL_LANES when set (a
// whole number from 1 to kMaxLanes), else --threads, the cores the server
// is given (not the machine's: in a container those are the node's), at
// least 2 (so that a long run, which never takes the last lane, leaves one
// to the short ones even on one core) and at most kDefaultMaxLanes (each
// lane holds a model instance in memory).
#pragma once

#include <cstdint>

#include "base/error.h"

namespace cli {

inline constexpr int kMaxLanes = 64;
inline constexpr int kDefaultMaxLanes = 8;

// The lane count (see above). Errors: `SPEAKER_MODEL_LANES: not a whole
// number from 1 to 64: "x"`.
base::Result<int> ModelLaneCount(int64_t threads);

// The intra-op threads of each lane's instance: `threads` shared out,
// at least 1 each. A count above what an extractor accepts is passed on
// unchanged, so that the extractor refuses it with its own message.
int64_t LaneThreads(int64_t threads, int lanes);

}  // namespace cli
