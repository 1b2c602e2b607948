#include <algorithm>
#include <string>

#include "base/flags.h"
#include "base/fs.h"
#include "base/trim.h"
#include "cli/commands.h"
#include "syslib/http_get.h"

namespace cli {

namespace {

constexpr const char* kHealthRoute = "/api/health";
constexpr long kHealthTimeoutMs = 5000;
constexpr size_t kHealthBodyLimit = 4096;

// Keeps the status and the first 4096 bytes of the body, then stops.
class CappedBody : public syslib::ResponseSink {
 public:
  bool OnResponse(long status, int64_t) override {
    status_ = status;
    return true;
  }
  bool OnData(const char* data, size_t n) override {
    const size_t take = std::min(n, kHealthBodyLimit - body_.size());
    body_.append(data, take);
    return body_.size() < kHealthBodyLimit;
  }
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_ = 0;
  std::string body_;
};

}  // namespace

base::Error cmdHealth(const Args& args) {
  base::FlagSet fs("health");
  std::string* url = fs.String("url", "http://127.0.0.1:8080", "server base URL");
  // Parsed as given: a positional argument ends the flags.
  if (base::Error err = fs.Parse(args); !err.ok()) return err;

  std::string base_url = *url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  syslib::GetRequest req;
  req.url = base_url + kHealthRoute;
  req.timeout_ms = kHealthTimeoutMs;
  CappedBody body;
  base::Result<syslib::GetOutcome> got = syslib::HttpGet(req, body);
  if (!got.ok()) return got.error();
  // A body that breaks off counts with what arrived; only a request that
  // got no answer fails here.
  if (!got->responded) return got->err;

  if (body.status() == 200) {
    (void)base::WriteStdout(body.body());
    return base::Error();
  }
  return base::Error::New("health: HTTP " + std::to_string(body.status()) + ": " +
                          std::string(base::TrimSpace(body.body())));
}

}  // namespace cli
