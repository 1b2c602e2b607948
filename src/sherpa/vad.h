// A sherpa-onnx voice-activity detector with a Silero model: finds the
// stretches of speech in a recording.
//
// The VoiceActivityDetector is the speaker::SpeechDetector that diarization
// asks. It calls the C library through a VadApi (vad_api.h): normally the
// process-wide one that LoadVoiceActivity binds, or one handed to New by a
// test. Every call into the library is fenced (guard.h), and the model
// file is checked (CheckVadModelFile) before the library sees it, since
// the library ends the process on files it cannot use.
//
// Ownership: the caller owns the detector and the C detector inside it,
// released by the destructor. The VadApi passed to New must outlive it.
//
// A recording may also go through in pieces (Begin, Feed, Finish), which
// is how the server runs it: a piece at a time, each a turn on the model's
// lanes (vad_pool.h).
//
// Thread safety: the C detector holds the state of one recording. Speech
// may be called from any threads at once: calls hold one lock for their
// whole run and queue. Begin, Feed and Finish belong to one caller at a
// time (the pool hands each detector to one request), and never run
// beside Speech.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sherpa/vad_api.h"
#include "speaker/speech.h"

namespace sherpa {

// The file name the detector's model has in the model directory.
inline constexpr const char* kVadModelFile = "silero_vad.onnx";

class VoiceActivityDetector final : public speaker::SpeechDetector {
 public:
  // A detector for the Silero model at `model_path` on `threads` ONNX
  // Runtime threads (values below 1 mean 1), through the process-wide
  // VadApi. REQUIRES: a successful Load (loader.h).
  //
  // Fails with CheckVadModelFile's errors; LoadVoiceActivity's;
  // "sherpa: could not load VAD model <path>" when the library refuses
  // the model (followed by ": <text>" when it threw).
  static base::Result<std::unique_ptr<VoiceActivityDetector>> New(const std::string& model_path,
                                                                  int64_t threads);

  // The same through `api` (which must outlive the detector), without the
  // file check: tests drive fake libraries with made-up paths. A null slot
  // counts as not loaded.
  static base::Result<std::unique_ptr<VoiceActivityDetector>> New(const VadApi& api,
                                                                  const std::string& model_path,
                                                                  int64_t threads);

  ~VoiceActivityDetector() override;
  VoiceActivityDetector(const VoiceActivityDetector&) = delete;
  VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

  // The stretches of speech in `samples` (16 kHz), in time order; touching
  // stretches are joined. Fails with "sherpa: <C function>: <text>" when the
  // library throws, or "sherpa: VAD segment out of range" when it reports a
  // stretch outside the samples; the detector stays usable either way.
  base::Result<std::vector<speaker::SpeechSpan>> Speech(std::span<const float> samples) override;

  std::string Name() const override { return "silero-vad"; }

  // The samples the model judges at a time.
  static constexpr int64_t kWindowSamples = 512;

  // Starts a pass over a new recording, forgetting any earlier one.
  // Errors: "sherpa: <C function>: <text>".
  base::Error Begin();

  // The next `piece` of the recording. REQUIRES: every piece but the last
  // of a pass holds a whole number of kWindowSamples (a last part window
  // is not judged, as in Speech). Errors as Speech's.
  base::Error Feed(std::span<const float> piece);

  // Ends the pass: the stretches of speech in everything fed since Begin,
  // as Speech gives them. Errors as Speech's.
  base::Result<std::vector<speaker::SpeechSpan>> Finish();

 private:
  VoiceActivityDetector(const VadApi& api, VadHandle h) : api_(&api), h_(h) {}

  const VadApi* api_;
  std::mutex mu_;  // held by Speech
  VadHandle h_;
  // The pass in progress.
  std::vector<speaker::SpeechSpan> found_;
  int64_t fed_ = 0;
  int64_t since_flush_ = 0;
};

}  // namespace sherpa
