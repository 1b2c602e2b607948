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

// tindrel runtime [--check] [--with-model] [--force]: installs the native
// libraries (and the model) or, with --check, verifies and times them. All
// its output goes to standard error.
base::Error cmdRuntime(const Args& args);

// tindrel health [--url URL]: probes a running server's health route.
base::Error cmdHealth(const Args& args);

// Reads a WAV file whole and decodes it. A file error (naming the path) or
// the WAV reader's error is returned unchanged. A file whose headers
// announce more than speaker::kMaxSamples samples is refused with the WAV
// reader's error before its samples are read.
base::Result<std::vector<float>> readClip(const std::string& path);

// Reads a recording of any accepted format whole and converts it to 16 kHz
// mono (media::ConvertRecording, at most SPEAKER_CONVERT_MAX_SECONDS long):
// the --convert of embed and score. A WAV file readClip takes gives the same
// samples. Errors: the file error (naming the path), that of a malformed
// SPEAKER_CONVERT_MAX_SECONDS, or the conversion's.
base::Result<std::vector<float>> readRecording(const std::string& path);

// Reads a JSON vector file: {"embedding":[...]} or a bare [...]. Errors: the
// file error ("read <path>: file too large (over 67108864 bytes)" past the
// service's body limit), or "<path>: not a vector ({\"embedding\":[…]} or
// [...])".
base::Result<std::vector<float>> readVector(const std::string& path);

}  // namespace cli
