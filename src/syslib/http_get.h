// HttpGet: one GET request over libcurl, with the behaviour of a standard
// HTTP client: TLS certificates verified, redirects followed (at most 10),
// proxies taken from the environment (http_proxy, https_proxy, no_proxy),
// one overall time limit covering the connection, redirects and the body,
// and cancellation through a base::Context. Only http and https addresses
// are fetched, also when redirected, and a request that begins on https
// follows redirects only to https ("redirect from https to http refused:
// \"<location>\""). Certificates are checked against the
// system's trust store, or against the bundle named by SSL_CERT_FILE and the
// directory named by SSL_CERT_DIR when those are set.
//
// The response reaches the caller through a sink: OnResponse once the final
// response's header block is complete (after any redirects), then OnData
// for each piece of the body as it arrives. Either may return false to stop
// the transfer; HttpGet then reports that it was stopped by the sink and
// nothing else.
//
// Runs on the caller's thread and blocks until the transfer ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace syslib {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final response's status code and announced content length (-1 when
  // none was announced).
  virtual bool OnResponse(long status, int64_t content_length) = 0;
  // The next `n` bytes of the body.
  virtual bool OnData(const char* data, size_t n) = 0;
};

struct GetRequest {
  std::string url;
  std::string user_agent;         // empty: no User-Agent header
  long timeout_ms = 0;            // overall limit; 0: none
  const base::Context* ctx = nullptr;  // optional
  size_t buffer_size = 0;         // preferred size of each OnData piece; 0: the library's
};

struct GetOutcome {
  // The final response's header block was received (OnResponse was called).
  bool responded = false;
  // The sink returned false.
  bool stopped_by_sink = false;
  // When the transfer failed for another reason: before a response,
  // "Get \"<url>\": <cause>"; after it (while reading the body), the cause
  // alone. A cancellation's cause is base::ErrCanceled(). Ok otherwise.
  base::Error err;
};

// Performs the request. Fails outright only when libcurl cannot be loaded
// or set up (that error); every transfer outcome is in the GetOutcome.
base::Result<GetOutcome> HttpGet(const GetRequest& req, ResponseSink& sink);

}  // namespace syslib
