/*
 * Tests the WAV reader and the header checker against byte streams built by hand. put16, put32 and
 * putID write little-endian fields, and WavBuilder stacks chunks behind a RIFF/WAVE header.
 * readCases lists each input with the exact error text or the samples it must give. The same table
 * drives both ReadWAV and CheckWAVHeaders (through a ReadAt from readerOf), so the two must reach
 * the same verdict on every case. Further tests cover every truncation of one file, the
 * sample-count limit on files far larger than the bytes supplied, and PCM16 on all 65536 sample
 * values.
 */
#include "speaker/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace speaker {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, so 0x1234 is written as 34 12.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Byte i of the value is `v >> (8 * i)`, so the least significant byte comes first.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies only the characters, with no terminator; the callers pass four-character ids.
void putID(Bytes& b, const std::string& id) { b.insert(b.end(), id.begin(), id.end()); }

// Builds RIFF/WAVE files chunk by chunk. The RIFF size is filled in by
// Bytes() unless set explicitly, since the reader must not care either way.
class WavBuilder {
 public:
  // Build() writes this value as it is, even 0 or 0xFFFFFFF0, in place of the computed size.
  WavBuilder& RiffSize(uint32_t size) {
    riff_size_ = size;
    return *this;
  }

  // A chunk with the given id and body; `declared` overrides the size field.
  // Odd bodies get their padding byte.
  WavBuilder& Chunk(const std::string& id, const Bytes& body, int64_t declared = -1) {
    putID(chunks_, id);
    // A declared size lets a chunk claim more body than it writes itself; list_first below
    // declares 1000000 for a 2-byte body and appends the rest with Raw.
    put32(chunks_, declared >= 0 ? static_cast<uint32_t>(declared)
                                 : static_cast<uint32_t>(body.size()));
    chunks_.insert(chunks_.end(), body.begin(), body.end());
    // The pad byte is written but not counted in the size field, so a reader must skip it on its
    // own to reach the next chunk, as "odd LIST chunk with padding" requires.
    if (body.size() % 2 == 1) chunks_.push_back(0);
    return *this;
  }

  // A fmt chunk; `extra` bytes of extension follow the 16 standard ones.
  WavBuilder& Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                  size_t extra = 0) {
    Bytes body;
    put16(body, format);
    put16(body, channels);
    put32(body, rate);
    // Byte rate and block align are derived from the other fields: 16000 Hz mono 16-bit gives
    // 32000 and 2.
    put32(body, rate * channels * (bits / 8));
    put16(body, static_cast<uint16_t>(channels * (bits / 8)));
    put16(body, bits);
    // When there is an extension, its first two bytes hold its remaining length, so extra 24
    // writes 22; 0xAB filler makes up the rest.
    if (extra >= 2) put16(body, static_cast<uint16_t>(extra - 2));
    while (body.size() < 16 + extra) body.push_back(0xAB);
    return Chunk("fmt ", body);
  }

  // PCM (format 1), mono, 16000 Hz, 16-bit: the one layout the reader's cases accept.
  WavBuilder& Fmt16k() { return Fmt(1, 1, 16000, 16); }

  WavBuilder& Data(const std::vector<int16_t>& samples) {
    Bytes body;
    // Each sample's two's-complement bits go out as an unsigned 16-bit value, so -1 is written FF
    // FF.
    for (int16_t s : samples) put16(body, static_cast<uint16_t>(s));
    return Chunk("data", body);
  }

  // Raw bytes appended as they are (to cut or corrupt the stream).
  WavBuilder& Raw(const Bytes& raw) {
    // No size is recorded or padded, so a header can disagree with the bytes that follow or stop
    // partway.
    chunks_.insert(chunks_.end(), raw.begin(), raw.end());
    return *this;
  }

  Bytes Build() const {
    Bytes b;
    putID(b, "RIFF");
    // The default covers the "WAVE" tag and every chunk, padding included, but not the 8 bytes of
    // "RIFF" and the size itself.
    put32(b, riff_size_ >= 0 ? static_cast<uint32_t>(riff_size_)
                             : static_cast<uint32_t>(4 + chunks_.size()));
    putID(b, "WAVE");
    b.insert(b.end(), chunks_.begin(), chunks_.end());
    return b;
  }

 private:
  // -1 means Build() computes the size; any value of zero or more is written verbatim.
  int64_t riff_size_ = -1;
  Bytes chunks_;
};

// Only the 8-byte data header; tests append the body with Raw so the declared size can differ from
// what follows.
Bytes dataHeader(uint32_t size) {
  Bytes b;
  putID(b, "data");
  put32(b, size);
  return b;
}

// Takes the file by value, so the caller's copy stays whole; keeps the first n bytes.
Bytes truncated(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Divides by 32768: -32768 maps to -1.0 and 32767 to 0.999969482421875, so +1.0 is never reached.
std::vector<float> scaled(const std::vector<int16_t>& s) {
  std::vector<float> out;
  for (int16_t v : s) out.push_back(static_cast<float>(v) / 32768.0f);
  return out;
}

// Zero, plus and minus one, a middle value and both int16 extremes.
const std::vector<int16_t> kFew = {0, 1, -1, 12345, -32768, 32767};

// One input and its verdict; the error text is compared exactly, and samples matter only when no
// error is expected.
struct ReadCase {
  std::string name;
  Bytes input;
  std::string error;            // empty: success expected
  std::vector<float> samples;   // expected on success
};

std::vector<ReadCase> readCases() {
  // Every error text the reader is expected to give starts with this prefix.
  const std::string prefix = "unsupported audio format: ";
  const std::string not_riff = prefix + "not a RIFF/WAVE file";
  // A 44-byte header (12 for RIFF/WAVE, 24 for fmt, 8 for the data header) followed by the 12
  // bytes of kFew.
  const Bytes good = WavBuilder().Fmt16k().Data(kFew).Build();
  // Arguments follow the order of the message (format, bits, channels, rate), not the order of
  // Fmt().
  const auto want = [&](int fmt, int bits, int ch, uint32_t rate) {
    return prefix + "want 16-bit PCM mono 16000 Hz, got format " + std::to_string(fmt) + ", " +
           std::to_string(bits) + "-bit, " + std::to_string(ch) + " ch, " +
           std::to_string(rate) + " Hz";
  };
  // The declared size is not checked against 16: the reader takes the bits
  // field from the first two bytes of the next chunk id ("da"), then walks
  // on by the declared size and finds the data chunk.
  Bytes fmt14;
  put16(fmt14, 1);
  put16(fmt14, 1);
  put32(fmt14, 16000);
  put32(fmt14, 32000);
  // Block align is the last field, so the body stops at 14 bytes without a bits field.
  put16(fmt14, 2);
  const Bytes short_fmt_then_data = WavBuilder().Chunk("fmt ", fmt14).Data(kFew).Build();
  Bytes bad_riff = good;
  // Offset 0 is the 'R' of "RIFF"; a lower-case tag must be rejected.
  bad_riff[0] = 'r';
  Bytes bad_wave = good;
  // Bytes 8 to 11 hold "WAVE"; offset 11 is its final 'E'.
  bad_wave[11] = 'e';

  // Some expected outcomes: a cut at 12 + 8 + 15 ends one byte short of the 16-byte fmt body; an
  // oversized data size yields only the sample bytes present; the odd 5-byte length keeps two
  // whole samples; a sample rate of 0 is reported as data before fmt.
  std::vector<ReadCase> cases = {
      {"empty input", {}, not_riff, {}},
      {"11 bytes", truncated(good, 11), not_riff, {}},
      {"RIFF lower case", bad_riff, not_riff, {}},
      {"WAVE misspelt", bad_wave, not_riff, {}},
      {"header only", truncated(good, 12), prefix + "no data chunk", {}},
      {"canonical", good, "", scaled(kFew)},
      {"RIFF size 0", WavBuilder().RiffSize(0).Fmt16k().Data(kFew).Build(), "", scaled(kFew)},
      {"RIFF size too large", WavBuilder().RiffSize(0xFFFFFFF0).Fmt16k().Data(kFew).Build(), "",
       scaled(kFew)},
      {"odd LIST chunk with padding",
       WavBuilder().Fmt16k().Chunk("LIST", {1, 2, 3, 4, 5}).Data(kFew).Build(), "",
       scaled(kFew)},
      {"unknown chunk before fmt",
       WavBuilder().Chunk("JUNK", Bytes(7, 'd')).Fmt16k().Data(kFew).Build(), "", scaled(kFew)},
      {"fmt of 18 bytes", WavBuilder().Fmt(1, 1, 16000, 16, 2).Data(kFew).Build(), "",
       scaled(kFew)},
      {"fmt of 40 bytes", WavBuilder().Fmt(1, 1, 16000, 16, 24).Data(kFew).Build(), "",
       scaled(kFew)},
      {"later fmt replaces earlier",
       WavBuilder().Fmt(1, 2, 44100, 16).Fmt16k().Data(kFew).Build(), "", scaled(kFew)},
      {"stereo", WavBuilder().Fmt(1, 2, 16000, 16).Data(kFew).Build(), want(1, 16, 2, 16000),
       {}},
      {"float32", WavBuilder().Fmt(3, 1, 16000, 32).Data(kFew).Build(), want(3, 32, 1, 16000),
       {}},
      {"8 kHz", WavBuilder().Fmt(1, 1, 8000, 16).Data(kFew).Build(), want(1, 16, 1, 8000), {}},
      {"8-bit", WavBuilder().Fmt(1, 1, 16000, 8).Data(kFew).Build(), want(1, 8, 1, 16000), {}},
      {"extensible", WavBuilder().Fmt(65534, 1, 16000, 16, 24).Data(kFew).Build(),
       want(65534, 16, 1, 16000), {}},
      {"rate printed unsigned", WavBuilder().Fmt(1, 1, 0xFFFFFFFF, 16).Data(kFew).Build(),
       want(1, 16, 1, 4294967295u), {}},
      {"data before fmt", WavBuilder().Data(kFew).Fmt16k().Build(),
       prefix + "data chunk before fmt", {}},
      {"sample rate 0", WavBuilder().Fmt(1, 1, 0, 16).Data(kFew).Build(),
       prefix + "data chunk before fmt", {}},
      {"ends inside fmt body", truncated(good, 12 + 8 + 15), prefix + "short fmt chunk", {}},
      {"fmt declaring 14 bytes is read for 16", short_fmt_then_data,
       want(1, 0x6164, 1, 16000), {}},
      {"no data chunk", WavBuilder().Fmt16k().Chunk("LIST", {1, 2}).Build(),
       prefix + "no data chunk", {}},
      {"data header cut short", WavBuilder().Fmt16k().Raw({'d', 'a', 't', 'a', 12, 0, 0}).Build(),
       prefix + "no data chunk", {}},
      {"data larger than file", WavBuilder().Fmt16k().Raw(dataHeader(1000)).Raw({1, 0, 2, 0}).Build(),
       "", scaled({1, 2})},
      {"data size 0xFFFFFFFF",
       WavBuilder().Fmt16k().Raw(dataHeader(0xFFFFFFFF)).Raw({1, 0, 0, 0x80}).Build(), "",
       scaled({1, -32768})},
      {"odd data length", WavBuilder().Fmt16k().Raw(dataHeader(5)).Raw({1, 0, 2, 0, 3, 0}).Build(),
       "", scaled({1, 2})},
      {"empty data", WavBuilder().Fmt16k().Data({}).Build(), "", {}},
      {"chunks after data ignored",
       WavBuilder().Fmt16k().Data(kFew).Raw({'f', 'm', 't', ' ', 0xFF, 0xFF}).Build(), "",
       scaled(kFew)},
      {"fmt after data never read", WavBuilder().Fmt16k().Data({7}).Fmt(3, 2, 8000, 32).Build(),
       "", scaled({7})},
  };
  return cases;
}

TEST(ReadWAV, Cases) {
  // Success must give exactly the expected floats; failure must carry exactly the expected text
  // and be ErrUnsupportedAudio both by Is and as its direct cause.
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<float>> r = ReadWAV(c.input);
    if (c.error.empty()) {
      // An ASSERT here returns from the whole test, so the cases after a failing one are not run.
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.samples);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().Is(ErrUnsupportedAudio()));
      EXPECT_EQ(r.error().cause(), ErrUnsupportedAudio());
    }
  }
}

TEST(ReadWAV, OneSecondCanonicalFile) {
  std::vector<int16_t> samples(16000, 0);
  samples[0] = -32768;
  samples[1] = 32767;
  samples[15999] = 1;
  const Bytes file = WavBuilder().Fmt16k().Data(samples).Build();
  // 44 header bytes plus 16000 samples of 2 bytes each.
  ASSERT_EQ(file.size(), 44u + 32000u);
  base::Result<std::vector<float>> r = ReadWAV(file);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 16000u);
  EXPECT_EQ((*r)[0], -1.0f);
  // 32767 / 32768, which a float holds exactly.
  EXPECT_EQ((*r)[1], 0.999969482421875f);
  EXPECT_EQ((*r)[2], 0.0f);
  // 1 / 32768 is 2^-15, which a float holds exactly.
  EXPECT_EQ((*r)[15999], 0.000030517578125f);
}

// Every prefix of a valid file must give an answer without reading past
// its end (the sanitizer build checks the reads).
TEST(ReadWAV, EveryTruncationIsHandled) {
  // The padded 3-byte LIST and the 18-byte fmt chunk place cut points inside padding, inside an
  // fmt extension and inside each header.
  const Bytes file =
      WavBuilder().Chunk("LIST", {9, 9, 9}).Fmt(1, 1, 16000, 16, 2).Data(kFew).Build();
  for (size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    base::Result<std::vector<float>> r = ReadWAV(cut);
    // The samples are the last 12 bytes, so data_at is the offset of the first sample byte.
    const size_t data_at = file.size() - 2 * kFew.size();
    // Once the data header is whole, every cut succeeds with floor((n - data_at) / 2) samples,
    // e.g. 3 bytes past data_at gives 1; any shorter prefix must fail as unsupported audio.
    if (n >= data_at) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->size(), (n - data_at) / 2);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrUnsupportedAudio()));
    }
  }
}

// Little-endian pairs are read as int16 and divided by 32768; a trailing odd byte gives no sample.
TEST(PCM16, Conversion) {
  struct Case {
    std::string name;
    Bytes in;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one byte", {0x7F}, {}},
      {"extremes and trailing byte", {0x00, 0x80, 0xFF, 0x7F, 0x01}, {-1.0f, 0.999969482421875f}},
      {"small values", {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}, {0.000030517578125f, -0.000030517578125f, 0}},
      {"little-endian order", {0x34, 0x12}, {static_cast<float>(0x1234) / 32768.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PCM16(c.in), c.want);
  }
}

// Long enough to go through the vectorised body and its remainder loop.
TEST(PCM16, MatchesScalarDefinitionOnAllValues) {
  Bytes in;
  // All 65536 values in ascending order, then a stray byte that must be dropped.
  for (int v = -32768; v <= 32767; ++v) put16(in, static_cast<uint16_t>(v));
  in.push_back(0x55);
  const std::vector<float> got = PCM16(in);
  ASSERT_EQ(got.size(), 65536u);
  for (int v = -32768; v <= 32767; ++v) {
    // Index v + 32768 puts -32768 at 0 and 32767 at 65535.
    const float f = got[static_cast<size_t>(v + 32768)];
    // 0.000030517578125 is 2^-15, so multiplying by it equals dividing by 32768 exactly; ASSERT_EQ
    // requires bit-identical floats.
    ASSERT_EQ(f, static_cast<float>(v) * 0.000030517578125f) << v;
    ASSERT_GE(f, -1.0f);
    ASSERT_LT(f, 1.0f);
  }
}

}  // namespace
}  // namespace speaker

namespace speaker {
namespace {

// A ReadAt over `b` that fails past `b` (or when told to).
ReadAt readerOf(const Bytes& b, bool* asked_past = nullptr) {
  // Captures `b` by reference, so the returned ReadAt must not outlive it; `asked_past` records
  // any read that reaches beyond `b`.
  return [&b, asked_past](uint64_t offset, uint8_t* dst, size_t n) {
    // A read fails unless all n bytes from offset lie inside `b`.
    if (offset + n > b.size()) {
      if (asked_past != nullptr) *asked_past = true;
      return false;
    }
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(offset),
              b.begin() + static_cast<std::ptrdiff_t>(offset + n), dst);
    return true;
  };
}

// Judging a file by its headers gives ReadWAV's verdict.
TEST(CheckWAVHeaders, AgreesWithReadWAV) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    // The size given is the input's own, so every read the checker makes can be served.
    base::Error e = CheckWAVHeaders(readerOf(c.input), c.input.size());
    EXPECT_EQ(e.ok() ? "" : e.text(), c.error);
  }
}

// Files far larger than memory are judged from a few header bytes: the
// samples are never asked for.
TEST(CheckWAVHeaders, SampleCountLimit) {
  // The bytes end at a data header claiming 0xFFFFFFFF, while the size given to the checker is far
  // larger; any read of the samples would set asked_past.
  const Bytes header = WavBuilder().Fmt16k().Raw(dataHeader(0xFFFFFFFF)).Build();
  // LIST declares 1000000 bytes; 2 from the body and 999998 zeros complete it, so fmt and data lie
  // at the declared offset.
  const Bytes list_first =
      WavBuilder().Chunk("LIST", {1, 2}, 1000000).Raw(Bytes(1000000 - 2, 0)).Fmt16k().Raw(dataHeader(0xFFFFFFFF)).Build();
  const std::string too_long = "unsupported audio format: clip of 2147483648 samples is too long (at most 2147483647)";
  // The count comes from the bytes the file holds after the header, not from the declared data
  // size: 4 GiB + 4 KiB is (2^32 + 4096) / 2 = 2147485696 samples, and one extra odd byte after
  // the largest clip still passes.
  struct Case {
    std::string name;
    const Bytes& head;
    uint64_t size;
    std::string error;
  } const kCases[] = {
      {"largest clip", header, header.size() + 2 * kMaxSamples, ""},
      {"largest clip and a byte", header, header.size() + 2 * kMaxSamples + 1, ""},
      {"one sample more", header, header.size() + 2 * kMaxSamples + 2, too_long},
      {"4 GiB and 4 KiB of data", header, header.size() + (uint64_t{1} << 32) + 4096,
       "unsupported audio format: clip of 2147485696 samples is too long (at most 2147483647)"},
      {"after a large chunk", list_first, list_first.size() + 2 * kMaxSamples + 2, too_long},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool asked_past = false;
    base::Error e = CheckWAVHeaders(readerOf(c.head, &asked_past), c.size);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.error);
    // The verdict must rest on header reads alone.
    EXPECT_FALSE(asked_past);
  }
  // A failing read is an error, never a pass.
  EXPECT_FALSE(CheckWAVHeaders([](uint64_t, uint8_t*, size_t) { return false; }, 1u << 20).ok());
}

}  // namespace
}  // namespace speaker
