// The slice of the sherpa-onnx C API that finds speech: ten plain C
// functions of its voice-activity detector, held as function pointers.
//
// These are not part of the extractor's binding table (api.h): only
// diarization uses them, and a runtime without them still embeds. They are
// bound from the API library that Load (loader.h) opened, on first use, by
// LoadVoiceActivity; the detector (vad.h) calls only through a VadApi, so
// tests can hand it one of fake functions.
//
// Handles are opaque pointers owned by the library; nullptr is the null
// handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/dynlib.h"

namespace sherpa {

// The library's SherpaOnnxSileroVadModelConfig. Zero in a number field
// makes the library use its own default for it. Offsets read off the
// create call of the 1.13.2 library, which reads every field at these
// places.
struct SileroVadConfig {
  const char* model = nullptr;        // NUL-terminated model file path
  float threshold = 0;                // speech above this probability
  float min_silence_duration = 0;     // seconds of silence that end speech
  float min_speech_duration = 0;      // seconds of speech that start it
  int32_t window_size = 0;            // samples per model run; 512 at 16 kHz
  float max_speech_duration = 0;      // seconds before the library splits speech
};
static_assert(offsetof(SileroVadConfig, model) == 0);
static_assert(offsetof(SileroVadConfig, threshold) == 8);
static_assert(offsetof(SileroVadConfig, min_silence_duration) == 12);
static_assert(offsetof(SileroVadConfig, min_speech_duration) == 16);
static_assert(offsetof(SileroVadConfig, window_size) == 20);
static_assert(offsetof(SileroVadConfig, max_speech_duration) == 24);
static_assert(sizeof(SileroVadConfig) == 32);

// The library's SherpaOnnxVadModelConfig: the Silero part, the common
// fields, then the same record for another detector (ten-vad), which stays
// all zeros here so the library takes the Silero one.
struct VadConfig {
  SileroVadConfig silero;
  int32_t sample_rate = 16000;
  int32_t num_threads = 1;
  const char* provider = nullptr;  // NUL-terminated, "cpu"
  int32_t debug = 0;
  SileroVadConfig ten_vad;
};
static_assert(sizeof(void*) == 8, "the config record layout is that of 64-bit platforms");
static_assert(offsetof(VadConfig, silero) == 0);
static_assert(offsetof(VadConfig, sample_rate) == 32);
static_assert(offsetof(VadConfig, num_threads) == 36);
static_assert(offsetof(VadConfig, provider) == 40);
static_assert(offsetof(VadConfig, debug) == 48);
static_assert(offsetof(VadConfig, ten_vad) == 56);
static_assert(sizeof(VadConfig) == 88);

// The library's SherpaOnnxSpeechSegment: a stretch of speech, with a copy
// of its samples.
struct SpeechSegment {
  int32_t start = 0;         // first sample, counted from the first sample fed
  const float* samples = nullptr;
  int32_t n = 0;             // samples in the stretch
};
static_assert(offsetof(SpeechSegment, start) == 0);
static_assert(offsetof(SpeechSegment, samples) == 8);
static_assert(offsetof(SpeechSegment, n) == 16);

using VadHandle = const void*;  // SherpaOnnxVoiceActivityDetector*

// The ten entry points, in binding order. A null slot is unbound.
struct VadApi {
  // 1. A new detector, or nullptr. The buffer holds that many seconds of
  // audio before the library grows it (and says so on standard error).
  VadHandle (*create)(const VadConfig* config, float buffer_seconds) = nullptr;
  // 2.
  void (*destroy)(VadHandle vad) = nullptr;
  // 3. Runs the model once per window_size samples of the n given.
  void (*accept_waveform)(VadHandle vad, const float* samples, int32_t n) = nullptr;
  // 4. Non-zero when no finished stretch of speech is waiting.
  int32_t (*empty)(VadHandle vad) = nullptr;
  // 5. Non-zero while inside speech.
  int32_t (*detected)(VadHandle vad) = nullptr;
  // 6. Drops the first finished stretch. REQUIRES: not empty.
  void (*pop)(VadHandle vad) = nullptr;
  // 7. A copy of the first finished stretch, freed by 8. REQUIRES: not empty.
  const SpeechSegment* (*front)(VadHandle vad) = nullptr;
  // 8.
  void (*destroy_segment)(const SpeechSegment* segment) = nullptr;
  // 9. Ends the stretch in progress, if any, at the last sample fed.
  void (*flush)(VadHandle vad) = nullptr;
  // 10. Back to the state of a new detector.
  void (*reset)(VadHandle vad) = nullptr;
};

inline constexpr const char* kSymCreateVad = "SherpaOnnxCreateVoiceActivityDetector";
inline constexpr const char* kSymDestroyVad = "SherpaOnnxDestroyVoiceActivityDetector";
inline constexpr const char* kSymVadAccept = "SherpaOnnxVoiceActivityDetectorAcceptWaveform";
inline constexpr const char* kSymVadEmpty = "SherpaOnnxVoiceActivityDetectorEmpty";
inline constexpr const char* kSymVadDetected = "SherpaOnnxVoiceActivityDetectorDetected";
inline constexpr const char* kSymVadPop = "SherpaOnnxVoiceActivityDetectorPop";
inline constexpr const char* kSymVadFront = "SherpaOnnxVoiceActivityDetectorFront";
inline constexpr const char* kSymDestroySegment = "SherpaOnnxDestroySpeechSegment";
inline constexpr const char* kSymVadFlush = "SherpaOnnxVoiceActivityDetectorFlush";
inline constexpr const char* kSymVadReset = "SherpaOnnxVoiceActivityDetectorReset";

inline constexpr base::SymbolBinding<VadApi> kVadBindingTable[] = {
    {kSymCreateVad, &base::BindSlot<&VadApi::create>},
    {kSymDestroyVad, &base::BindSlot<&VadApi::destroy>},
    {kSymVadAccept, &base::BindSlot<&VadApi::accept_waveform>},
    {kSymVadEmpty, &base::BindSlot<&VadApi::empty>},
    {kSymVadDetected, &base::BindSlot<&VadApi::detected>},
    {kSymVadPop, &base::BindSlot<&VadApi::pop>},
    {kSymVadFront, &base::BindSlot<&VadApi::front>},
    {kSymDestroySegment, &base::BindSlot<&VadApi::destroy_segment>},
    {kSymVadFlush, &base::BindSlot<&VadApi::flush>},
    {kSymVadReset, &base::BindSlot<&VadApi::reset>},
};
static_assert(std::size(kVadBindingTable) == 10);

}  // namespace sherpa
