// Fuzzes the vector-document reader, the writer and the manifest decoder.
//
// Each input is read with ParseVectorDocument and, independently, with a
// small recursive-descent reader below that follows Go's encoding/json rules
// directly (its own grammar check, strtof for the numbers). The two must
// agree bit for bit. An accepted vector is then written with the JSON
// writer and read back, which must give the same bits again. The same bytes
// are also decoded as a model directory's manifest: a decode may succeed only
// on valid JSON, and a document that is just null (in any white space) must
// decode to an empty manifest, never crash.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/json_vector_fuzz.cpp src/base/*.cpp src/assets/manifest.cpp -lsimdjson -o /tmp/json_fuzz
//   /tmp/json_fuzz -max_total_time=60
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/locate.h"
#include "base/json_read.h"
#include "base/json_write.h"

namespace {

// Go's decoder, reduced to what a vector document needs.
class Reference {
 public:
  explicit Reference(std::string_view s) : s_(s) {}

  // True when the text is one JSON value with only white space around it.
  bool Valid() { return validDocument(); }

  // True when the text is the literal null with only white space around it.
  bool IsNull() {
    pos_ = 0;
    ws();
    if (s_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    ws();
    return pos_ == s_.size();
  }

  std::optional<std::vector<float>> Read() {
    if (!validDocument()) return std::nullopt;
    pos_ = 0;
    ws();
    if (peek() == '[') {
      std::vector<float> v;
      if (!floats(v)) return std::nullopt;
      return v;
    }
    if (peek() != '{') return std::nullopt;
    ++pos_;
    std::optional<std::vector<float>> result;
    ws();
    if (peek() == '}') return std::nullopt;
    while (true) {
      ws();
      const std::u32string key = stringRunes();
      ws();
      ++pos_;  // ':'
      ws();
      if (isEmbedding(key)) {
        if (peek() == 'n') {
          pos_ += 4;
          result.reset();
        } else if (peek() == '[') {
          std::vector<float> v;
          if (!floats(v)) return std::nullopt;
          result = std::move(v);
        } else {
          return std::nullopt;
        }
      } else {
        skipValue();
      }
      ws();
      if (s_[pos_++] == '}') break;
    }
    return result;
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void ws() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) && s_[pos_] != '\0') ++pos_;
  }

  // --- validation, like Go's scanner ---
  bool validDocument() {
    pos_ = 0;
    ws();
    if (!validValue(0)) return false;
    ws();
    return pos_ == s_.size();
  }
  bool validValue(int depth) {
    if (depth >= 10000) return false;
    const char c = peek();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      ws();
      if (peek() == close) {
        ++pos_;
        return true;
      }
      while (true) {
        ws();
        if (c == '{') {
          if (!validString()) return false;
          ws();
          if (peek() != ':') return false;
          ++pos_;
          ws();
        }
        if (!validValue(depth + 1)) return false;
        ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() != close) return false;
        ++pos_;
        return true;
      }
    }
    if (c == '"') return validString();
    if (c == '-' || (c >= '0' && c <= '9')) return validNumber();
    for (const char* lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, std::strlen(lit)) == lit) {
        pos_ += std::strlen(lit);
        return true;
      }
    }
    return false;
  }
  bool validString() {
    if (peek() != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_++]))) return false;
          }
        } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
          return false;
        }
      }
    }
    return false;
  }
  bool digit() const { return peek() >= '0' && peek() <= '9'; }
  bool validNumber() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    return true;
  }

  // --- decoding (the text is known to be valid from here on) ---
  void skipValue() { validValue(0); }

  static int hex(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  }
  // Decodes a string to code points; invalid UTF-8 bytes and lone
  // surrogates become U+FFFD.
  std::u32string stringRunes() {
    std::u32string out;
    ++pos_;
    while (s_[pos_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\\') {
        const char e = s_[pos_ + 1];
        pos_ += 2;
        if (e != 'u') {
          const char* kFrom = "bfnrt";
          const char* hit = std::strchr(kFrom, e);
          out.push_back(hit ? static_cast<char32_t>("\b\f\n\r\t"[hit - kFrom]) : static_cast<char32_t>(e));
          continue;
        }
        char32_t r = 0;
        for (int k = 0; k < 4; ++k) r = r * 16 + static_cast<char32_t>(hex(s_[pos_ + k]));
        pos_ += 4;
        if (r >= 0xD800 && r < 0xE000) {
          char32_t lo = 0;
          bool pair = false;
          if (r < 0xDC00 && s_.substr(pos_, 2) == "\\u" && pos_ + 6 <= s_.size()) {
            for (int k = 0; k < 4; ++k) lo = lo * 16 + static_cast<char32_t>(hex(s_[pos_ + 2 + k]));
            pair = lo >= 0xDC00 && lo < 0xE000;
          }
          if (pair) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            pos_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        out.push_back(r);
        continue;
      }
      // UTF-8 by hand; anything malformed is one U+FFFD per byte.
      int len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      char32_t r = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      bool ok = len > 0;
      for (int k = 1; ok && k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(pos_ + k < s_.size() ? s_[pos_ + k] : 0);
        ok = (b & 0xC0) == 0x80;
        r = (r << 6) | (b & 0x3F);
      }
      if (ok && ((len == 3 && (r < 0x800 || (r >= 0xD800 && r < 0xE000))) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)))) ok = false;
      if (!ok) {
        out.push_back(0xFFFD);
        ++pos_;
      } else {
        out.push_back(r);
        pos_ += static_cast<size_t>(len);
      }
    }
    ++pos_;
    return out;
  }
  static bool isEmbedding(const std::u32string& key) {
    static const char kName[] = "EMBEDDING";
    if (key.size() != 9) return false;
    for (size_t i = 0; i < 9; ++i) {
      char32_t r = key[i];
      if (r >= 'a' && r <= 'z') r -= 32;
      if (r == 0x212A) r = 'K';
      if (r == 0x17F) r = 'S';
      if (r != static_cast<char32_t>(kName[i])) return false;
    }
    return true;
  }
  bool floats(std::vector<float>& v) {
    ++pos_;  // '['
    ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      ws();
      if (peek() == 'n') {
        pos_ += 4;
        v.push_back(0);
      } else if (peek() == '-' || digit()) {
        const size_t start = pos_;
        validNumber();
        const std::string text(s_.substr(start, pos_ - start));
        errno = 0;
        const float f = std::strtof(text.c_str(), nullptr);
        if (std::isinf(f)) return false;
        v.push_back(f);
      } else {
        return false;
      }
      ws();
      if (s_[pos_++] == ']') return true;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<float>> got = base::ParseVectorDocument(text);
  const std::optional<std::vector<float>> want = Reference(text).Read();

  const base::Result<assets::Manifest> manifest = assets::decodeManifest(text);
  if (manifest.ok() && !Reference(text).Valid()) {
    std::fprintf(stderr, "manifest decoded from invalid JSON\n");
    std::abort();
  }
  if (Reference(text).IsNull() && (!manifest.ok() || !manifest->Files.empty())) {
    std::fprintf(stderr, "null document did not decode to an empty manifest\n");
    std::abort();
  }

  if (got.has_value() != want.has_value() || (got && !sameBits(*got, *want))) {
    std::fprintf(stderr, "reader disagrees with reference: got %s, want %s\n", got ? "vector" : "none",
                 want ? "vector" : "none");
    std::abort();
  }
  if (!got) return 0;

  base::JsonWriter w;
  w.BeginObject();
  w.Key("embedding");
  w.Float32Array(*got);
  w.EndObject();
  if (!w.ok()) std::abort();  // every accepted component is finite
  const std::optional<std::vector<float>> again = base::ParseVectorDocument(w.str());
  if (!again || !sameBits(*again, *got)) {
    std::fprintf(stderr, "written vector does not read back: %s\n", w.str().c_str());
    std::abort();
  }
  return 0;
}
