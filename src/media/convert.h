// Converting a recording of any accepted format to the samples the engine
// takes: 32-bit float, one channel, 16000 per second.
//
// ConvertRecording decodes a whole recording held in memory with FFmpeg's
// libraries (opened on first use, see syslib/ffmpeg.h), mixes its channels
// to mono (their mean), resamples to 16 kHz and clamps each sample to
// [-1, 1). A RIFF/WAVE file the WAV reader accepts (16-bit PCM, mono,
// 16 kHz) is read by the WAV reader itself, so it gives exactly the samples
// it gives without conversion; so does the same audio in any lossless
// container, since 16-bit mono 16 kHz samples go through no resampler.
//
// Outside input meets a large decoder here, so the decoding is fenced in:
//   - the bytes are read from memory through an I/O context of our own; the
//     demuxer may open nothing else (no file, network, playlist entry or
//     concat member), whatever the recording names;
//   - the container must be one of kContainers and the codec one of
//     kCodecs; both are recognised from the content, from a bounded window
//     at the start (the first MiB, plus any ID3 tag in front of it);
//   - the decoded length is bounded (ConvertOptions::max_seconds), checked
//     against what the container declares before decoding and against the
//     samples made while decoding; the samples are counted through
//     ConvertOptions::take as they are made;
//   - decoders run on the calling thread, without threads of their own.
//
// Thread safety: ConvertRecording may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace media {

// What the errors below look like, for documentation and tests.
inline constexpr const char* kContainers = "WAV, FLAC, MP3, Ogg, WebM/Matroska, MP4/M4A, AIFF or CAF";
inline constexpr const char* kCodecs = "PCM, mu-law, A-law, FLAC, MP3, Vorbis, Opus, AAC or ALAC";

// The longest recording converted by default: four hours.
inline constexpr int64_t kDefaultMaxSeconds = 4 * 3600;

// The sentinel of a recording longer than ConvertOptions::max_seconds:
// text "recording too long".
const base::Error& ErrTooLong();

// The sentinel of a conversion stopped because ConvertOptions::take found
// no room: text "no room for the decoded samples".
const base::Error& ErrNoRoom();

// The sentinel of FFmpeg's libraries missing or unusable: text "audio
// conversion unavailable".
const base::Error& ErrUnavailable();

struct ConvertOptions {
  // The longest recording decoded, in seconds of audio.
  int64_t max_seconds = kDefaultMaxSeconds;
  // Called with the bytes the conversion is about to hold on top of what
  // it has counted so far (the decoder's working memory, then the samples
  // as they are made); returning false stops it with ErrNoRoom(). Unset:
  // always room.
  std::function<bool(int64_t bytes)> take;
  // When set and cancelled (from any thread), the conversion stops at its
  // next packet with an error wrapping base::ErrCanceled(). Null: never.
  const base::Context* cancel = nullptr;
};

// The maximum length in force: SPEAKER_CONVERT_MAX_SECONDS (a whole number
// of seconds, at least 1) when set, else kDefaultMaxSeconds. Errors:
// `SPEAKER_CONVERT_MAX_SECONDS: not a whole number of seconds: "x"`.
base::Result<int64_t> MaxSecondsFromEnv();

// What a recording's first bytes look like, to the same probe
// ConvertRecording uses: the container's name as FFmpeg gives it ("mp3",
// "matroska,webm", "hls"; empty when nothing matched), the probe's
// confidence (0 to 100) and whether ConvertRecording would accept that
// container. Errors: those of loading the libraries (wrapping
// ErrUnavailable()).
struct Probe {
  std::string container;
  int score = 0;
  bool accepted = false;
};
base::Result<Probe> ProbeRecording(std::span<const uint8_t> bytes);

// Converts a complete recording. On success returns its samples (possibly
// none: the engine judges the length). Failures:
//   - the format: errors wrapping speaker::ErrUnsupportedAudio(), whose text
//     is "unsupported audio format: <detail>", the detail one of
//       "not a recording in a known format"
//       "container \"hls\" is not accepted (want <kContainers>)"
//       "codec \"h264\" is not accepted (want <kCodecs>)"
//       "no audio stream"
//       "<n> channels; at most 64"
//       "corrupt mp3 stream: <FFmpeg's text>" (the demuxer or decoder
//        reported damage, or the container could not be opened)
//       "truncated flac stream: holds 2.50 s of the 6.00 s it declares"
//   - "recording too long: over <max_seconds> s" wrapping ErrTooLong();
//   - "no room for the decoded samples" (ErrNoRoom() itself);
//   - "audio conversion unavailable: <loader's error>" wrapping
//     ErrUnavailable();
//   - "out of memory for <n> samples".
// A stream that ends early without the container declaring its length (an
// MP3 without a frame count, an Ogg stream) gives the samples it holds.
base::Result<std::vector<float>> ConvertRecording(std::span<const uint8_t> bytes, const ConvertOptions& options);

}  // namespace media
