// The slice of the sherpa-onnx C API that tindrel calls: ten plain C
// functions of its speaker-embedding extractor, held as function pointers.
//
// The library is never linked; the loader (loader.h) opens it at run time
// and binds each slot by symbol name, in the order of kBindingTable. The
// extractor (extractor.h) calls only through an Api, so tests can hand it an
// Api of their own whose slots point at fake functions.
//
// Handles are opaque pointers owned by the library; nullptr is the null
// handle. The process-wide Api is written once, by the first Load, and only
// read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "base/dynlib.h"

namespace sherpa {

// The library's SherpaOnnxSpeakerEmbeddingExtractorConfig. Its address is
// passed to the create call, which reads the fields at these exact offsets;
// the library gives no way to check them at run time, so they are pinned
// here at compile time instead.
struct ExtractorConfig {
  const char* model = nullptr;     // NUL-terminated model file path
  int32_t num_threads = 1;         // at least 1
  int32_t debug = 0;               // 0: no model information on stderr
  const char* provider = nullptr;  // NUL-terminated, "cpu"
};
static_assert(sizeof(void*) == 8, "the config record layout is that of 64-bit platforms");
static_assert(offsetof(ExtractorConfig, model) == 0);
static_assert(offsetof(ExtractorConfig, num_threads) == 8);
static_assert(offsetof(ExtractorConfig, debug) == 12);
static_assert(offsetof(ExtractorConfig, provider) == 16);
static_assert(sizeof(ExtractorConfig) == 24);

using ExtractorHandle = const void*;  // SherpaOnnxSpeakerEmbeddingExtractor*
using StreamHandle = const void*;     // SherpaOnnxOnlineStream*

// The ten entry points, in binding order. A null slot is unbound.
struct Api {
  // 1. A new extractor for the config, or nullptr.
  ExtractorHandle (*create_extractor)(const ExtractorConfig* config) = nullptr;
  // 2.
  void (*destroy_extractor)(ExtractorHandle extractor) = nullptr;
  // 3. Length of the embeddings the model produces.
  int32_t (*dim)(ExtractorHandle extractor) = nullptr;
  // 4. A new stream, or nullptr.
  StreamHandle (*create_stream)(ExtractorHandle extractor) = nullptr;
  // 5.
  void (*destroy_stream)(StreamHandle stream) = nullptr;
  // 6. Reads n samples in place during the call.
  void (*accept_waveform)(StreamHandle stream, int32_t sample_rate, const float* samples,
                          int32_t n) = nullptr;
  // 7.
  void (*input_finished)(StreamHandle stream) = nullptr;
  // 8. Non-zero when the stream holds enough audio for an embedding.
  int32_t (*is_ready)(ExtractorHandle extractor, StreamHandle stream) = nullptr;
  // 9. A library-owned array of dim() floats, or nullptr.
  const float* (*compute_embedding)(ExtractorHandle extractor, StreamHandle stream) = nullptr;
  // 10. Frees an array returned by compute_embedding.
  void (*destroy_embedding)(const float* embedding) = nullptr;
};

// The C symbol names, used for binding and in error messages.
inline constexpr const char* kSymCreateExtractor = "SherpaOnnxCreateSpeakerEmbeddingExtractor";
inline constexpr const char* kSymDestroyExtractor = "SherpaOnnxDestroySpeakerEmbeddingExtractor";
inline constexpr const char* kSymDim = "SherpaOnnxSpeakerEmbeddingExtractorDim";
inline constexpr const char* kSymCreateStream = "SherpaOnnxSpeakerEmbeddingExtractorCreateStream";
inline constexpr const char* kSymDestroyStream = "SherpaOnnxDestroyOnlineStream";
inline constexpr const char* kSymAcceptWaveform = "SherpaOnnxOnlineStreamAcceptWaveform";
inline constexpr const char* kSymInputFinished = "SherpaOnnxOnlineStreamInputFinished";
inline constexpr const char* kSymIsReady = "SherpaOnnxSpeakerEmbeddingExtractorIsReady";
inline constexpr const char* kSymComputeEmbedding =
    "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding";
inline constexpr const char* kSymDestroyEmbedding =
    "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding";

// One row of the binding table: a symbol and how to store its address in
// the matching slot with the slot's signature.
using Binding = base::SymbolBinding<Api>;

// The binding order. The first entry's slot doubles as the loaded marker.
inline constexpr Binding kBindingTable[] = {
    {kSymCreateExtractor, &base::BindSlot<&Api::create_extractor>},
    {kSymDestroyExtractor, &base::BindSlot<&Api::destroy_extractor>},
    {kSymDim, &base::BindSlot<&Api::dim>},
    {kSymCreateStream, &base::BindSlot<&Api::create_stream>},
    {kSymDestroyStream, &base::BindSlot<&Api::destroy_stream>},
    {kSymAcceptWaveform, &base::BindSlot<&Api::accept_waveform>},
    {kSymInputFinished, &base::BindSlot<&Api::input_finished>},
    {kSymIsReady, &base::BindSlot<&Api::is_ready>},
    {kSymComputeEmbedding, &base::BindSlot<&Api::compute_embedding>},
    {kSymDestroyEmbedding, &base::BindSlot<&Api::destroy_embedding>},
};
static_assert(std::size(kBindingTable) == 10);

// The process-wide Api that Load fills. Read it only after Load has
// returned (or through Loaded(), which is safe at any time).
const Api& ProcessApi();

}  // namespace sherpa
