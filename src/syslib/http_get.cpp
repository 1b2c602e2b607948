#include "syslib/http_get.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "syslib/curl.h"

namespace syslib {

namespace {

struct Transfer {
  const CurlApi* curl = nullptr;
  CURL* handle = nullptr;
  ResponseSink* sink = nullptr;
  const base::Context* ctx = nullptr;
  bool location = false;  // the response being received names a Location
  bool https = false;     // the request began on https
  std::string downgrade;  // a Location that would leave https for http
  bool responded = false;
  bool stopped_by_sink = false;
  bool cancelled = false;
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl hands over every header line of every response, the redirects'
// and interim (1xx) ones included; the empty line ends a block.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (startsWithNoCase(line, "http/")) {
    t->location = false;
    t->downgrade.clear();
  } else if (startsWithNoCase(line, "location:")) {
    t->location = true;
    // A relative or scheme-relative Location keeps the scheme; libcurl
    // refuses the others (see HttpGet), this only names the refusal.
    std::string_view to = line.substr(9);
    while (!to.empty() && (to.front() == ' ' || to.front() == '\t')) to.remove_prefix(1);
    while (!to.empty() && (to.back() == '\r' || to.back() == '\n' || to.back() == ' ')) to.remove_suffix(1);
    if (t->https && startsWithNoCase(to, "http:")) t->downgrade = std::string(to);
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;
    // A redirect with somewhere to go is followed (or fails as one too
    // many); it is not the answer.
    if (isFollowedRedirect(status) && t->location) return size * n;
    if (!t->responded) {
      t->responded = true;
      curl_off_t length = -1;
      t->curl->easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (!t->sink->OnResponse(status, length)) {
        t->stopped_by_sink = true;
        return 0;
      }
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->responded) {
    // A response without a header block (HTTP/0.9) is not accepted.
    t->stopped_by_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->sink->OnData(data, size * n)) {
    t->stopped_by_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// Called by libcurl about once a second while idle and after every piece
// of data; a non-zero return stops the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx != nullptr && t->ctx->Done()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// "unsupported protocol scheme" unless the address is http or https, as a
// standard client answers before it connects.
base::Error checkScheme(const std::string& url) {
  const size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::string lower = scheme;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "http" || lower == "https") return base::Error();
  return base::Error::New("unsupported protocol scheme \"" + scheme + "\"");
}

}  // namespace

base::Result<GetOutcome> HttpGet(const GetRequest& req, ResponseSink& sink) {
  GetOutcome out;
  const std::string prefix = "Get " + base::Quote(req.url) + ": ";
  if (base::Error err = checkScheme(req.url); !err.ok()) {
    out.err = base::Error::Wrap(prefix + err.text(), err);
    return out;
  }
  base::Result<const CurlApi*> curl = Curl();
  if (!curl.ok()) return curl.error();
  const CurlApi& c = **curl;
  std::unique_ptr<CURL, void (*)(CURL*)> handle(c.easy_init(), c.easy_cleanup);
  if (!handle) return base::Error::New("libcurl: cannot create a transfer");
  CURL* h = handle.get();

  Transfer t;
  t.curl = &c;
  t.handle = h;
  t.sink = &sink;
  t.ctx = req.ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  c.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Nothing but http and https (libcurl 7.85 and later), and a redirect
  // never to a weaker scheme: what began on https stays on https, so
  // nobody on the path can answer for the server.
  t.https = startsWithNoCase(req.url, "https:");
  if (c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, t.https ? "https" : "http,https") != CURLE_OK) {
    return base::Error::New("libcurl: cannot restrict protocols (version 7.85 or later needed)");
  }
  if (!req.user_agent.empty()) c.easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
  if (req.timeout_ms > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  if (req.buffer_size > 0) c.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.buffer_size));
  // The usual variables for a private trust store, as other clients on the
  // platform read them.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    c.easy_setopt(h, CURLOPT_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    c.easy_setopt(h, CURLOPT_CAPATH, d);
  }
  // A proxy's answer to CONNECT is not the server's response.
  c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  c.easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = c.easy_perform(h);
  out.responded = t.responded;
  out.stopped_by_sink = t.stopped_by_sink;
  if (rc == CURLE_OK || t.stopped_by_sink) return out;

  base::Error cause;
  if (t.cancelled || (req.ctx != nullptr && req.ctx->Done())) {
    cause = base::ErrCanceled();
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && !t.downgrade.empty()) {
    cause = base::Error::WithCode("redirect from https to http refused: " + base::Quote(t.downgrade), rc);
  } else {
    cause = base::Error::WithCode(errbuf[0] != '\0' ? errbuf : c.easy_strerror(rc), rc);
  }
  out.err = t.responded ? cause : base::Error::Wrap(prefix + cause.text(), cause);
  return out;
}

}  // namespace syslib
