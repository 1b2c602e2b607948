/*
 * Computes SHA-256 through libcrypto's EVP functions, which are bound by name on first use and
 * kept for the life of the process. crypto() resolves the table once. Each Sha256 owns one EVP
 * context: New creates and initialises it, Update feeds it, and HexDigest finishes it and marks it
 * done so that later calls fail. FileSha256 streams a file through one digest in 1 MiB reads.
 */
#include "syslib/sha256.h"

#include <utility>

#include "base/dynlib.h"
#include "base/file.h"

namespace syslib {

namespace {

// The EVP entry points, with the library's opaque types as void.
struct CryptoApi {
  void* (*md_ctx_new)() = nullptr;
  void (*md_ctx_free)(void* ctx) = nullptr;
  const void* (*sha256)() = nullptr;
  int (*digest_init_ex)(void* ctx, const void* type, void* engine) = nullptr;
  int (*digest_update)(void* ctx, const void* data, size_t n) = nullptr;
  int (*digest_final_ex)(void* ctx, unsigned char* md, unsigned int* n) = nullptr;
};

inline constexpr base::SymbolBinding<CryptoApi> kCryptoTable[] = {
    {"EVP_MD_CTX_new", &base::BindSlot<&CryptoApi::md_ctx_new>},
    {"EVP_MD_CTX_free", &base::BindSlot<&CryptoApi::md_ctx_free>},
    {"EVP_sha256", &base::BindSlot<&CryptoApi::sha256>},
    {"EVP_DigestInit_ex", &base::BindSlot<&CryptoApi::digest_init_ex>},
    {"EVP_DigestUpdate", &base::BindSlot<&CryptoApi::digest_update>},
    {"EVP_DigestFinal_ex", &base::BindSlot<&CryptoApi::digest_final_ex>},
};

base::Result<const CryptoApi*> crypto() {
  // A function-local static is bound once, even when the first calls are concurrent. A failed load
  // is kept too, so later calls return the same error without trying again.
  static const base::Result<CryptoApi> api = base::BindLibrary(kCryptoLib, kCryptoTable);
  if (!api.ok()) return api.error();
  return &*api;
}

}  // namespace

Sha256::~Sha256() {
  // ctx_ is non-null only after New succeeded, and New needs crypto() to succeed, so this
  // unchecked dereference is reached only with the library bound.
  if (ctx_ != nullptr) (*crypto())->md_ctx_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), done_(other.done_) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) (*crypto())->md_ctx_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    done_ = other.done_;
  }
  return *this;
}

base::Result<Sha256> Sha256::New() {
  base::Result<const CryptoApi*> api = crypto();
  if (!api.ok()) return api.error();
  void* ctx = (*api)->md_ctx_new();
  if (ctx == nullptr) return base::Error::New("sha256: out of memory");
  // h owns the context before initialisation, so a failed init still frees the context through h's
  // destructor.
  Sha256 h(ctx);
  if ((*api)->digest_init_ex(ctx, (*api)->sha256(), nullptr) != 1) {
    return base::Error::New("sha256: init failed");
  }
  return h;
}

base::Error Sha256::Update(const void* data, size_t n) {
  if (ctx_ == nullptr || done_ || (*crypto())->digest_update(ctx_, data, n) != 1) {
    return base::Error::New("sha256: update failed");
  }
  return base::Error();
}

base::Result<std::string> Sha256::HexDigest() {
  unsigned char md[32];
  unsigned int n = 0;
  // done_ makes a second call fail instead of finalising the context again. A length other than 32
  // is refused as well.
  if (ctx_ == nullptr || done_ || (*crypto())->digest_final_ex(ctx_, md, &n) != 1 || n != 32) {
    return base::Error::New("sha256: final failed");
  }
  done_ = true;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    // The high nibble comes first: the byte 0xa7 becomes 'a' then '7'.
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 15];
  }
  return hex;
}

base::Result<std::string> FileSha256(const std::string& path) {
  base::Result<base::File> f = base::File::Open(path);
  if (!f.ok()) return f.error();
  base::Result<Sha256> digest = Sha256::New();
  if (!digest.ok()) return digest.error();
  std::string buf(size_t{1} << 20, '\0');
  for (;;) {
    base::Result<size_t> n = f->Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    // A read of 0 bytes is the end of the file, so an empty file gives the digest of no input.
    if (*n == 0) break;
    if (base::Error err = digest->Update(buf.data(), *n); !err.ok()) return err;
  }
  return digest->HexDigest();
}

}  // namespace syslib
