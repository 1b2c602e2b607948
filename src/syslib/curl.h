// libcurl, opened at run time by its soname (libcurl.so.4) and bound
// through a symbol table, so that only the commands that talk HTTP pay for
// loading it and the TLS stack behind it.
//
// Curl() opens the library, binds the entry points below and runs
// curl_global_init, once per process; every call returns the outcome of the
// first. The entry points keep libcurl's own signatures and types
// (curl/curl.h), so the library's documentation applies to them as written.
//
// Thread safety: Curl() may be called from any thread; the bound functions
// are as thread-safe as libcurl's (one easy handle per thread).
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace syslib {

// The soname that is opened.
inline constexpr const char* kCurlLib = "libcurl.so.4";

struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* curl) = nullptr;
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
  void (*easy_cleanup)(CURL* curl) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
};

// The bound library, or the error "libcurl.so.4: <loader's text>" (also
// for a missing symbol, "libcurl.so.4: <symbol>: <text>").
base::Result<const CurlApi*> Curl();

}  // namespace syslib
