// The command handlers. Each takes the arguments after its command word,
// writes its result to standard output, and returns an error instead of
// printing it (the entry point prints it once and picks the exit status).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

using Args = std::vector<std::string>;

// tindrel embed <clip.wav> [--window S [--hop S] [--min-len S] [--min-rms F]]
base::Error cmdEmbed(const Args& args);

// tindrel score <a> <b> [--mean mean.json]
base::Error cmdScore(const Args& args);

// tindrel serve --local | --listen host:port
// Serves the HTTP API until SIGINT or SIGTERM, then shuts down gracefully.
base::Error cmdServe(const Args& args);

// Reads a WAV file whole and decodes it. A file error (naming the path) or
// the WAV reader's error is returned unchanged.
base::Result<std::vector<float>> readClip(const std::string& path);

// Reads a JSON vector file: {"embedding":[...]} or a bare [...]. Errors: the
// file error, or "<path>: not a vector ({\"embedding\":[…]} or [...])".
base::Result<std::vector<float>> readVector(const std::string& path);

}  // namespace cli
