#include "media/convert.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "base/quote.h"
#include "media/decode_work.h"
#include "media/mix.h"
#include "media/mov_index.h"
#include "speaker/wav.h"
#include "syslib/ffmpeg.h"

namespace media {

namespace {

constexpr int kRate = 16000;
// The probe reads this much of the start (more when an ID3 tag comes first).
constexpr size_t kProbeBytes = size_t{1} << 20;
constexpr int kIOBufferBytes = 64 << 10;
// Sample rates below this are damage, not recordings.
constexpr int kMinRate = 1000;
// One decoded frame may hold at most this many samples per channel; a
// header that claims more is damage (the largest real frames, FLAC's, hold
// 65535).
constexpr int64_t kMaxFrameSamples = int64_t{1} << 16;
// What the demuxer's buffers, the decoder (a frame of kMaxFrameSamples in
// kMaxChannels channels of doubles, and its own state) and the resampler
// hold while they work, counted once up front.
constexpr int64_t kWorkingBytes = int64_t{8} << 20;
// What one index entry of the MOV demuxer costs while it opens a file: the
// entry (24 bytes), its copy while an edit list is applied, and the sample
// size and time tables beside it.
constexpr int64_t kMovEntryBytes = 64;
// The index other demuxers build from the file's own data (seek tables,
// cue points, packet tables): at most this many bytes per byte of file,
// and never past one allocation (syslib::kMaxAllocBytes, twice while it
// grows).
constexpr int64_t kIndexBytesPerByte = 24;
// Samples are counted a block at a time.
constexpr int64_t kCountStep = int64_t{1} << 18;

// Demuxers by FFmpeg's name, and the names used in messages.
constexpr std::string_view kMovContainer = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr std::string_view kAcceptedContainers[] = {
    "wav", "flac", "mp3", "ogg", "matroska,webm", kMovContainer, "aiff", "caf",
};

bool acceptedCodec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_S16LE: case AV_CODEC_ID_PCM_S16BE: case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE: case AV_CODEC_ID_PCM_S8: case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S24LE: case AV_CODEC_ID_PCM_S24BE: case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE: case AV_CODEC_ID_PCM_S32LE: case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE: case AV_CODEC_ID_PCM_U32BE: case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE: case AV_CODEC_ID_PCM_F64LE: case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_S64LE: case AV_CODEC_ID_PCM_S64BE: case AV_CODEC_ID_PCM_F16LE:
    case AV_CODEC_ID_PCM_F24LE: case AV_CODEC_ID_PCM_MULAW: case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_FLAC: case AV_CODEC_ID_MP3: case AV_CODEC_ID_VORBIS: case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_AAC: case AV_CODEC_ID_ALAC:
      return true;
    default:
      return false;
  }
}

base::Error unsupported(const std::string& detail) {
  const base::Error& s = speaker::ErrUnsupportedAudio();
  return base::Error::Wrap(s.text() + ": " + detail, s);
}

std::string avError(const syslib::FfmpegApi& av, int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av.util.strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return buf;
}

std::string seconds2(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

// The recording, read by the demuxer through our own I/O context.
struct MemoryReader {
  const uint8_t* data;
  int64_t size;
  int64_t pos = 0;

  static int read(void* opaque, uint8_t* buf, int n) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const int64_t left = r->size - r->pos;
    if (left <= 0 || n <= 0) return AVERROR_EOF;
    const int64_t take = std::min<int64_t>(left, n);
    std::memcpy(buf, r->data + r->pos, static_cast<size_t>(take));
    r->pos += take;
    return static_cast<int>(take);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return r->size;
    int64_t base = 0;
    if (whence == SEEK_CUR) base = r->pos;
    else if (whence == SEEK_END) base = r->size;
    else if (whence != SEEK_SET) return AVERROR(EINVAL);
    if ((offset > 0 && base > INT64_MAX - offset)) return AVERROR(EINVAL);
    const int64_t to = base + offset;
    if (to < 0) return AVERROR(EINVAL);
    r->pos = to;
    return to;
  }
};

// A demuxer that wants another resource (a playlist entry, a concat member,
// an external reference) asks through here, and is always refused.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The window of the start the probe looks at: kProbeBytes past any ID3v2
// tag in front (whose length is in its header), at most the whole input.
size_t probeWindow(std::span<const uint8_t> b) {
  size_t skip = 0;
  if (b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xFF && b[4] != 0xFF &&
      ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0) {
    skip = 10 + (size_t{b[6]} << 21 | size_t{b[7]} << 14 | size_t{b[8]} << 7 | size_t{b[9]});
    if (b[5] & 0x10) skip += 10;  // footer
  }
  return std::min(b.size(), skip + kProbeBytes);
}

struct Probed {
  const AVInputFormat* format = nullptr;
  int score = 0;
};

Probed probe(const syslib::FfmpegApi& av, std::span<const uint8_t> bytes) {
  const size_t n = probeWindow(bytes);
  // The probe functions may read up to AVPROBE_PADDING_SIZE past the end,
  // which must be zero.
  std::vector<uint8_t> buf(n + AVPROBE_PADDING_SIZE, 0);
  if (n > 0) std::memcpy(buf.data(), bytes.data(), n);  // an empty span may have no data pointer
  AVProbeData pd{};
  pd.filename = "";
  pd.buf = buf.data();
  pd.buf_size = static_cast<int>(n);
  Probed p;
  p.format = av.format.probe_input_format3(&pd, 1, &p.score);
  return p;
}

bool accepted(const AVInputFormat* f) {
  if (f == nullptr) return false;
  return std::find(std::begin(kAcceptedContainers), std::end(kAcceptedContainers), std::string_view(f->name)) !=
         std::end(kAcceptedContainers);
}

// Every handle of one conversion, released in reverse order of making.
struct Session {
  const syslib::FfmpegApi& av;
  MemoryReader reader;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* swr = nullptr;

  Session(const syslib::FfmpegApi& a, std::span<const uint8_t> bytes)
      : av(a), reader{bytes.data(), static_cast<int64_t>(bytes.size())} {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (swr != nullptr) av.swr.free(&swr);
    if (frame != nullptr) av.util.frame_free(&frame);
    if (packet != nullptr) av.codec.packet_free(&packet);
    if (codec != nullptr) av.codec.free_context(&codec);
    if (format != nullptr) av.format.close_input(&format);
    if (io != nullptr) {
      // The buffer may have been replaced by the library; free the current one.
      av.util.freep(&io->buffer);
      av.format.avio_context_free(&io);
    }
  }
};

// The samples made so far, counted against the caller's budget and the
// length limit as they grow.
class Output {
 public:
  Output(const ConvertOptions& o, int64_t max_samples) : options_(o), max_samples_(max_samples) {}

  // Room for about `n` samples, reserved without being touched.
  void Expect(int64_t n) {
    if (n > 0) samples_.reserve(static_cast<size_t>(std::min(n, max_samples_) + kRate));
  }

  // Appends `n` samples, clamped; an error when the limit or the budget is
  // passed.
  base::Error Append(const float* s, size_t n) {
    const int64_t total = static_cast<int64_t>(samples_.size() + n);
    if (total > max_samples_) {
      return base::Error::Wrap(ErrTooLong().text() + ": over " + std::to_string(options_.max_seconds) + " s",
                               ErrTooLong());
    }
    // Growing copies the samples into a new block while the old one is
    // still held: twice what is there, for that moment.
    const bool grows = samples_.size() + n > samples_.capacity();
    const int64_t need = grows ? std::max<int64_t>(total, 2 * static_cast<int64_t>(samples_.size())) : total;
    while (need * static_cast<int64_t>(sizeof(float)) > counted_) {
      if (options_.take && !options_.take(kCountStep)) return ErrNoRoom();
      counted_ += kCountStep;
    }
    try {
      if (grows) {
        samples_.reserve(std::max(samples_.size() + n, samples_.capacity() / 2 * 3 + kRate));
      }
      for (size_t i = 0; i < n; ++i) samples_.push_back(ClampSample(s[i]));
    } catch (const std::bad_alloc&) {
      return base::Error::New("out of memory for " + std::to_string(total) + " samples");
    }
    return base::Error();
  }

  std::vector<float>& samples() { return samples_; }
  int64_t size() const { return static_cast<int64_t>(samples_.size()); }

 private:
  const ConvertOptions& options_;
  const int64_t max_samples_;
  int64_t counted_ = 0;
  std::vector<float> samples_;
};

std::optional<SampleLayout> layoutOf(AVSampleFormat f, bool& planar) {
  planar = (f >= AV_SAMPLE_FMT_U8P && f <= AV_SAMPLE_FMT_DBLP) || f == AV_SAMPLE_FMT_S64P;
  switch (f) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_U8P: return SampleLayout::kU8;
    case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S16P: return SampleLayout::kS16;
    case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S32P: return SampleLayout::kS32;
    case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_FLTP: return SampleLayout::kFlt;
    case AV_SAMPLE_FMT_DBL: case AV_SAMPLE_FMT_DBLP: return SampleLayout::kDbl;
    case AV_SAMPLE_FMT_S64: case AV_SAMPLE_FMT_S64P: return SampleLayout::kS64;
    default: return std::nullopt;
  }
}

// Mono at the recording's own rate, to 16 kHz.
class Resampler {
 public:
  Resampler(Session& s, DecodeWork& work) : s_(s), work_(work) {}

  // Feeds `n` mono samples at `rate`; what comes out goes to `out`. A
  // change of rate drains the old resampler first.
  base::Error Feed(const float* in, int n, int rate, Output& out) {
    if (rate != last_rate_) {
      rates_++;
      last_rate_ = rate;
    }
    if (rate == kRate && s_.swr == nullptr) return out.Append(in, static_cast<size_t>(n));
    if (rate != rate_) {
      work_.Rebuild();
      if (base::Error e = Drain(out); !e.ok()) return e;
      if (rate == kRate) return out.Append(in, static_cast<size_t>(n));
      if (base::Error e = open(rate); !e.ok()) return e;
    }
    return run(in, n, out);
  }

  // How many sample rates the frames have come in so far (a change back
  // counts again).
  int rates() const { return rates_; }

  // Whatever the resampler still holds.
  base::Error Drain(Output& out) {
    if (s_.swr == nullptr) return base::Error();
    base::Error e = run(nullptr, 0, out);
    s_.av.swr.free(&s_.swr);
    rate_ = 0;
    return e;
  }

 private:
  base::Error open(int rate) {
    const syslib::FfmpegApi& av = s_.av;
    AVChannelLayout mono{};
    mono.order = AV_CHANNEL_ORDER_NATIVE;
    mono.nb_channels = 1;
    mono.u.mask = AV_CH_LAYOUT_MONO;
    int rc = av.swr.alloc_set_opts2(&s_.swr, &mono, AV_SAMPLE_FMT_FLT, kRate, &mono, AV_SAMPLE_FMT_FLT, rate, 0,
                                    nullptr);
    if (rc >= 0) {
      // SoX's resampler where the library has it (Debian's does): flatter
      // passband and deeper stopband than the built-in one at the same cost
      // (bench/convert.sh measures both).
      av.util.opt_set_int(s_.swr, "resampler", SWR_ENGINE_SOXR, 0);
      rc = av.swr.init(s_.swr);
      if (rc < 0) {
        av.util.opt_set_int(s_.swr, "resampler", SWR_ENGINE_SWR, 0);
        rc = av.swr.init(s_.swr);
      }
    }
    if (rc < 0) {
      if (s_.swr != nullptr) av.swr.free(&s_.swr);
      return unsupported("cannot resample from " + std::to_string(rate) + " Hz: " + avError(av, rc));
    }
    rate_ = rate;
    return base::Error();
  }

  base::Error run(const float* in, int n, Output& out) {
    const int room = s_.av.swr.get_out_samples(s_.swr, n);
    if (room < 0) return unsupported("resampler: " + avError(s_.av, room));
    buf_.resize(static_cast<size_t>(room) + 16);
    auto* o = reinterpret_cast<uint8_t*>(buf_.data());
    const auto* i = reinterpret_cast<const uint8_t*>(in);
    const int got = s_.av.swr.convert(s_.swr, &o, static_cast<int>(buf_.size()), in ? &i : nullptr, n);
    if (got < 0) return unsupported("resampler: " + avError(s_.av, got));
    return out.Append(buf_.data(), static_cast<size_t>(got));
  }

  Session& s_;
  DecodeWork& work_;
  int rate_ = 0;
  int last_rate_ = 0;
  int rates_ = 0;
  std::vector<float> buf_;
};

// The decoder's frames, mixed and resampled into `out`.
base::Error tooCostly(const DecodeWork& work, int64_t output) {
  return base::Error::Wrap(ErrTooCostly().text() + ": " + work.Why(output), ErrTooCostly());
}

// Why a stream of `channels` channels at `rate` Hz is past the bounds
// (kMaxChannels, kMaxRate, kMaxChannelRate), or ok. A rate of 0 is one the
// container does not declare.
base::Error pastBounds(int rate, int channels) {
  if (channels > kMaxChannels) {
    return unsupported(std::to_string(channels) + " channels; at most " + std::to_string(kMaxChannels));
  }
  if (rate > kMaxRate) {
    return unsupported("sample rate " + std::to_string(rate) + " Hz; at most " + std::to_string(kMaxRate));
  }
  if (rate > 0 && rate < kMinRate) {
    return unsupported("sample rate " + std::to_string(rate) + " Hz; at least " + std::to_string(kMinRate));
  }
  if (int64_t{rate} * channels > kMaxChannelRate) {
    return base::Error::Wrap(ErrTooCostly().text() + ": " + std::to_string(rate) + " Hz x " +
                                 std::to_string(channels) + " channels, over " + std::to_string(kMaxChannelRate) +
                                 " samples per second across channels",
                             ErrTooCostly());
  }
  return base::Error();
}

// Packets the decoder may refuse without the recording being refused: in
// an MP3 stream, the tags and headers of the next file where files were
// joined end to end (players skip them), at most kMaxSkipped of them.
struct Skips {
  static constexpr int kMaxSkipped = 64;
  bool allowed = false;
  int skipped = 0;

  bool Take(int rc) {
    if (!allowed || rc != AVERROR_INVALIDDATA || skipped >= kMaxSkipped) return false;
    skipped++;
    return true;
  }
};

base::Error takeFrames(Session& s, const char* container, Resampler& rs, std::vector<float>& mono, Output& out,
                       DecodeWork& work, Skips& skips) {
  const syslib::FfmpegApi& av = s.av;
  for (;;) {
    const int rc = av.codec.receive_frame(s.codec, s.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return base::Error();
    if (rc < 0 && skips.Take(rc)) continue;
    if (rc < 0) return unsupported(std::string("corrupt ") + container + " stream: " + avError(av, rc));
    AVFrame* f = s.frame;
    const int channels = f->ch_layout.nb_channels;
    bool planar = false;
    const std::optional<SampleLayout> layout = layoutOf(static_cast<AVSampleFormat>(f->format), planar);
    const bool sane = channels >= 1 && f->sample_rate >= 1 && f->nb_samples >= 0 &&
                      f->nb_samples <= kMaxFrameSamples && layout && f->extended_data != nullptr;
    if (sane) {
      if (base::Error e = pastBounds(f->sample_rate, channels); !e.ok()) {
        av.util.frame_unref(f);
        return e;
      }
    } else {
      const std::string what = std::string("corrupt ") + container + " stream: frame of " +
                               std::to_string(channels) + " channels at " + std::to_string(f->sample_rate) + " Hz";
      av.util.frame_unref(f);
      return unsupported(what);
    }
    const auto n = static_cast<size_t>(f->nb_samples);
    work.Frame(f->nb_samples, channels, f->sample_rate);
    if (!work.Fits(out.size())) {
      av.util.frame_unref(f);
      return tooCostly(work, out.size());
    }
    try {
      mono.resize(n);
    } catch (const std::bad_alloc&) {
      av.util.frame_unref(f);
      return base::Error::New("out of memory for " + std::to_string(n) + " samples");
    }
    MixToMono(f->extended_data, planar, *layout, channels, n, mono.data());
    const int rate = f->sample_rate;
    av.util.frame_unref(f);
    if (base::Error e = rs.Feed(mono.data(), static_cast<int>(n), rate, out); !e.ok()) return e;
  }
}

base::Error canceled() {
  const base::Error& c = base::ErrCanceled();
  return base::Error::Wrap("conversion canceled: " + c.text(), c);
}

// Seconds the stream declares, or 0 when it declares none.
double declaredSeconds(const AVFormatContext* fc, const AVStream* st) {
  if (st->duration > 0 && st->duration != AV_NOPTS_VALUE && st->time_base.num > 0 && st->time_base.den > 0) {
    return static_cast<double>(st->duration) * st->time_base.num / st->time_base.den;
  }
  if (fc->duration > 0 && fc->duration != AV_NOPTS_VALUE) return static_cast<double>(fc->duration) / AV_TIME_BASE;
  return 0;
}

base::Result<std::vector<float>> decode(const syslib::FfmpegApi& av, std::span<const uint8_t> bytes,
                                        const AVInputFormat* container, const ConvertOptions& options) {
  const std::string name = container->name;
  auto corrupt = [&](int rc) { return unsupported("corrupt " + name + " stream: " + avError(av, rc)); };
  Session s(av, bytes);
  // The index the demuxer builds while it opens the file, counted before
  // it is built.
  const auto size = static_cast<int64_t>(bytes.size());
  int64_t index_bytes = std::min<int64_t>(kIndexBytesPerByte * size, 2 * static_cast<int64_t>(syslib::kMaxAllocBytes));
  if (name == kMovContainer) {
    const MovIndex index = MovIndexEntries(bytes);
    if (index.compressed) return unsupported("compressed movie header (cmov) is not accepted");
    // Every packet takes at least a byte of the file.
    if (index.entries > static_cast<uint64_t>(size)) {
      return unsupported("corrupt mov stream: sample tables claim " + std::to_string(index.entries) +
                         " packets in " + std::to_string(size) + " bytes");
    }
    index_bytes = std::max<int64_t>(index_bytes, static_cast<int64_t>(index.entries) * kMovEntryBytes);
  }
  if (options.take && !options.take(kWorkingBytes + index_bytes)) return ErrNoRoom();
  if (options.cancel != nullptr && options.cancel->Done()) return canceled();

  auto* buffer = static_cast<unsigned char*>(av.util.malloc(kIOBufferBytes));
  if (buffer == nullptr) return base::Error::New("out of memory for the decoder");
  s.io = av.format.avio_alloc_context(buffer, kIOBufferBytes, 0, &s.reader, &MemoryReader::read, nullptr,
                                      &MemoryReader::seek);
  if (s.io == nullptr) {
    av.util.freep(&buffer);
    return base::Error::New("out of memory for the decoder");
  }
  AVFormatContext* fc = av.format.alloc_context();
  if (fc == nullptr) return base::Error::New("out of memory for the decoder");
  fc->pb = s.io;
  fc->flags |= AVFMT_FLAG_CUSTOM_IO;
  fc->io_open = &refuseOpen;
  fc->probesize = static_cast<int64_t>(kProbeBytes);
  fc->format_probesize = static_cast<int>(kProbeBytes);
  fc->max_streams = 16;
  // The index a demuxer keeps of what it has read (MP3, Matroska without
  // cues) is reduced past this.
  fc->max_index_size = 1 << 20;
  // The container was chosen by our own probe; the library probes nothing.
  if (const int rc = av.format.open_input(&fc, "", container, nullptr); rc < 0) return corrupt(rc);
  s.format = fc;

  AVStream* st = nullptr;
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    AVStream* candidate = fc->streams[i];
    if (st == nullptr && candidate->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      st = candidate;
    } else {
      candidate->discard = AVDISCARD_ALL;
    }
  }
  if (st == nullptr) return unsupported("no audio stream");
  const AVCodecID id = st->codecpar->codec_id;
  if (!acceptedCodec(id)) {
    return unsupported("codec " + base::Quote(av.codec.get_name(id)) + " is not accepted (want " + kCodecs + ")");
  }
  // As far as the container declares them (FLAC's demuxer leaves them to
  // the decoder: then the first frame is held to the same bounds).
  if (base::Error e = pastBounds(st->codecpar->sample_rate, st->codecpar->ch_layout.nb_channels); !e.ok()) return e;
  const double declared = declaredSeconds(fc, st);
  if (declared > static_cast<double>(options.max_seconds)) {
    return base::Error::Wrap(ErrTooLong().text() + ": over " + std::to_string(options.max_seconds) + " s",
                             ErrTooLong());
  }

  const AVCodec* decoder = av.codec.find_decoder(id);
  if (decoder == nullptr) {
    return unsupported("codec " + base::Quote(av.codec.get_name(id)) + " has no decoder here");
  }
  s.codec = av.codec.alloc_context3(decoder);
  if (s.codec == nullptr) return base::Error::New("out of memory for the decoder");
  if (const int rc = av.codec.parameters_to_context(s.codec, st->codecpar); rc < 0) return corrupt(rc);
  s.codec->pkt_timebase = st->time_base;
  s.codec->thread_count = 1;
  s.codec->thread_type = 0;
  s.codec->max_samples = kMaxFrameSamples * kMaxChannels;
  if (const int rc = av.codec.open2(s.codec, decoder, nullptr); rc < 0) return corrupt(rc);
  s.packet = av.codec.packet_alloc();
  s.frame = av.util.frame_alloc();
  if (s.packet == nullptr || s.frame == nullptr) return base::Error::New("out of memory for the decoder");

  const int64_t max_samples =
      std::min<int64_t>(options.max_seconds * kRate, static_cast<int64_t>(speaker::kMaxSamples));
  Output out(options, max_samples);
  try {
    out.Expect(static_cast<int64_t>(declared * kRate));
  } catch (const std::bad_alloc&) {
    // Only a hint: the samples grow as they come.
  }
  DecodeWork work;
  Skips skips;
  skips.allowed = name == "mp3";
  Resampler rs(s, work);
  std::vector<float> mono;
  for (;;) {
    if (options.cancel != nullptr && options.cancel->Done()) return canceled();
    work.Packet();
    if (!work.Fits(out.size())) return tooCostly(work, out.size());
    int rc = av.format.read_frame(fc, s.packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return corrupt(rc);
    const bool ours = s.packet->stream_index == st->index;
    const bool damaged = (s.packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
    if (ours && !damaged) rc = av.codec.send_packet(s.codec, s.packet);
    av.codec.packet_unref(s.packet);
    if (!ours) continue;
    if (damaged) {
      // A packet cut short by the end of the input: the recording was cut off.
      if (s.reader.pos >= s.reader.size) return unsupported("truncated " + name + " stream: ends inside a packet");
      return corrupt(AVERROR_INVALIDDATA);
    }
    if (rc < 0 && rc != AVERROR(EAGAIN) && !skips.Take(rc)) return corrupt(rc);
    if (base::Error e = takeFrames(s, name.c_str(), rs, mono, out, work, skips); !e.ok()) return e;
  }
  if (const int rc = av.codec.send_packet(s.codec, nullptr); rc < 0 && rc != AVERROR_EOF) return corrupt(rc);
  if (base::Error e = takeFrames(s, name.c_str(), rs, mono, out, work, skips); !e.ok()) return e;
  if (base::Error e = rs.Drain(out); !e.ok()) return e;

  // A header that declares more than the stream holds means the recording
  // was cut off (or damaged); a few hundred milliseconds go to encoder
  // delay and padding in lossy formats.
  // Streams joined end to end (chained Ogg, concatenated MP3) declare the
  // length of one part, in the time base of the first: a change of rate
  // makes the declared length meaningless.
  const double held = static_cast<double>(out.samples().size()) / kRate;
  if (declared > 0 && rs.rates() <= 1 && held < declared * 0.99 - 0.25) {
    return unsupported("truncated " + name + " stream: holds " + seconds2(held) + " s of the " +
                       seconds2(declared) + " s it declares");
  }
  return std::move(out.samples());
}

bool isRIFFWave(std::span<const uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

base::Result<const syslib::FfmpegApi*> libraries() {
  base::Result<const syslib::FfmpegApi*> av = syslib::Ffmpeg();
  if (!av.ok()) return base::Error::Wrap(ErrUnavailable().text() + ": " + av.error().text(), ErrUnavailable());
  return av;
}

}  // namespace

const base::Error& ErrTooLong() {
  static const base::Error kErr = base::Error::New("recording too long");
  return kErr;
}

const base::Error& ErrNoRoom() {
  static const base::Error kErr = base::Error::New("no room for the decoded samples");
  return kErr;
}

const base::Error& ErrTooCostly() {
  static const base::Error kErr = base::Error::New("recording too costly to decode");
  return kErr;
}

const base::Error& ErrUnavailable() {
  static const base::Error kErr = base::Error::New("audio conversion unavailable");
  return kErr;
}

base::Result<int64_t> MaxSecondsFromEnv() {
  const char* env = std::getenv("SPEAKER_CONVERT_MAX_SECONDS");
  if (env == nullptr || *env == '\0') return kDefaultMaxSeconds;
  const std::string_view text(env);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // More than 2^31 samples never reach the engine anyway.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > int64_t{1} << 40) {
    return base::Error::New("SPEAKER_CONVERT_MAX_SECONDS: not a whole number of seconds: " + base::Quote(text));
  }
  return v;
}

base::Result<Probe> ProbeRecording(std::span<const uint8_t> bytes) {
  base::Result<const syslib::FfmpegApi*> av = libraries();
  if (!av.ok()) return av.error();
  const Probed p = probe(**av, bytes);
  Probe out;
  if (p.format != nullptr) out.container = p.format->name;
  out.score = p.format != nullptr ? p.score : 0;
  out.accepted = accepted(p.format);
  return out;
}

base::Result<std::vector<float>> ConvertRecording(std::span<const uint8_t> bytes, const ConvertOptions& options) {
  if (isRIFFWave(bytes)) {
    // The layout the WAV reader takes gives exactly its samples.
    base::Result<std::vector<float>> wav = speaker::ReadWAV(bytes);
    if (wav.ok()) {
      const auto n = static_cast<int64_t>(wav->size());
      if (n > options.max_seconds * kRate) {
        return base::Error::Wrap(ErrTooLong().text() + ": over " + std::to_string(options.max_seconds) + " s",
                                 ErrTooLong());
      }
      if (options.take && !options.take(n * static_cast<int64_t>(sizeof(float)))) return ErrNoRoom();
      return wav;
    }
  }
  base::Result<const syslib::FfmpegApi*> av = libraries();
  if (!av.ok()) return av.error();
  const Probed p = probe(**av, bytes);
  if (p.format == nullptr) return unsupported("not a recording in a known format");
  if (!accepted(p.format)) {
    return unsupported("container " + base::Quote(p.format->name) + " is not accepted (want " + kContainers + ")");
  }
  try {
    return decode(**av, bytes, p.format, options);
  } catch (const std::bad_alloc&) {
    return base::Error::New("out of memory for the decoded samples");
  }
}

}  // namespace media
