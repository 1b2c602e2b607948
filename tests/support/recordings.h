// Recordings in the formats the conversion accepts, made at test time from
// a 16 kHz mono WAV clip with the FFmpeg command-line tool (kept out of the
// repository: a few encodes of a short clip take a second or two).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct RecordingFormat {
  const char* name;       // also the file's stem
  const char* extension;  // with the dot
  const char* args;       // ffmpeg output options
  const char* media_type; // what a client would send it as
  bool lossless;          // the samples survive (up to resampling)
};

// One recording of every accepted container and codec: MP3 44.1 kHz stereo,
// Opus in WebM and Ogg at 48 kHz, Vorbis in Ogg, AAC and ALAC in MP4, FLAC
// at 16 kHz and at 48 kHz 24-bit, WAV at 44.1 kHz stereo, 48 kHz float and
// 8 kHz mu-law, AIFF, CAF.
const std::vector<RecordingFormat>& RecordingFormats();

// Encodes `source` as `format` into `dir` and returns the file's path, or ""
// when ffmpeg failed (its output is then on standard error).
std::string MakeRecording(const std::string& source, const RecordingFormat& format, const std::string& dir);

// Runs `ffmpeg -y -v error <args>` and returns its exit status.
int Ffmpeg(const std::string& args);

}  // namespace testing_support
