/*
 * Opens libcurl once per process: BindLibrary fills each CurlApi slot named in the table, then
 * curl_global_init runs before Curl hands out the functions, and the success or error is kept in a
 * function-local static.
 */
#include "syslib/curl.h"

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

base::Result<CurlApi> load() {
  base::Result<CurlApi> api = base::BindLibrary(kCurlLib, kCurlTable);
  if (!api.ok()) return api;
  // A failed global init makes the whole load an error, with text from the just-bound strerror.
  if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Error::New(std::string(kCurlLib) + ": init: " + api->easy_strerror(rc));
  }
  return api;
}

}  // namespace

base::Result<const CurlApi*> Curl() {
  static const base::Result<CurlApi> api = load();
  if (!api.ok()) return api.error();
  return &*api;
}

}  // namespace syslib
