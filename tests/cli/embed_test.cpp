// The embed command end to end, against the real sherpa-onnx runtime and the
// test model made by scripts/setup.sh.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/run.h"

namespace {

using testing_support::Fixture;
using testing_support::ModelDir;
using testing_support::RunTindrel;
using testing_support::RuntimeDir;
using testing_support::TempDir;

// Location flags for the working runtime and model.
std::vector<std::string> withAssets(std::vector<std::string> args) {
  args.insert(args.end(), {"--model-dir", ModelDir(), "--runtime-dir", RuntimeDir()});
  return args;
}

// A canonical 16-bit mono 16 kHz WAV file of `n` samples of a 440 Hz tone.
std::string toneWAV(size_t n, double amplitude = 0.3) {
  std::string body(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    auto v = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 440.0 * double(i) / 16000));
    std::memcpy(&body[2 * i], &v, 2);
  }
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  return "RIFF" + u32(uint32_t(36 + body.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) +
         u32(16000) + u32(32000) + u16(2) + u16(16) + "data" + u32(uint32_t(body.size())) + body;
}

TEST(Embed, WholeClip) {
  auto o = RunTindrel(withAssets({"embed", Fixture("male_1.wav")}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Members in key order, compact, one line feed.
  EXPECT_EQ(o.out.rfind("{\"dim\":192,\"embedding\":[", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("],\"model\":\"speaker-eres2net\",\"seconds\":"), std::string::npos);
  EXPECT_EQ(o.out.back(), '\n');
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  EXPECT_EQ(o.out.find(' '), std::string::npos);

  // Deterministic, and the same for one and two threads.
  auto again = RunTindrel(withAssets({"embed", Fixture("male_1.wav"), "--threads", "1"}));
  EXPECT_EQ(again.out, o.out);
}

TEST(Embed, ManifestsThatDecodeToNothing) {
  // Whatever manifest.json holds, a broken or empty one leaves the default
  // model file in place and the embedding is the same as without it.
  const auto want = RunTindrel(withAssets({"embed", Fixture("male_1.wav")}));
  ASSERT_EQ(want.status, 0) << want.err;
  for (const char* manifest : {"null", " null ", "nul", "n", "null x",
                               R"({"files":{"model":"other.onnx"},"files":null})"}) {
    SCOPED_TRACE(manifest);
    TempDir d;
    std::filesystem::copy_file(ModelDir() + "/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx",
                               d.path() + "/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx");
    d.Write("manifest.json", manifest);
    auto o = RunTindrel({"embed", Fixture("male_1.wav"), "--model-dir", d.path(), "--runtime-dir", RuntimeDir()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, want.out);
  }
}

TEST(Embed, SecondsAndWindows) {
  TempDir d;
  const std::string clip = d.Write("tone.wav", toneWAV(24000));  // 1.5 s
  auto o = RunTindrel(withAssets({"embed", clip}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(",\"seconds\":1.5}\n"), std::string::npos) << o.out;

  const std::string one_s = d.Write("one.wav", toneWAV(16000));
  o = RunTindrel(withAssets({"embed", one_s}));
  EXPECT_NE(o.out.find(",\"seconds\":1}\n"), std::string::npos) << o.out;

  // Flags after the path and before it give the same output.
  const std::string long_clip = Fixture("long_60s.wav");
  auto after = RunTindrel(withAssets({"embed", long_clip, "--window", "2"}));
  auto before = RunTindrel(withAssets({"embed", "--window", "2", long_clip}));
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.out.rfind("{\"dim\":192,\"model\":\"speaker-eres2net\",\"seconds\":60,\"windows\":[{\"start\":0,\"end\":2,\"rms\":", 0), 0u)
      << after.out.substr(0, 200);
  EXPECT_NE(after.out.find("{\"start\":58,\"end\":60,"), std::string::npos);
  EXPECT_EQ(after.out.find("\"start\":60"), std::string::npos);

  // Everything quieter than min-rms: an empty array, never null.
  o = RunTindrel(withAssets({"embed", clip, "--window", "1", "--min-rms", "0.99"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"dim\":192,\"model\":\"speaker-eres2net\",\"seconds\":1.5,\"windows\":[]}\n");

  // hop, min-len and min-rms change nothing without a window.
  auto plain = RunTindrel(withAssets({"embed", clip}));
  auto extra = RunTindrel(withAssets({"embed", clip, "--hop", "0.1", "--min-len", "9", "--min-rms", "0.9", "--window", "-1"}));
  EXPECT_EQ(plain.out, extra.out);
}

TEST(Embed, TooShortClip) {
  TempDir d;
  const std::string clip = d.Write("short.wav", toneWAV(7999));
  auto o = RunTindrel(withAssets({"embed", clip}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tindrel: clip shorter than 0.5 s\n");
  // In window mode the engine leaves such windows out.
  o = RunTindrel(withAssets({"embed", clip, "--window", "3", "--min-len", "0.1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"dim\":192,\"model\":\"speaker-eres2net\",\"seconds\":0.4999375,\"windows\":[]}\n");
}

TEST(Embed, Errors) {
  TempDir d;
  const std::string empty = d.Write("empty.wav", "");
  const std::string text = d.Write("text.wav", "hello, this is not audio");
  const std::string absent = d.path() + "/absent.wav";
  const std::string no_model = d.path() + "/no-model";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error
  } const kCases[] = {
      {"no path", withAssets({"embed"}), 1, "tindrel: embed: one WAV path required\n"},
      {"two paths", withAssets({"embed", empty, text}), 1, "tindrel: embed: one WAV path required\n"},
      {"missing file, model absent too", {"embed", absent, "--model-dir", no_model}, 1,
       "tindrel: open " + absent + ": no such file or directory\n"},
      {"directory", withAssets({"embed", d.path()}), 1, "tindrel: read " + d.path() + ": is a directory\n"},
      {"empty file", withAssets({"embed", empty}), 1, "tindrel: unsupported audio format: not a RIFF/WAVE file\n"},
      {"not wav", withAssets({"embed", text}), 1, "tindrel: unsupported audio format: not a RIFF/WAVE file\n"},
      {"model absent", {"embed", Fixture("male_1.wav"), "--model-dir", no_model, "--runtime-dir", RuntimeDir()}, 3,
       "tindrel: missing: model " + no_model +
           "/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx not found; run `qor model speaker-eres2net init` "
           "(or `tindrel runtime --with-model`)\n"},
      {"runtime absent", {"embed", Fixture("male_1.wav"), "--model-dir", ModelDir(), "--runtime-dir", d.path()}, 3,
       "tindrel: missing: sherpa-onnx libraries not found in " + d.path() + "; run `tindrel runtime`\n"},
      {"undefined switch", withAssets({"embed", Fixture("male_1.wav"), "--check"}), 1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = RunTindrel(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // A flag error is shown by the parser and again by the entry point.
  auto o = RunTindrel(withAssets({"embed", Fixture("male_1.wav"), "--check"}));
  EXPECT_EQ(o.err.rfind("flag provided but not defined: -check\nUsage of embed:\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("\ntindrel: flag provided but not defined: -check\n"), std::string::npos);
}

// The model with one top-level protobuf field left out (wire types 0, 1, 2
// and 5 only, which is all an ONNX model uses at the top).
std::string withoutField(const std::string& model, uint64_t number) {
  auto varint = [&](size_t& i) {
    uint64_t v = 0;
    for (int shift = 0; i < model.size(); shift += 7) {
      const auto byte = static_cast<uint8_t>(model[i++]);
      v |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) break;
    }
    return v;
  };
  std::string out;
  for (size_t i = 0; i < model.size();) {
    const size_t start = i;
    const uint64_t key = varint(i);
    switch (key & 7) {
      case 0: varint(i); break;
      case 1: i += 8; break;
      case 2: { const uint64_t len = varint(i); i += len; break; }
      case 5: i += 4; break;
    }
    if ((key >> 3) != number) out += model.substr(start, i - start);
  }
  return out;
}

TEST(Embed, DamagedModelsAndRuntimes) {
  TempDir d;
  const std::string name = testing_support::kModelName;
  std::ifstream good_in(ModelDir() + "/" + name, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(good_in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 1000u);
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // One more metadata entry appended to the model; as the last of repeated
  // keys it is the one that counts.
  auto withMeta = [&](const std::string& key, const std::string& value) {
    std::string entry = "\x0a" + std::string(1, char(key.size())) + key + "\x12" +
                        std::string(1, char(value.size())) + value;
    return good + "\x72" + std::string(1, char(entry.size())) + entry;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string detail = "";  // expected somewhere in the message
  } const kModels[] = {
      // Each of these kills the process inside the library if handed over.
      {"unknown framework", withMeta("framework", "xyz")},
      {"empty output_dim", withMeta("output_dim", "")},
      {"sample rate zero", withMeta("sample_rate", "0")},
      {"feature normalisation", withMeta("feature_normalize_type", "foo")},
      // Passes our reading of the file; the library throws while loading it.
      {"no operator set", withoutField(good, 8), "Missing opset"},
      {"random bytes", noise},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated early", good.substr(0, 40)},
      {"wav instead of model", toneWAV(16000)},
  };
  for (const auto& c : kModels) {
    SCOPED_TRACE(c.name);
    TempDir m;
    m.Write(name, c.bytes);
    auto o = RunTindrel({"embed", Fixture("male_1.wav"), "--model-dir", m.path(), "--runtime-dir", RuntimeDir()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("tindrel: sherpa: could not load model " + m.path() + "/" + name + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.detail), std::string::npos) << o.err;
  }

  // The 256-d variant: refused after the extractor is created.
  auto o = RunTindrel({"embed", Fixture("male_1.wav"), "--model-dir", testing_support::Model256Dir(), "--runtime-dir", RuntimeDir()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tindrel: model at " + testing_support::Model256Dir() + "/" + name + " reports dim 256, expected 192\n");

  // Libraries that are present but cannot be opened.
  TempDir rt;
  rt.Write("libonnxruntime.so", "not a library");
  rt.Write("libsherpa-onnx-c-api.so", "not a library");
  o = RunTindrel({"embed", Fixture("male_1.wav"), "--model-dir", ModelDir(), "--runtime-dir", rt.path()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("tindrel: sherpa: open " + rt.path() + "/libonnxruntime.so: ", 0), 0u) << o.err;
}

}  // namespace
