// The decoding work one conversion may do, measured against the output it
// yields, so that the CPU a recording costs is bounded by the audio that
// comes out, not by what its header makes the decoder do.
//
// Work is counted in decoded samples across channels, with a fixed charge
// for every packet and frame (their own overhead, whatever they hold) and
// for every rebuild of the resampler (a change of sample rate). A
// conversion may do kWorkPerOutput units per 16 kHz sample it yields, plus
// kWorkAllowance to start with (decoders and the resampler hold back some
// samples, and the first packets may yield nothing): enough for any
// recording at up to 768 000 samples per second across channels (384 kHz
// stereo, 96 kHz in 8 channels) in ordinary frames.
//
// Thread safety: one DecodeWork belongs to one conversion.
#pragma once

#include <cstdint>
#include <string>

namespace media {

class DecodeWork {
 public:
  static constexpr int64_t kWorkPerOutput = 48;
  static constexpr int64_t kWorkAllowance = int64_t{384000} * 8 * 2;
  // About what a microsecond of decoding buys, which is what reading,
  // sending and receiving one packet or frame costs besides its samples.
  static constexpr int64_t kPacketCost = 256;
  static constexpr int64_t kFrameCost = 256;
  static constexpr int64_t kRebuildCost = 65536;

  void Packet() { packets_++; }
  void Frame(int64_t samples, int64_t channels, int rate) {
    frames_++;
    samples_ += samples * channels;
    rate_ = rate;
    channels_ = channels;
  }
  void Rebuild() { rebuilds_++; }

  int64_t Total() const {
    return samples_ + packets_ * kPacketCost + frames_ * kFrameCost + rebuilds_ * kRebuildCost;
  }

  // True while the work done fits the output made so far (16 kHz samples).
  bool Fits(int64_t output) const { return Total() <= kWorkAllowance + kWorkPerOutput * output; }

  // Why the work outgrew the output: its largest part.
  std::string Why(int64_t output) const {
    const int64_t per_packet = packets_ * kPacketCost + frames_ * kFrameCost;
    const int64_t rebuild = rebuilds_ * kRebuildCost;
    std::string why;
    if (rebuild >= samples_ && rebuild >= per_packet) {
      why = "the sample rate changes " + std::to_string(rebuilds_) + " times";
    } else if (per_packet >= samples_) {
      why = std::to_string(packets_) + " packets and " + std::to_string(frames_) + " frames for " +
            std::to_string(samples_) + " samples";
    } else {
      why = std::to_string(rate_) + " Hz x " + std::to_string(channels_) + " channels";
    }
    return why + ", " + std::to_string(Total()) + " units of decoding for " + std::to_string(output) +
           " samples at 16 kHz (at most " + std::to_string(kWorkPerOutput) + " per sample)";
  }

 private:
  int64_t samples_ = 0;
  int64_t packets_ = 0;
  int64_t frames_ = 0;
  int64_t rebuilds_ = 0;
  int rate_ = 0;
  int64_t channels_ = 0;
};

}  // namespace media
