// Reading the protobuf wire format of an ONNX model without parsing it:
// fields are found by offset and skipped by length, so a check can look at
// the few fields it wants in a file of any size, through a small window,
// and a malformed or truncated file is a value, never a crash.
//
// A Source is anything with size(), Read(offset, dst, n) -> bool,
// failure() and code(): MemorySource for bytes in memory, FileSource for a
// file read through a window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <climits>
#include <span>
#include <string>
#include <vector>

namespace sherpa::proto {

// Wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

// A model already in memory.
class MemorySource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t size() const { return bytes_.size(); }

  // Copies `n` bytes at `offset` into `dst`. REQUIRES: offset + n <= size().
  bool Read(uint64_t offset, void* dst, size_t n) {
    std::memcpy(dst, bytes_.data() + offset, n);
    return true;
  }

  // Memory does not fail to read.
  const std::string& failure() const { return failure_; }
  int code() const { return 0; }

 private:
  std::span<const uint8_t> bytes_;
  std::string failure_;
};

// A model file read through a small window. Skipping a field is only a
// change of offset, so the graph (nearly the whole file) is never read.
class FileSource {
 public:
  // Reads `file` (of `size` bytes, not owned) through a window of `window`
  // bytes.
  FileSource(std::FILE* file, uint64_t size, size_t window)
      : file_(file), size_(size), window_size_(window), window_(window) {}

  uint64_t size() const { return size_; }

  // Copies `n` bytes at `offset` into `dst`. REQUIRES: offset + n <= size().
  // On failure returns false and failure() says why.
  bool Read(uint64_t offset, void* dst, size_t n);

  const std::string& failure() const { return failure_; }
  int code() const { return code_; }

 private:
  bool readAt(uint64_t offset, void* dst, size_t n);
  bool fail(int err);

  std::FILE* file_;
  uint64_t size_;
  size_t window_size_;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;
  size_t window_len_ = 0;
  std::string failure_;
  int code_ = 0;
};

// One field of a message, as found at its offset.
struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t value = 0;    // a varint field's value
  uint64_t payload = 0;  // offset of a length-delimited field's bytes
  uint64_t length = 0;   // number of those bytes
  uint64_t next = 0;     // offset just past the field
};

// kReadError: the Source failed (its failure() says why).
enum class Parse { kOk, kMalformed, kReadError };

// Reads a base-128 varint at `*pos`, which must end before `end`.
template <typename Source>
Parse ReadVarint(Source& src, uint64_t* pos, uint64_t end, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= end) return Parse::kMalformed;
    uint8_t byte;
    if (!src.Read(*pos, &byte, 1)) return Parse::kReadError;
    ++*pos;
    // The tenth byte holds only the top bit of a 64-bit value.
    if (i == 9 && byte > 1) return Parse::kMalformed;
    result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return Parse::kOk;
    }
  }
  return Parse::kMalformed;
}

// Reads the field that starts at `pos` and must end by `end`. Groups (wire
// types 3 and 4) are long deprecated and appear in no ONNX message, so they
// count as malformed.
template <typename Source>
Parse ReadField(Source& src, uint64_t pos, uint64_t end, Field* field) {
  uint64_t tag;
  if (Parse p = ReadVarint(src, &pos, end, &tag); p != Parse::kOk) return p;
  if (tag > UINT32_MAX) return Parse::kMalformed;
  field->number = static_cast<uint32_t>(tag >> 3);
  field->wire_type = static_cast<uint32_t>(tag & 7);
  if (field->number == 0 || field->number > kMaxFieldNumber) return Parse::kMalformed;
  uint64_t skip = 0;
  switch (field->wire_type) {
    case kVarint:
      if (Parse p = ReadVarint(src, &pos, end, &field->value); p != Parse::kOk) return p;
      break;
    case kFixed64:
      skip = 8;
      break;
    case kFixed32:
      skip = 4;
      break;
    case kLengthDelimited: {
      if (Parse p = ReadVarint(src, &pos, end, &skip); p != Parse::kOk) return p;
      // Protobuf itself refuses lengths beyond 2 GiB.
      if (skip > INT32_MAX) return Parse::kMalformed;
      field->payload = pos;
      field->length = skip;
      break;
    }
    default:
      return Parse::kMalformed;
  }
  if (skip > end - pos) return Parse::kMalformed;
  field->next = pos + skip;
  return Parse::kOk;
}

// How a walk over fields ended.
struct Outcome {
  Parse parse = Parse::kOk;
  uint64_t bad_at = 0;  // offset of the malformed field
};

// Calls `fn(const Field&) -> Outcome` on each field of the message in
// [pos, end), stopping at the first failure.
template <typename Source, typename Fn>
Outcome EachField(Source& src, uint64_t pos, uint64_t end, Fn&& fn) {
  while (pos < end) {
    Field f;
    if (Parse p = ReadField(src, pos, end, &f); p != Parse::kOk) return {p, pos};
    if (Outcome o = fn(f); o.parse != Parse::kOk) return o;
    pos = f.next;
  }
  return {};
}

// A known field number with an unexpected wire type is an unknown field to
// protobuf, so a field is only taken for what it seems with the right one.
inline bool IsMessage(const Field& f, uint32_t number) {
  return f.number == number && f.wire_type == kLengthDelimited;
}
inline bool IsVarint(const Field& f, uint32_t number) { return f.number == number && f.wire_type == kVarint; }

}  // namespace sherpa::proto
