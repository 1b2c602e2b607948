// The program's fixed texts: version and usage.
#pragma once

#include <string_view>

namespace cli {

// The version text; inline constexpr lets every file that includes this header share one
// definition with no source file behind it, and as a string_view its length of five characters
// travels with it.
inline constexpr std::string_view kVersion = "0.1.0";

// Sixteen lines, each ending in a line feed; the runs of spaces align the
// second column.
inline constexpr std::string_view kUsage =
    "tindrel \u2014 who is speaking? Speaker embeddings (ERes2Net, 192-d) and cosine scores.\n"
    "\n"
    "Usage:\n"
    "  tindrel embed <clip.wav> [--window S [--hop S] [--min-len S] [--min-rms F]] [--threads N]\n"
    "  tindrel score <a> <b> [--mean mean.json]            a, b: .wav or .json ({\"embedding\":[\u2026]} or [...])\n"
    "  tindrel serve --local                                loopback, port in the port file, no auth\n"
    "  tindrel serve --listen :8080                         hosted; SPEAKER_API_KEYS=k1,k2 required\n"
    "  tindrel runtime [--check] [--with-model]             fetch the sherpa-onnx libraries (and the model)\n"
    "  tindrel health [--url http://127.0.0.1:8080]         exit 0 when a server answers\n"
    "  tindrel version\n"
    "\n"
    "Where things are (every command):\n"
    "  --model-dir DIR    or SPEAKER_MODEL_DIR    default ~/.qor-cli/models/speaker-eres2net  (qor model speaker-eres2net init)\n"
    "  --runtime-dir DIR  or SPEAKER_RUNTIME_DIR  default <model dir>/runtime/<os>-<arch>, else beside the executable\n"
    "\n"
    "Audio in v0.1 is 16-bit PCM, mono, 16 kHz. Vectors are raw L2-normalised model output; see docs/protocol.md.\n";

}  // namespace cli
