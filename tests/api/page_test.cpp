// The browser page's route: every file of ui/ served byte for byte from the
// program, the redirect, the security fields, cache validators, the request
// log, and no key needed in hosted mode.
#include "api/page.h"
#include "support/api_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/page_assets.h"
#include "api/server.h"
#include "speaker/engine.h"
#include "support/run.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using api_test::Header;
using api_test::MakeRequest;

class NoModel : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 2; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float>) override {
    return base::Error::New("the page never runs the model");
  }
};
using Fixture = api_test::ServerFixture<NoModel>;

// Reads the whole file in binary mode through its stream buffer, so the bytes compare exactly with
// a served body; a file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// These are the three security fields a page answer carries, compared with the exact policy
// constant and not a pattern.
void expectPageFields(const Response& r) {
  EXPECT_EQ(Header(r, "Content-Security-Policy"), kPagePolicy);
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(r, "Referrer-Policy"), "no-referrer");
}

// The expected set is every entry of ui/ on disk plus docs/scores.md, which is also served under
// /ui/; comparing its size with kPageAssetCount makes the test fail when a file is on disk but not
// in the program, or the reverse.
TEST(Page, EveryFileIsServedAsItIsInTheRepository) {
  const std::filesystem::path src = TINDREL_SOURCE_DIR;
  std::vector<std::pair<std::string, std::filesystem::path>> files = {{"scores.md", src / "docs" / "scores.md"}};
  for (const auto& e : std::filesystem::directory_iterator(src / "ui")) {
    files.emplace_back(e.path().filename().string(), e.path());
  }
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(kPageAssetCount, files.size());
  // A fixture with a key is hosted mode, yet no request below sends Authorization and each file
  // must still answer 200.
  Fixture f({"key"});  // hosted mode: the page still needs no key
  for (const auto& [name, path] : files) {
    SCOPED_TRACE(name);
    const Response r = f.serve(MakeRequest("GET", "/ui/" + name));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, readFile(path));
    expectPageFields(r);
    EXPECT_EQ(Header(r, "Cache-Control"), "no-cache");
    // The tag is 16 lowercase hex digits inside double quotes.
    EXPECT_THAT(Header(r, "ETag"), ::testing::MatchesRegex("\"[0-9a-f]{16}\""));
    const std::string ext = path.extension().string();
    // The expected type follows the file's extension; any other extension, such as scores.md's, is
    // plain UTF-8 text.
    const std::string want_type = ext == ".html" ? "text/html; charset=utf-8"
                                  : ext == ".svg" ? "image/svg+xml"
                                  : ext == ".css" ? "text/css; charset=utf-8"
                                  : ext == ".js"  ? "text/javascript; charset=utf-8"
                                                  : "text/plain; charset=utf-8";
    EXPECT_EQ(Header(r, "Content-Type"), want_type);
  }
  // The bare /ui/ serves index.html under the same tag as /ui/index.html, while two different
  // files carry different tags.
  const Response index = f.serve(MakeRequest("GET", "/ui/"));
  EXPECT_EQ(index.body, readFile(src / "ui" / "index.html"));
  EXPECT_EQ(Header(index, "ETag"), Header(f.serve(MakeRequest("GET", "/ui/index.html")), "ETag"));
  EXPECT_NE(Header(index, "ETag"), Header(f.serve(MakeRequest("GET", "/ui/scores.md")), "ETag"));
}

TEST(Page, RoutesAroundThePage) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // nullptr: not checked (an asset)
    const char* location;  // "<none>" when absent
    const char* allow;
  };
  // A path of /ui without the slash redirects to /ui/ and keeps the query, so /ui?k=v goes to
  // /ui/?k=v; HEAD gets the same redirect with an empty body. There is no nested lookup, so
  // /ui/ui/index.html is 404, and other methods get 405 with Allow "GET, HEAD".
  const Case kCases[] = {
      {"GET", "/ui", 301, "<a href=\"/ui/\">Moved Permanently</a>.\n\n", "/ui/", "<none>"},
      {"HEAD", "/ui", 301, "", "/ui/", "<none>"},
      {"GET", "/ui?k=v", 301, "<a href=\"/ui/?k=v\">Moved Permanently</a>.\n\n", "/ui/?k=v", "<none>"},
      {"GET", "/ui/", 200, nullptr, "<none>", "<none>"},
      {"HEAD", "/ui/app.js", 200, nullptr, "<none>", "<none>"},
      {"GET", "/ui/nothing.js", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/ui/ui/index.html", 404, "404 page not found\n", "<none>", "<none>"},
      {"POST", "/ui/", 405, "Method Not Allowed\n", "<none>", "GET, HEAD"},
      {"DELETE", "/ui", 405, "Method Not Allowed\n", "<none>", "GET, HEAD"},
  };
  Fixture f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = f.serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(Header(r, "Location"), c.location);
    EXPECT_EQ(Header(r, "Allow"), c.allow);
    if (c.status != 405) {
      expectPageFields(r);
    }
  }
  // Neighbours of the page's paths are not the page.
  for (const char* target : {"/uix", "/UI/", "/ui.html"}) {
    SCOPED_TRACE(target);
    const Response r = f.serve(MakeRequest("GET", target));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Header(r, "Content-Security-Policy"), "<none>");
  }
  // The router cleans paths under the page as anywhere else.
  const Response r = f.serve(MakeRequest("GET", "/ui//x/../app.js"));
  // Here the double slash collapses and x/.. drops out, so /ui//x/../app.js cleans to /ui/app.js.
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(Header(r, "Location"), "/ui/app.js");
}

TEST(Page, IfNoneMatchGetsNotModified) {
  Fixture f;
  const std::string tag = Header(f.serve(MakeRequest("GET", "/ui/style.css")), "ETag");
  struct Case {
    std::string if_none_match;
    int status;
  };
  // A match may be the exact tag, the weak W/ form, the tag inside a list, or the star. An
  // unquoted tag, a different tag or an empty field gets the full 200.
  const Case kCases[] = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"other\", " + tag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {tag.substr(1, tag.size() - 2), 200},  // unquoted
      {"", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.if_none_match);
    const Response r = f.serve(MakeRequest("GET", "/ui/style.css", "", {{"If-None-Match", c.if_none_match}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Header(r, "ETag"), tag);
    expectPageFields(r);
    // A 304 has no body and no Content-Type, but it keeps the ETag and the security fields.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(Header(r, "Content-Type"), "<none>");
    } else {
      EXPECT_FALSE(r.body.empty());
    }
  }
  // Another file's tag is not this file's.
  const std::string other = Header(f.serve(MakeRequest("GET", "/ui/app.js")), "ETag");
  EXPECT_EQ(f.serve(MakeRequest("GET", "/ui/style.css", "", {{"If-None-Match", other}})).status, 200);
}

// Decompresses by writing the bytes to a temporary directory and running the system gzip -dc. A
// nonzero exit returns the marker "<not gzip>" in place of content.
std::string gunzip(const std::string& gz) {
  testing_support::TempDir dir;
  const std::string in = dir.path() + "/in.gz", out = dir.path() + "/out";
  std::ofstream(in, std::ios::binary) << gz;
  if (std::system(("gzip -dc '" + in + "' > '" + out + "'").c_str()) != 0) return "<not gzip>";
  return readFile(out);
}

// A client that accepts gzip gets each file compressed at build time (when
// that is smaller), under a tag of its own; the same file as before
// otherwise. Both carry Vary, 304s too.
TEST(Page, CompressedForClientsThatAcceptIt) {
  Fixture f;
  // This counts the assets that have a build-time gzip form; the final check lets at most one
  // asset go without one.
  size_t compressed = 0;
  for (size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& a = kPageAssets[i];
    SCOPED_TRACE(std::string(a.name));
    const std::string target = "/ui/" + std::string(a.name);
    const Response plain = f.serve(MakeRequest("GET", target));
    const Response gz = f.serve(MakeRequest("GET", target, "", {{"Accept-Encoding", "gzip, deflate, br"}}));
    ASSERT_EQ(gz.status, 200);
    expectPageFields(gz);
    EXPECT_EQ(Header(gz, "Content-Type"), Header(plain, "Content-Type"));
    // An asset with no gzip form is served the same whether or not the client accepts gzip, and
    // without Vary, since its answer does not depend on Accept-Encoding.
    if (a.gzip.empty()) {
      EXPECT_EQ(gz.body, plain.body);
      EXPECT_EQ(Header(gz, "Content-Encoding"), "<none>");
      EXPECT_EQ(Header(gz, "Vary"), "<none>");
      continue;
    }
    ++compressed;
    EXPECT_EQ(Header(gz, "Content-Encoding"), "gzip");
    EXPECT_EQ(Header(gz, "Vary"), "Accept-Encoding");
    // The plain answer of a compressed asset also carries Vary, so a cache keeps the two forms
    // apart by Accept-Encoding.
    EXPECT_EQ(Header(plain, "Vary"), "Accept-Encoding");
    EXPECT_EQ(Header(plain, "Content-Encoding"), "<none>");
    EXPECT_LT(gz.body.size(), plain.body.size());
    EXPECT_EQ(gunzip(gz.body), plain.body);
    const std::string tag = Header(gz, "ETag");
    EXPECT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{16}\""));
    EXPECT_NE(tag, Header(plain, "ETag"));
    // Each representation is revalidated by its own tag.
    const Response again =
        f.serve(MakeRequest("GET", target, "", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}}));
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(Header(again, "Vary"), "Accept-Encoding");
    EXPECT_EQ(Header(again, "ETag"), tag);
    // The gzip tag sent without Accept-Encoding is checked against the plain form's different tag,
    // so it does not match and the answer is 200.
    EXPECT_EQ(f.serve(MakeRequest("GET", target, "", {{"If-None-Match", tag}})).status, 200);
  }
  // The page's text files all shrink.
  EXPECT_GE(compressed, kPageAssetCount - 1);
}

TEST(Page, AcceptEncoding) {
  struct Case {
    const char* value;
    bool gzip;
  };
  // Matching is case-insensitive, x-gzip counts as gzip, spaces around parameters are ignored, and
  // any q above zero accepts, for example 0.001. A q of zero in any spelling (0, 0.000, 0.)
  // refuses. The star speaks only for codings not named, so "gzip;q=0., *" refuses. "gzipx" is not
  // gzip, and a q after another parameter still counts.
  const Case kCases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.5, br", true},
      {"x-gzip", true},
      {" gzip ; q=1 ", true},
      {"*", true},
      {"identity, *;q=0.1", true},
      {"gzip;q=0.001", true},
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip; Q=0.000", false},
      {"gzip;q=0., *", false},  // gzip named: the star does not speak for it
      {"*;q=0", false},
      {"gzipx", false},
      {"gzip;level=9;q=0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(AcceptsGzip(c.value), c.gzip);
  }
}

TEST(Page, RequestsAreLoggedLikeAnyOtherAndKeysNever) {
  // The key "secret" is configured and sent as a bearer token on the first request. Each of the
  // three requests logs one line with its path and status, and no line may contain the key.
  Fixture f({"secret"});
  f.serve(MakeRequest("GET", "/ui/", "", {{"Authorization", "Bearer secret"}}));
  f.serve(MakeRequest("GET", "/ui"));
  f.serve(MakeRequest("GET", "/ui/missing"));
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_THAT(f.lines[0], HasSubstr(" msg=request method=GET path=/ui/ status=200 ms="));
  EXPECT_THAT(f.lines[1], HasSubstr(" msg=request method=GET path=/ui status=301 ms="));
  EXPECT_THAT(f.lines[2], HasSubstr(" msg=request method=GET path=/ui/missing status=404 ms="));
  for (const std::string& line : f.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace api
