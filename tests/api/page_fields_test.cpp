// The page's security fields on the router's own answers under /ui.
#include "api/page_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "api/page.h"
#include "support/api_fixture.h"

namespace api {
namespace {

class NoModel : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 2; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float>) override {
    return base::Error::New("not used");
  }
};

TEST(PageFields, EveryAnswerUnderThePageCarriesThem) {
  api_test::ServerFixture<NoModel> f;
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool fields;
  };
  const Case kCases[] = {
      {"GET", "/ui/", 200, true},         // the page's own
      {"GET", "/ui/nope.js", 404, true},  // the page's own 404
      {"POST", "/ui/", 405, true},        // the router's, for another method
      {"DELETE", "/ui", 405, true},
      {"GET", "/ui//app.js", 301, true},  // the router's, cleaning the path
      {"GET", "/ui/./", 301, true},
      {"GET", "/ui%2Fapp.js", 404, true},  // no route's, but under /ui/ once decoded
      {"GET", "/api/health", 200, false},
      {"POST", "/api/health", 405, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r = api_test::MakeRequest(c.method, c.target);
    r.raw_path = c.target;
    const Response got = f.serve(r);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(api_test::Header(got, "Content-Security-Policy"), c.fields ? std::string(kPagePolicy) : "<none>");
    EXPECT_EQ(api_test::Header(got, "Referrer-Policy"), c.fields ? "no-referrer" : "<none>");
    if (c.fields) {
      EXPECT_EQ(api_test::Header(got, "X-Content-Type-Options"), "nosniff");
    }
    int policies = 0;
    for (const auto& [name, value] : got.headers) policies += EqualFold(name, "Content-Security-Policy");
    EXPECT_EQ(policies, c.fields ? 1 : 0);
  }
}

}  // namespace
}  // namespace api
