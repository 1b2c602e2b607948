// What a recording can make the conversion hold and do: crafted files of a
// few hundred bytes, built here, whose headers claim far more than they
// hold.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "media/convert.h"
#include "media/mov_index.h"
#include "speaker/wav.h"

namespace media {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void putLE32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void putLE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Appends byte by byte: g++ 12 at -O3 takes vector::insert of short
// ranges for an overflow (-Wstringop-overflow).
void append(Bytes& b, const Bytes& more) {
  for (uint8_t x : more) b.push_back(x);
}
void append(Bytes& b, std::string_view more) {
  for (char c : more) b.push_back(static_cast<uint8_t>(c));
}
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, static_cast<uint32_t>(payload.size() + 8));
  append(b, std::string_view(type, 4));
  append(b, payload);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) append(b, p);
  return b;
}
Bytes full(std::initializer_list<uint32_t> words) {
  Bytes b = {0, 0, 0, 0};  // version and flags
  for (uint32_t w : words) put32(b, w);
  return b;
}

// How an MP4 file's sample tables claim their packets.
struct MovClaim {
  uint32_t chunks;             // stco entries
  uint32_t samples_per_chunk;  // stsc
  uint32_t stsz_count;         // stsz sample count
  uint32_t stts_duration;      // 1: uncompressed audio, indexed per 1024 samples of each chunk
  uint32_t trun_count;         // a fragment run of this many samples (0: no fragment)
};

// A QuickTime file of 16-bit mono PCM at 16 kHz whose tables claim what
// `c` says, with 64 bytes of actual audio.
Bytes movFile(const MovClaim& c) {
  Bytes sound;  // a version 0 sound sample description
  for (int i = 0; i < 6; ++i) sound.push_back(0);
  put16(sound, 1);                              // data reference index
  put16(sound, 0); put16(sound, 0); put32(sound, 0);  // version, revision, vendor
  put16(sound, 1); put16(sound, 16);            // channels, bits
  put16(sound, 0); put16(sound, 0);             // compression id, packet size
  put32(sound, 16000u << 16);                   // rate, 16.16
  const Bytes stsd = box("stsd", cat({full({1}), box("sowt", sound)}));
  Bytes stco_words = {0, 0, 0, 0};
  put32(stco_words, c.chunks);
  for (uint32_t i = 0; i < c.chunks; ++i) put32(stco_words, 48);  // every chunk at the same bytes
  const Bytes stbl = box("stbl", cat({stsd, box("stts", full({1, c.stsz_count, c.stts_duration})),
                                      box("stsc", full({1, 1, c.samples_per_chunk, 1})),
                                      box("stsz", full({2, c.stsz_count})), box("stco", stco_words)}));
  Bytes hdlr = full({0});
  append(hdlr, std::string_view("soun\0\0\0\0\0\0\0\0\0\0\0\0\0", 17));
  const Bytes minf = box("minf", cat({box("smhd", full({0})), stbl}));
  const Bytes mdia =
      box("mdia", cat({box("mdhd", full({0, 0, 16000, 16000, 0})), box("hdlr", hdlr), minf}));
  const Bytes tkhd = box("tkhd", full({0, 0, 1, 0, 16000, 0, 0, 0, 0x01000000, 0x10000, 0, 0, 0, 0x10000, 0, 0, 0,
                                       0x40000000, 0, 0}));
  const Bytes mvhd = box("mvhd", full({0, 0, 16000, 16000, 0x10000, 0x01000000, 0, 0, 0x10000, 0, 0, 0, 0x10000,
                                       0, 0, 0, 0x40000000, 0, 0, 0, 0, 0, 0, 2}));
  Bytes moov_parts = cat({mvhd, box("trak", cat({tkhd, mdia}))});
  Bytes file;
  append(file, std::string_view("qt  \0\0\2\0qt  ", 12));
  file = cat({box("ftyp", file), box("mdat", Bytes(64, 0))});
  file = cat({file, box("moov", moov_parts)});
  if (c.trun_count > 0) {
    const Bytes traf = box("traf", cat({box("tfhd", full({1})), box("trun", full({c.trun_count}))}));
    file = cat({file, box("moof", cat({box("mfhd", full({1})), traf}))});
  }
  return file;
}

// The process's peak resident memory (VmHWM), in bytes, after resetting it.
int64_t resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
int64_t peak() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

Bytes wavFile(uint32_t rate, uint16_t channels, uint32_t frames);

// A budget of `limit` bytes that records what was asked of it.
struct Budget {
  int64_t limit;
  int64_t taken = 0;
  ConvertOptions Options() {
    ConvertOptions o;
    o.take = [this](int64_t n) {
      if (taken + n > limit) return false;
      taken += n;
      return true;
    };
    return o;
  }
};

// Headers that make FFmpeg's MP4 demuxer fill an index of gigabytes while
// it opens the file (one entry per 1024 samples of every claimed chunk, per
// claimed sample, per sample of a fragment run) are refused before it
// does: the process's peak memory hardly moves, and nothing was taken
// from a 64 MiB budget but what was counted.
TEST(ConvertBounds, IndexBombsAreRefusedWithinTheBudget) {
  struct Case {
    const char* name;
    MovClaim claim;
  };
  const Case kCases[] = {
      {"42 chunks of 2^31-1 uncompressed samples", {42, 0x7fffffff, 1, 1, 0}},
      {"a billion samples of a constant size", {1, 1, 1000000000, 2, 0}},
      {"a fragment run of a billion samples", {1, 1, 1, 2, 1000000000}},
  };
  // The libraries' code, loaded on first use, is not what is measured.
  ASSERT_TRUE(ConvertRecording(wavFile(44100, 1, 100), {}).ok());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = movFile(c.claim);
    EXPECT_LT(file.size(), 1200u);
    EXPECT_GT(MovIndexEntries(file).entries, uint64_t{1000000}) << "the walk misses the claim";
    Budget budget{int64_t{64} << 20};
    const int64_t before = resetPeak();
    base::Result<std::vector<float>> got = ConvertRecording(file, budget.Options());
    const int64_t grew = peak() - before;
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(speaker::ErrUnsupportedAudio())) << got.error().text();
    EXPECT_NE(got.error().text().find("sample tables claim"), std::string::npos) << got.error().text();
    EXPECT_LT(grew, int64_t{16} << 20);
    EXPECT_LE(budget.taken, budget.limit);
  }
  // The same layout with honest counts converts: 32 samples in one chunk.
  base::Result<std::vector<float>> honest = ConvertRecording(movFile({1, 32, 32, 1, 0}), {});
  ASSERT_TRUE(honest.ok()) << honest.error().text();
  EXPECT_EQ(honest->size(), 32u);
}

// A WAV header of `rate` Hz and `channels` channels, with `frames` frames of
// silence (16-bit).
Bytes wavFile(uint32_t rate, uint16_t channels, uint32_t frames) {
  Bytes b;
  append(b, "RIFF");
  const uint32_t data = frames * channels * 2;
  putLE32(b, 36 + data);
  append(b, "WAVEfmt ");
  putLE32(b, 16);
  putLE16(b, 1);
  putLE16(b, channels);
  putLE32(b, rate);
  putLE32(b, rate * channels * 2);
  putLE16(b, static_cast<uint16_t>(channels * 2));
  putLE16(b, 16);
  append(b, "data");
  putLE32(b, data);
  b.resize(b.size() + data, 0);
  return b;
}

// CRCs of the FLAC frame format.
uint8_t crc8(const Bytes& b, size_t from) {
  uint8_t crc = 0;
  for (size_t i = from; i < b.size(); ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}
uint16_t crc16(const Bytes& b, size_t from) {
  uint16_t crc = 0;
  for (size_t i = from; i < b.size(); ++i) {
    crc ^= static_cast<uint16_t>(b[i] << 8);
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// A FLAC stream of `frames` frames of `block` samples (at most 256) of a
// constant in `channels` channels (1 to 8) of 16 bits, at the rate in
// STREAMINFO (`rate`, with the length), or, when `flip` is set,
// alternating 48 kHz and 44.1 kHz frame by frame. About 9 + 3 x channels
// bytes a frame, whatever the rate.
Bytes flacFile(uint32_t rate, int channels, int block, int frames, bool flip) {
  Bytes b;
  append(b, std::string_view("fLaC\x80\0\0\x22", 8));  // last metadata block: STREAMINFO
  put16(b, static_cast<uint16_t>(block));
  put16(b, static_cast<uint16_t>(block));
  for (int i = 0; i < 6; ++i) b.push_back(0);  // frame sizes unknown
  // rate (20 bits), channels - 1 (3), bits - 1 (5), total samples (36;
  // unknown when the rate changes)
  const uint64_t total = flip ? 0 : uint64_t(frames) * uint64_t(block);
  const uint64_t packed = uint64_t{rate} << 44 | uint64_t(channels - 1) << 41 | uint64_t{15} << 36 | total;
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(packed >> s));
  for (int i = 0; i < 16; ++i) b.push_back(0);  // MD5 unknown
  for (int n = 0; n < frames; ++n) {
    const size_t start = b.size();
    b.push_back(0xFF);
    b.push_back(0xF8);
    const uint8_t rate_code = !flip ? 0x0 : (n % 2 == 0 ? 0xA : 0x9);  // STREAMINFO, 48 kHz, 44.1 kHz
    b.push_back(static_cast<uint8_t>(0x60 | rate_code));               // block size: 8 bits at the end
    b.push_back(static_cast<uint8_t>((channels - 1) << 4 | 0x8));      // independent channels, 16 bits
    if (n < 0x80) {  // the frame number, UTF-8 coded
      b.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x800) {
      b.push_back(static_cast<uint8_t>(0xC0 | n >> 6));
      b.push_back(static_cast<uint8_t>(0x80 | (n & 0x3F)));
    } else {
      b.push_back(static_cast<uint8_t>(0xE0 | n >> 12));
      b.push_back(static_cast<uint8_t>(0x80 | (n >> 6 & 0x3F)));
      b.push_back(static_cast<uint8_t>(0x80 | (n & 0x3F)));
    }
    b.push_back(static_cast<uint8_t>(block - 1));
    b.push_back(crc8(b, start));
    for (int c = 0; c < channels; ++c) {
      b.push_back(0x00);  // a CONSTANT subframe
      put16(b, 100);
    }
    put16(b, crc16(b, start));
  }
  return b;
}

// Sample rates and channel counts: what real recordings use converts; past
// the bounds a file is refused from its header, before any decoding, and
// a stream that asks more decoding work than its output is worth (tiny
// frames, a rate changing every frame) is stopped at the bound, with a
// message that says which.
TEST(ConvertBounds, RatesChannelsAndWork) {
  struct Case {
    const char* name;
    Bytes bytes;
    const base::Error* sentinel;  // null: converts
    const char* says;
  };
  const Case kCases[] = {
      {"96 kHz in 8 channels", wavFile(96000, 8, 9600), nullptr, ""},
      {"384 kHz stereo", wavFile(384000, 2, 38400), nullptr, ""},
      {"1 MHz WAV", wavFile(1000000, 1, 100), &speaker::ErrUnsupportedAudio(),
       "unsupported audio format: sample rate 1000000 Hz; at most 384000"},
      {"16 channels", wavFile(48000, 16, 100), &speaker::ErrUnsupportedAudio(),
       "unsupported audio format: 16 channels; at most 8"},
      {"384 kHz in 8 channels", wavFile(384000, 8, 100), &ErrTooCostly(),
       "recording too costly to decode: 384000 Hz x 8 channels, over 768000 samples per second across channels"},
      {"FLAC at 384 kHz x 8 channels", flacFile(384000, 8, 256, 40, false), &ErrTooCostly(),
       "recording too costly to decode: 384000 Hz x 8 channels"},
      {"FLAC at 1 MHz", flacFile(1000000, 2, 256, 40, false), &speaker::ErrUnsupportedAudio(),
       "sample rate 1000000 Hz; at most 384000"},
      {"FLAC of 256-sample frames at 48 kHz", flacFile(48000, 2, 256, 3000, false), nullptr, ""},
      {"FLAC of 16-sample frames", flacFile(48000, 1, 16, 60000, false), &ErrTooCostly(),
       " frames for "},
      {"FLAC flipping 48 / 44.1 kHz", flacFile(48000, 1, 16, 4000, true), &ErrTooCostly(),
       "recording too costly to decode: the sample rate changes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<float>> got = ConvertRecording(c.bytes, {});
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_GT(got->size(), 1000u);
      continue;
    }
    ASSERT_FALSE(got.ok()) << got->size() << " samples";
    EXPECT_TRUE(got.error().Is(*c.sentinel)) << got.error().text();
    EXPECT_NE(got.error().text().find(c.says), std::string::npos) << got.error().text();
  }
}

// A conversion whose Context is cancelled from another thread stops at its
// next packet, with an error wrapping ErrCanceled, long before its end; one
// cancelled before it starts decodes nothing.
TEST(ConvertBounds, CancelStopsTheConversion) {
  // Ten minutes at 16 kHz in 25 kB: 37 500 frames of 256 samples.
  const Bytes flac = flacFile(16000, 1, 256, 37500, false);
  base::Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  std::atomic<bool> cancelled{false};
  int64_t after_cancel = 0;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return asked; });
    ctx.Cancel();
    cancelled = true;
    cv.notify_all();
  });
  int64_t counted = 0;
  ConvertOptions options;
  options.cancel = &ctx;
  options.take = [&](int64_t n) {
    counted += n;
    if (cancelled) after_cancel += n;
    // Once the samples are being counted, have the other thread cancel,
    // and go on when it has.
    if (counted > (int64_t{12} << 20)) {
      std::unique_lock<std::mutex> lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return cancelled.load(); });
    }
    return true;
  };
  // The first take (the working memory) stays under the mark.
  base::Result<std::vector<float>> got = ConvertRecording(flac, options);
  canceller.join();
  ASSERT_FALSE(got.ok()) << got->size() << " samples";
  EXPECT_TRUE(got.error().Is(base::ErrCanceled())) << got.error().text();
  EXPECT_EQ(got.error().text(), "conversion canceled: context canceled");
  // The samples are counted 256 KiB at a time: at most the step in hand
  // when the cancel came.
  EXPECT_LE(after_cancel, int64_t{256} << 10) << "went on decoding after the cancel";

  base::Context before;
  before.Cancel();
  ConvertOptions early;
  early.cancel = &before;
  base::Result<std::vector<float>> none = ConvertRecording(flac, early);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(base::ErrCanceled())) << none.error().text();

  // Not cancelled, the same file converts whole.
  base::Context idle;
  ConvertOptions whole;
  whole.cancel = &idle;
  base::Result<std::vector<float>> all = ConvertRecording(flac, whole);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->size(), 37500u * 256);
}

}  // namespace
}  // namespace media
