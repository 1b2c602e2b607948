// The port file of the local service: where it lives, and writing it.
//
// Clients on the same machine find a `tindrel serve --local` by reading
// this file: the port number in decimal digits, nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace cli {

// The port file path: `flag` when not empty; else $SPEAKER_PORT_FILE when
// not empty; else the per-user location, $XDG_RUNTIME_DIR/qor-speaker/port
// or, without XDG_RUNTIME_DIR, $HOME/.qor-speaker/port. Fails with
// "XDG_RUNTIME_DIR and HOME not set" when neither variable has a value.
base::Result<std::string> portFilePath(const std::string& flag);

// Creates the missing directories of path's parent (mode 0700), then
// writes `port` in decimal as the whole file, mode 0600. The file appears
// whole: it is written under a temporary name beside it and renamed over
// `path`. Errors are the file system's ("mkdir <dir>: <reason>",
// "open <file>: <reason>", ...).
base::Error WritePortFile(const std::string& path, uint16_t port);

}  // namespace cli
