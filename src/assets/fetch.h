// Presence of the native libraries in a directory.
#pragma once

#include <string>

#include "assets/table.h"

namespace assets {

// True when every file of rt.Libs is a regular file in `dir` (following
// symbolic links) with a non-zero size. An empty list is present.
bool LibsPresent(const std::string& dir, const Runtime& rt);

}  // namespace assets
