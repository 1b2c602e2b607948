/*
 * Builds test recordings with the ffmpeg command-line tool. RecordingFormats supplies a fixed
 * table of output names, extensions, encoder options and media types. MakeRecording turns one
 * entry into a file path under a directory and runs the encode through Ffmpeg, which reports the
 * tool's exit status.
 */
#include "support/recordings.h"

#include <sys/wait.h>

#include <cstdlib>

namespace testing_support {

const std::vector<RecordingFormat>& RecordingFormats() {
  // Built once on first call and returned by reference, so the char pointers in each entry stay
  // valid for the whole run.
  static const std::vector<RecordingFormat> kFormats = {
      {"mp3_44k_stereo", ".mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k", "audio/mpeg", false},
      {"opus_webm_48k", ".webm", "-ar 48000 -c:a libopus -b:a 48k", "audio/webm", false},
      {"opus_ogg_48k", ".opus", "-ar 48000 -c:a libopus -b:a 48k", "audio/ogg", false},
      {"vorbis_ogg_44k", ".ogg", "-ar 44100 -c:a libvorbis -q:a 5", "audio/ogg", false},
      {"aac_m4a_44k_stereo", ".m4a", "-ar 44100 -ac 2 -c:a aac -b:a 128k", "audio/mp4", false},
      {"alac_m4a_44k", ".m4a", "-ar 44100 -c:a alac", "audio/mp4", true},
      {"flac_16k", ".flac", "-c:a flac", "audio/flac", true},
      {"flac_48k_24bit", ".flac", "-ar 48000 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24", "audio/x-flac", true},
      {"wav_44k_stereo", ".wav", "-ar 44100 -ac 2 -c:a pcm_s16le", "audio/wav", true},
      {"wav_48k_float", ".wav", "-ar 48000 -c:a pcm_f32le", "audio/wav", true},
      {"wav_8k_mulaw", ".wav", "-ar 8000 -c:a pcm_mulaw", "audio/wav", false},
      {"aiff_22k", ".aiff", "-ar 22050 -c:a pcm_s16be", "audio/aiff", true},
      {"caf_alac_32k", ".caf", "-ar 32000 -c:a alac", "", true},
  };
  return kFormats;
}

int Ffmpeg(const std::string& args) {
  const std::string cmd = "ffmpeg -nostdin -y -v error " + args;
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status: a normal exit gives the tool's own code, and any other end
  // is folded into 128 so it still reads as a failure.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

std::string MakeRecording(const std::string& source, const RecordingFormat& format, const std::string& dir) {
  // The file name is the format's name plus its extension, e.g. dir "/t" with flac_16k gives
  // "/t/flac_16k.flac". Several formats share .m4a or .wav, but every name differs, so the files
  // never clash.
  const std::string out = dir + "/" + format.name + format.extension;
  // -bitexact keeps encoder version strings out, so runs are comparable.
  if (Ffmpeg("-i '" + source + "' -map_metadata -1 -fflags +bitexact " + format.args + " '" + out + "'") != 0) {
    return "";
  }
  return out;
}

}  // namespace testing_support
