// Sha256: a running SHA-256 digest, computed by OpenSSL's libcrypto, which
// is opened at run time by its soname (libcrypto.so.3) on first use.
//
//   base::Result<syslib::Sha256> h = syslib::Sha256::New();
//   if (!h.ok()) return h.error();
//   h->Update(data, n);             // as often as needed
//   std::string hex = h->HexDigest();  // 64 lowercase hex digits
//
// Move-only; one Sha256 must not be used from two threads at once.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace syslib {

// The soname that is opened.
inline constexpr const char* kCryptoLib = "libcrypto.so.3";

class Sha256 {
 public:
  Sha256() = default;  // no digest: every call fails
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // A digest of no input yet. Error: "libcrypto.so.3: <loader's text>" when
  // the library cannot be loaded, "sha256: <reason>" when it refuses.
  static base::Result<Sha256> New();

  // Feeds `n` bytes. Error: "sha256: update failed".
  base::Error Update(const void* data, size_t n);

  // Ends the digest and returns it as 64 lowercase hexadecimal digits. Call
  // once; Update and HexDigest afterwards fail.
  base::Result<std::string> HexDigest();

 private:
  explicit Sha256(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;  // EVP_MD_CTX*
  bool done_ = false;
};

// The SHA-256 digest of the file at `path`, as 64 lowercase hexadecimal
// digits. Errors: the file's, or Sha256's.
base::Result<std::string> FileSha256(const std::string& path);

}  // namespace syslib
