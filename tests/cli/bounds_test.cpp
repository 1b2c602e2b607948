// Inputs that would take without end (time, memory) are refused quickly
// with one error line, or, when optional, passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "support/run.h"

namespace {

using testing_support::Fixture;
using testing_support::kModelName;
using testing_support::ModelDir;
using testing_support::RunTindrel;
using testing_support::RuntimeDir;
using testing_support::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file of `head` followed by zeros up to `size` bytes, written sparse.
std::string sparse(const TempDir& d, const std::string& name, const std::string& head, uint64_t size) {
  const std::string path = d.Write(name, head);
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

// A 16 kHz mono 16-bit WAV header whose data chunk declares `data` bytes.
std::string wavHeader(uint32_t data) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  return "RIFF" + u32(0xFFFFFFFF) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) +
         u16(2) + u16(16) + "data" + u32(data);
}

// The manifest is optional: anything but a small regular file under its
// name counts as unreadable and the default model name applies.
TEST(Bounds, ManifestThatIsNotASmallFile) {
  const std::string model = readAll(ModelDir() + "/" + kModelName);
  auto want = RunTindrel({"embed", Fixture("male_1.wav"), "--model-dir", ModelDir(), "--runtime-dir", RuntimeDir()});
  ASSERT_EQ(want.status, 0) << want.err;

  TempDir fifo_dir;
  fifo_dir.Write(kModelName, model);
  ASSERT_EQ(mkfifo((fifo_dir.path() + "/manifest.json").c_str(), 0600), 0);  // no writer ever comes

  TempDir big_dir;
  big_dir.Write(kModelName, model);
  // Valid JSON naming another file, padded past the 1 MiB limit.
  big_dir.Write("manifest.json", "{\"files\":{\"model\":\"other.onnx\"}}" + std::string((1 << 20) + 1, ' '));

  for (const std::string& dir : {fifo_dir.path(), big_dir.path()}) {
    SCOPED_TRACE(dir);
    auto o = RunTindrel({"embed", Fixture("male_1.wav"), "--model-dir", dir, "--runtime-dir", RuntimeDir()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, want.out);
  }
}

// Vector files get no more room than a request body of the service.
TEST(Bounds, VectorFileLimit) {
  TempDir d;
  const std::string good = d.Write("good.json", "[0.6,0.8]");
  const std::string zero = d.path() + "/zero.json";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string over = sparse(d, "over.json", "[", (uint64_t{64} << 20) + 1);
  const std::string at = sparse(d, "at.json", "[", uint64_t{64} << 20);  // read, then not a vector
  auto tooLarge = [](const std::string& p) {
    return "read " + p + ": file too large (over 67108864 bytes)";
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } const kCases[] = {
      {"device", {"score", zero, good}, "tindrel: " + zero + ": " + tooLarge(zero) + "\n"},
      {"over the limit", {"score", good, over}, "tindrel: " + over + ": " + tooLarge(over) + "\n"},
      {"at the limit", {"score", good, at},
       "tindrel: " + at + ": " + at + ": not a vector ({\"embedding\":[\xE2\x80\xA6]} or [...])\n"},
      {"mean", {"score", good, good, "--mean", zero}, "tindrel: mean: " + tooLarge(zero) + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = RunTindrel(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

// A clip whose header and size announce more samples than the library
// takes is refused before anything is read or decoded.
TEST(Bounds, ClipTooLongForTheLibrary) {
  TempDir d;
  const std::string clip =
      sparse(d, "huge.wav", wavHeader(0xFFFFFFFF), 44 + (uint64_t{1} << 32) + 4096);  // 4 GiB + 4 KiB of data
  auto o = RunTindrel({"embed", clip, "--model-dir", ModelDir(), "--runtime-dir", RuntimeDir()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tindrel: unsupported audio format: clip of 2147485696 samples is too long (at most 2147483647)\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// Under an address-space limit (which the sanitizers' shadow memory cannot
// run under), running out of memory is an error line, never an abort.
testing_support::Outcome limited(const char* bytes, std::vector<std::string> args) {
  args.insert(args.begin(), {std::string("--as=") + bytes, TINDREL_BIN});
  return RunTindrel(args, {}, "/usr/bin/prlimit");
}

TEST(Bounds, OutOfMemory) {
  TempDir d;
  // 100 MB of samples read (100 MB) and converted to floats (200 MB).
  const std::string clip = sparse(d, "big.wav", wavHeader(100000000), 44 + 100000000);
  auto o = limited("250000000", {"embed", clip, "--model-dir", ModelDir(), "--runtime-dir", RuntimeDir()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tindrel: out of memory for 50000000 samples\n");

  // A model whose "framework" value is 1.5 GB (never read whole).
  TempDir m;
  std::string model = readAll(ModelDir() + "/" + kModelName);
  auto varint = [](uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
  };
  const uint64_t kValue = uint64_t{3} << 29;
  const std::string key = "\x0a\x09" "framework";
  const std::string value_head = "\x12" + varint(kValue);
  const std::string head = model + "\x72" + varint(key.size() + value_head.size() + kValue) + key + value_head;
  sparse(m, kModelName, head, head.size() + kValue);
  o = limited("1000000000", {"embed", Fixture("male_1.wav"), "--model-dir", m.path(), "--runtime-dir", RuntimeDir()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("tindrel: sherpa: could not load model " + m.path() + "/" + kModelName +
                            ": unsupported framework \"\\x00\\x00",
                        0),
            0u)
      << o.err;
}
#endif

}  // namespace
