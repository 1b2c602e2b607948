// Download and Verify against real HTTP and HTTPS servers on 127.0.0.1
// (tests/support/http_fixture.py).
#include "assets/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/run.h"
#include "support/server.h"
#include "syslib/sha256.h"

namespace assets {
namespace {

using testing_support::TempDir;
using testing_support::TestServer;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a path that cannot be opened gives an empty string, so absence is
// checked with fs::exists instead.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Hex SHA-256 of the bytes, used to build the digests that the test assets pin.
std::string sha256(const std::string& bytes) {
  base::Result<syslib::Sha256> h = syslib::Sha256::New();
  (void)h->Update(bytes.data(), bytes.size());
  return *h->HexDigest();
}

// Files other than the given ones in a directory (leftover ".part" files).
std::vector<std::string> names(const std::string& dir) {
  // Returns every entry name, sorted, so a test can compare it with an exact list and catch any
  // temporary file left beside the destination.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned umaskNow() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once. Mode checks
  // use it to allow for the runner's mask.
  const mode_t m = umask(0);
  umask(m);
  return m;
}

unsigned modeOf(const std::string& path) {
  // Only the permission bits are kept. A failed stat is recorded as a test failure and leaves st
  // zeroed, so the mode then reads 0.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3 MiB of varied bytes: several reads, and a progress line that moves.
    content_.resize(3 << 20);
    // 3 << 20 is 3145728 bytes. The multiply and shift vary the bytes along the file, so a dropped
    // or reordered chunk changes the digest.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 2654435761u) >> 13);
    root_.Write("model.onnx", content_);
    root_.Write("empty", "");
  }
  Asset asset(const std::string& path, const std::string& digest) const {
    // The declared size 26500000 differs on purpose from the 3145728 bytes served, so a test can
    // tell whether a reported total came from the response or from the asset.
    return Asset{"model.onnx", server_.base() + path, digest, 26500000};
  }

  TempDir root_;
  // Members are built in declaration order, and the server takes root_.path(), so root_ must stay
  // above server_.
  TestServer server_{root_.path()};
  std::string content_;
  // Never cancelled. The cancellation tests make their own Context.
  base::Context ctx_;
};

TEST_F(DownloadTest, StreamsVerifiesAndMovesIntoPlace) {
  TempDir out;
  const std::string dest = out.path() + "/new/dir/model.onnx";
  std::vector<std::pair<int64_t, int64_t>> calls;
  base::Error err = Download(ctx_, asset("/files/model.onnx", sha256(content_)), dest,
                             [&](int64_t got, int64_t total) { calls.emplace_back(got, total); });
  // ASSERT stops the test here on failure, because every later check reads the installed file.
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(slurp(dest) == content_);
  EXPECT_EQ(modeOf(dest), 0644u) << "set after creation, whatever the umask";
  // Download creates the missing parents "new" and "new/dir". They get 0755 filtered by the umask,
  // unlike the file, whose mode is set explicitly.
  EXPECT_EQ(modeOf(out.path() + "/new/dir"), 0755u & ~umaskNow());
  // Only the final name remains, so no temporary file survives a success.
  EXPECT_EQ(names(out.path() + "/new/dir"), std::vector<std::string>{"model.onnx"});
  ASSERT_FALSE(calls.empty());
  int64_t last = 0;
  for (auto [got, total] : calls) {
    // Progress must grow on every call and end at exactly 3145728, so the callback receives
    // cumulative counts rather than per-read amounts.
    EXPECT_GT(got, last);
    EXPECT_EQ(total, static_cast<int64_t>(content_.size())) << "the announced length is the total";
    last = got;
  }
  EXPECT_EQ(last, static_cast<int64_t>(content_.size()));
}

TEST_F(DownloadTest, WithoutALengthTheAssetSizeIsTheTotal) {
  TempDir out;
  int64_t seen_total = -1;
  // /nolength serves the same bytes without a length. The callback's total therefore falls back to
  // the asset's 26500000, not the 3145728 actually read.
  base::Error err = Download(ctx_, asset("/nolength/model.onnx", sha256(content_)), out.path() + "/m",
                             [&](int64_t, int64_t total) { seen_total = total; });
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(seen_total, 26500000);
  EXPECT_TRUE(slurp(out.path() + "/m") == content_);
}

TEST_F(DownloadTest, EmptyBodyWithTheEmptyDigestIsAccepted) {
  TempDir out;
  int calls = 0;
  // sha256("") is the digest of no bytes. An empty body pinned to it must still produce an empty
  // file at the destination.
  base::Error err = Download(ctx_, asset("/files/empty", sha256("")), out.path() + "/e",
                             [&](int64_t, int64_t) { ++calls; });
  ASSERT_TRUE(err.ok()) << err.text();
  // With nothing read, the callback is never invoked, not even once with zero.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::exists(out.path() + "/e"));
  EXPECT_EQ(fs::file_size(out.path() + "/e"), 0u);
}

TEST_F(DownloadTest, RedirectsAreFollowedWithTheUserAgentKept) {
  TempDir out;
  // After three redirects the endpoint answers with the request's User-Agent as its body. The
  // digest of "tindrel" therefore matches only if that header reached the last hop unchanged. A
  // null callback is accepted.
  base::Error err = Download(ctx_, asset("/redirect/3/ua/x", sha256("tindrel")), out.path() + "/ua", nullptr);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(slurp(out.path() + "/ua"), "tindrel");
}

TEST_F(DownloadTest, FailuresLeaveNoPartialFileAndTheDestinationUntouched) {
  const std::string good = sha256(content_);
  const std::string url404 = server_.base() + "/s404/model.onnx";
  const std::string url500 = server_.base() + "/s500/model.onnx";
  std::string upper = good;
  // Upper-casing the correct hex digest makes it fail: the comparison is exact, and the error
  // echoes the pinned value as given.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 zeros have the length of a hex SHA-256, so this case gets as far as the comparison.
  const std::string wrong(64, '0');
  struct Case {
    const char* what;
    std::string path, digest, want;  // want: the exact error, or a prefix ending in "…"
  } const kCases[] = {
      {"404", "/s404/model.onnx", good, "assets: get " + url404 + ": HTTP 404"},
      {"500", "/s500/model.onnx", good, "assets: get " + url500 + ": HTTP 500"},
      {"mismatch", "/files/model.onnx", wrong,
       "assets: model.onnx: checksum mismatch\n  want " + wrong + "\n  got  " + good},
      {"upper-case digest", "/files/model.onnx", upper,
       "assets: model.onnx: checksum mismatch\n  want " + upper + "\n  got  " + good},
      {"redirect loop", "/loop/x", good,
       "assets: get " + server_.base() + "/loop/x: Get \"" + server_.base() + "/loop/x\": …"},
      {"too many redirects", "/redirect/11/files/model.onnx", good, "assets: get …"},
      {"connection refused", "", good, "assets: get http://127.0.0.1:1/x: Get \"http://127.0.0.1:1/x\": …"},
      {"not http", "", good, "assets: get ftp://127.0.0.1/x: Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    const std::string dest = out.path() + "/model.onnx";
    // A previous file at the destination must survive every failure, byte for byte.
    std::ofstream(dest) << "previous";
    Asset a = asset(c.path, c.digest);
    // Two cases replace the URL: port 1 on loopback, where a refused connection is expected, and a
    // scheme the client does not handle.
    if (std::string(c.what) == "connection refused") a.URL = "http://127.0.0.1:1/x";
    if (std::string(c.what) == "not http") a.URL = "ftp://127.0.0.1/x";
    base::Error err = Download(ctx_, a, dest, nullptr);
    ASSERT_FALSE(err.ok());
    const std::string_view ellipsis = "…";
    // A want ending in "…" means a prefix check. The ellipsis takes three bytes in UTF-8, so the
    // suffix test compares byte lengths.
    if (c.want.size() >= ellipsis.size() && c.want.compare(c.want.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      const std::string prefix = c.want.substr(0, c.want.size() - ellipsis.size());
      // rfind from position 0 can only match at the start, so this checks that the error begins
      // with the prefix. The next check requires more text after it.
      EXPECT_EQ(err.text().rfind(prefix, 0), 0u) << err.text();
      EXPECT_GT(err.text().size(), prefix.size());
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    EXPECT_EQ(slurp(dest), "previous");
    // The directory still holds only the old file, so no partial download is left behind.
    EXPECT_EQ(names(out.path()), std::vector<std::string>{"model.onnx"});
  }
}

TEST_F(DownloadTest, RefusesAnUnpinnedFileBeforeTouchingAnything) {
  TempDir out;
  const std::string dest = out.path() + "/sub/model.onnx";
  // An empty digest is refused before any directory is made, so "sub" must not appear.
  EXPECT_EQ(Download(ctx_, asset("/files/model.onnx", ""), dest, nullptr).text(),
            "assets: refusing to download a file without a checksum");
  EXPECT_FALSE(fs::exists(out.path() + "/sub"));
  // A regular file used as a parent makes creating "d" fail. The system error comes back
  // unchanged, naming the file.
  const std::string file = out.Write("plain", "x");
  EXPECT_EQ(Download(ctx_, asset("/files/model.onnx", sha256(content_)), file + "/d/m", nullptr).text(),
            "mkdir " + file + ": not a directory");
}

TEST_F(DownloadTest, CancellationStopsAStalledTransferAtEitherEnd) {
  struct Case {
    const char* what;
    std::string path, want_prefix;
  } const kCases[] = {
      {"before the response", "/silent/x", "assets: get " + server_.base() + "/silent/x: Get \""},
      {"during the body", "/stall/model.onnx", "assets: read " + server_.base() + "/stall/model.onnx: context canceled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    base::Context ctx;
    // The canceller fires after 400 ms. /silent never answers and /stall stops partway through the
    // body, so each Download blocks until the context is cancelled.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ctx.Cancel();
    });
    base::Error err = Download(ctx, asset(c.path, sha256(content_)), out.path() + "/m", nullptr);
    // A joinable std::thread destroyed at scope end would terminate the program, and the lambda
    // refers to ctx, which must outlive it.
    canceller.join();
    EXPECT_EQ(err.text().rfind(c.want_prefix, 0), 0u) << err.text();
    // The two messages differ by stage, yet each wraps the cancellation error, so Is finds it.
    EXPECT_TRUE(err.Is(base::ErrCanceled()));
    EXPECT_TRUE(fs::is_empty(out.path())) << "no partial file";
  }
}

TEST(DownloadTls, TrustedCertificateWorksAnUntrustedOneFails) {
  TempDir certs;
  // Writes a self-signed certificate and key into certs. The tls server uses them, and no trust
  // store knows the certificate yet.
  testing_support::MakeSelfSignedCert(certs.path());
  TempDir root;
  root.Write("f", "secret bytes");
  TestServer tls(root.path(), certs.path() + "/cert.pem", certs.path() + "/key.pem");
  const Asset a{"f", tls.base() + "/files/f", sha256("secret bytes"), 12};
  base::Context ctx;

  TempDir out;
  // Without SSL_CERT_FILE the handshake is rejected during the request, and nothing is written.
  base::Error untrusted = Download(ctx, a, out.path() + "/f", nullptr);
  EXPECT_EQ(untrusted.text().rfind("assets: get " + a.URL + ": Get \"" + a.URL + "\": ", 0), 0u) << untrusted.text();
  EXPECT_TRUE(fs::is_empty(out.path()));

  // The bundle named by SSL_CERT_FILE is trusted, as by other clients.
  setenv("SSL_CERT_FILE", (certs.path() + "/cert.pem").c_str(), 1);
  base::Error trusted = Download(ctx, a, out.path() + "/f", nullptr);
  // Unset right after the call, before the assertion that could end the test, so the variable does
  // not leak into later tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.ok()) << trusted.text();
  EXPECT_EQ(slurp(out.path() + "/f"), "secret bytes");
}

TEST(DownloadTls, ARedirectNeverLeavesHttpsForHttp) {
  // An https mirror that sends the client to plain http: the same file is
  // there, and its digest would match, but the answer from plain http could
  // come from anyone on the path. Within https, and from http to https,
  // redirects are followed as ever.
  TempDir certs;
  testing_support::MakeSelfSignedCert(certs.path());
  TempDir root;
  root.Write("f", "secret bytes");
  TestServer tls(root.path(), certs.path() + "/cert.pem", certs.path() + "/key.pem");
  TestServer plain(root.path());
  // host:port strings are spliced into /away/<scheme>/<host>/... paths. Such a path redirects to
  // that scheme and host, carrying the rest of the path.
  const std::string tls_host = "127.0.0.1:" + std::to_string(tls.port());
  const std::string plain_host = "127.0.0.1:" + std::to_string(plain.port());
  // Set once for the whole table, so the tls server's certificate is trusted in every case.
  setenv("SSL_CERT_FILE", (certs.path() + "/cert.pem").c_str(), 1);
  struct Case {
    const char* what;
    std::string url;
    std::string want;  // the error, or "" for success
  } const kCases[] = {
      {"https to http", tls.base() + "/away/http/" + plain_host + "/files/f",
       "assets: get " + tls.base() + "/away/http/" + plain_host + "/files/f: Get \"" + tls.base() + "/away/http/" +
           plain_host + "/files/f\": redirect from https to http refused: \"http://" + plain_host + "/files/f\""},
      {"https to http, upper-case scheme", tls.base() + "/away/HTTP/" + plain_host + "/files/f",
       "assets: get " + tls.base() + "/away/HTTP/" + plain_host + "/files/f: Get \"" + tls.base() + "/away/HTTP/" +
           plain_host + "/files/f\": redirect from https to http refused: \"HTTP://" + plain_host + "/files/f\""},
      {"https to http after an https hop", tls.base() + "/redirect/1/away/http/" + plain_host + "/files/f",
       "assets: get " + tls.base() + "/redirect/1/away/http/" + plain_host + "/files/f: Get \"" + tls.base() +
           "/redirect/1/away/http/" + plain_host + "/files/f\": redirect from https to http refused: \"http://" +
           plain_host + "/files/f\""},
      {"https to https", tls.base() + "/away/https/" + tls_host + "/files/f", ""},
      {"http to https", plain.base() + "/away/https/" + tls_host + "/files/f", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    base::Context ctx;
    const Asset a{"f", c.url, sha256("secret bytes"), 12};
    base::Error err = Download(ctx, a, out.path() + "/f", nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(slurp(out.path() + "/f"), "secret bytes");
    } else {
      // Refused cases must fail with the exact message, which quotes the http target as sent
      // (upper-case scheme included), and must write nothing.
      EXPECT_EQ(err.text(), c.want);
      EXPECT_TRUE(fs::is_empty(out.path()));
    }
  }
  unsetenv("SSL_CERT_FILE");
}

TEST(Verify, DigestOfAFileOnDisk) {
  TempDir d;
  const std::string path = d.Write("other-name.onnx", "abc");
  // The expected digest of the three bytes "abc"; the first Verify must accept it.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Asset a{"model.onnx", "", abc, 0};
  EXPECT_TRUE(Verify(a, path).ok());
  a.SHA256 = std::string(64, 'f');
  // The mismatch message names the file on disk, other-name.onnx, not the asset's name. It gives
  // the wanted digest before the computed one.
  EXPECT_EQ(Verify(a, path).text(),
            "assets: other-name.onnx: checksum mismatch\n  want " + a.SHA256 + "\n  got  " + abc);
  // Open and read failures return the system message prefixed by the operation and path. A
  // directory opens, then fails on read.
  EXPECT_EQ(Verify(a, d.path() + "/absent").text(), "open " + d.path() + "/absent: no such file or directory");
  EXPECT_EQ(Verify(a, d.path()).text(), "read " + d.path() + ": is a directory");
}

}  // namespace
}  // namespace assets
