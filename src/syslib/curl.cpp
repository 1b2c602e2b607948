#include "syslib/curl.h"

#include <mutex>
#include <string>

#include "base/dynlib.h"

namespace syslib {

namespace {

inline constexpr base::SymbolBinding<CurlApi> kCurlTable[] = {
    {"curl_global_init", &base::BindSlot<&CurlApi::global_init>},
    {"curl_easy_init", &base::BindSlot<&CurlApi::easy_init>},
    {"curl_easy_setopt", &base::BindSlot<&CurlApi::easy_setopt>},
    {"curl_easy_perform", &base::BindSlot<&CurlApi::easy_perform>},
    {"curl_easy_getinfo", &base::BindSlot<&CurlApi::easy_getinfo>},
    {"curl_easy_cleanup", &base::BindSlot<&CurlApi::easy_cleanup>},
    {"curl_easy_strerror", &base::BindSlot<&CurlApi::easy_strerror>},
};

base::Error load(CurlApi& api) {
  base::Result<void*> lib = base::OpenLibrary(kCurlLib, false);
  if (!lib.ok()) return base::Error::Wrap(std::string(kCurlLib) + ": " + lib.error().text(), lib.error());
  if (base::Error err = base::BindSymbols(*lib, kCurlTable, api); !err.ok()) {
    return base::Error::Wrap(std::string(kCurlLib) + ": " + err.text(), err);
  }
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Error::New(std::string(kCurlLib) + ": init: " + api.easy_strerror(rc));
  }
  return base::Error();
}

}  // namespace

base::Result<const CurlApi*> Curl() {
  static CurlApi api;
  static base::Error outcome;
  static std::once_flag once;
  std::call_once(once, [] { outcome = load(api); });
  if (!outcome.ok()) return outcome;
  return &api;
}

}  // namespace syslib
