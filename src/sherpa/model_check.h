// A check of a speaker-embedding model file, made before the native library
// is allowed to see it.
//
// The sherpa-onnx library does not fail cleanly on a model it cannot use: a
// file that is not ONNX throws through its C API, metadata without a known
// "framework" leaves a half-built extractor that crashes on first use, a
// missing required key ends the process with exit(255) during creation, and
// an unknown "feature_normalize_type" does so later, on the first
// embedding. A user's wrong or damaged file must give an error instead, so
// the file is checked here first:
//
//   - it parses as an ONNX ModelProto as far as it is read (every
//     top-level field well formed and inside the file, each metadata entry
//     too, every field of the graph and the first graph output's type),
//     and it has a graph. The rest of the graph (nodes, weights) is skipped
//     by length, unread: the runtime reports damage there as an ordinary,
//     catchable error.
//   - its metadata names a framework the library handles ("wespeaker" or
//     "3d-speaker"), holds "output_dim" as a positive integer,
//     "sample_rate" as exactly 16000 (the program only ever gives the
//     model 16 kHz audio; at another rate the library would resample every
//     clip and print lines of its own on standard error),
//     "normalize_samples" as a non-negative integer and a non-empty
//     "language", and has "feature_normalize_type" absent, empty or
//     "global-mean". Integers are plain decimal digits.
//   - the graph has an output (without one the library fails only when
//     asked for an embedding), and its first output, whose second dimension
//     the library takes for the embedding's length, declares itself a
//     tensor of floats (the library reads it as floats without asking, so
//     an undeclared one could hand back bools, doubles or strings read as
//     garbage) and can be [N, "output_dim"] as far as its declared shape
//     tells: if a shape is given it has rank 2, a fixed first dimension is
//     at least 1 and a fixed last dimension is "output_dim". A symbolic or
//     missing dimension, or a missing shape, cannot be checked before
//     running the model and passes (the extractor bounds what the library
//     hands back instead).
//   - the graph has an input (the runtime aborts on a graph without one).
//   - no model-local function calls itself, directly or through others,
//     also from inside the subgraphs of its nodes (the runtime expands such
//     calls without end while it creates the session, until the stack
//     overflows).
//
// What is read stays small whatever the file holds: metadata keys and
// values are read up to 256 bytes (longer ones compare unequal to every
// accepted value and show cut in messages), function and op names up to
// 1 KiB (longer ones are compared by length and hash beyond that).
//
// As in the library, a key given an empty value counts as missing, and of
// repeated keys the last one counts.
//
// Both functions are pure apart from reading the file; they may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace sherpa {

// Checks the model file at `path`. Only the small fields are read: the
// graph's nodes and weights, nearly all of the file, are skipped, so a
// large model costs little more than reading its list of nodes.
//
// Returns ok when the library can be given the file. Otherwise returns an
// error with the text "sherpa: could not load model <path>: <reason>", the
// reason being, for example, "cannot read file: no such file or directory",
// "empty file", "not an ONNX model (bad protobuf at byte 17)",
// "not an ONNX model (no graph)", "model metadata lacks \"framework\"",
// "unsupported framework \"nemo\" (want wespeaker or 3d-speaker)",
// "bad output_dim \"x\" (want a positive integer)",
// "unsupported feature_normalize_type \"cmn\" (want global-mean)",
// "graph has no outputs", "graph has no inputs",
// "graph output has element type 8 (want 1, float)",
// "graph output has no element type (want 1, float)",
// "graph output has rank 1 (want [N, 192])",
// "graph output has batch dimension 0 (want [N, 192])",
// "graph output has dimension 256, metadata output_dim 192" or
// "model function \"f\" calls itself".
// Values are shown quoted as by base::Quote and cut after 64 bytes. When
// the file cannot be opened or read, the error's code() is the errno.
base::Error CheckModelFile(const std::string& path);

// The same check on a model already in memory. `path_for_messages` only
// fills the "<path>" of the error text; nothing is read from it.
base::Error CheckModelBytes(std::span<const uint8_t> bytes,
                            const std::string& path_for_messages);

// Checks a Silero voice-activity model file the same way before the
// library's detector sees it: the library ends the process (exit) on a
// graph whose inputs and outputs are not those of a Silero model, by name
// and count, and crashes on recursive functions as above.
//
// Returns ok, or "sherpa: could not load VAD model <path>: <reason>", the
// reason being one of those of CheckModelFile for an unreadable, empty,
// non-ONNX or recursive file, or
// "not a Silero VAD model (want inputs input, sr, h, c and outputs output,
// hn, cn; or inputs input, state, sr and outputs output, stateN)",
// "graph output is not declared a float tensor",
// "graph output has an empty dimension" or
// "weights are not finite numbers (tensor \"name\")" (a NaN or an
// infinity in any tensor the graph holds, its subgraphs' included).
// Both checks open the file without blocking and refuse anything but a
// regular file ("not a regular file": a FIFO, a device), so that a FIFO in
// the model's place cannot stall the caller.
base::Error CheckVadModelFile(const std::string& path);

// The same on a model already in memory.
base::Error CheckVadModelBytes(std::span<const uint8_t> bytes, const std::string& path_for_messages);

namespace detail {

// CheckModelFile with a read window of `window` bytes (at least 1) instead
// of 64 KiB, so tests and the fuzzer can make every field straddle a
// window's edge.
base::Error CheckModelFileWithWindow(const std::string& path, size_t window);

}  // namespace detail

}  // namespace sherpa
