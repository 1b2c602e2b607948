/*
 * Serves the page's compiled-in files: page() redirects the bare path, looks the rest of the path
 * up in the asset table, picks the gzip form when some Accept-Encoding header admits it, and
 * answers 304 when If-None-Match names the chosen form's tag. AcceptsGzip and EtagMatches split
 * their header values on commas and semicolons by slicing string_views. Every answer, the redirect
 * and the 404 included, gets the security fields from addPageFields.
 */
#include "api/page.h"

#include <optional>
#include <string>

#include "api/page_assets.h"
#include "api/server.h"

namespace api {
namespace {

void addPageFields(Response& r) {
  r.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

const PageAsset* findAsset(std::string_view name) {
  // An empty name, a request for "/ui/" itself, serves index.html.
  if (name.empty()) name = "index.html";
  // Linear scan with exact, case-sensitive comparison: "/ui/Index.html" is a 404.
  for (size_t i = 0; i < kPageAssetCount; ++i) {
    if (kPageAssets[i].name == name) return &kPageAssets[i];
  }
  return nullptr;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view lowerTrimmed(std::string_view s, std::string& buf) {
  s = trimSpace(s);
  buf.assign(s);
  // ASCII-only lowercasing. The returned view points into buf, which the next call overwrites, so
  // AcceptsGzip copies it into coding.
  for (char& c : buf) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return buf;
}

// Whether a weight's text reads zero: "0" with at most three zeros after a
// point.
bool zeroWeight(std::string_view q) {
  // Traced: "0.000" leaves ".000" (4 chars, all zeros after the point), so zero; "0.0001" is too
  // long and "0.5" has a nonzero digit, so neither is zero; "1" fails at once.
  if (q.empty() || q[0] != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q[0] != '.' || q.size() > 4) return false;
  return q.substr(1).find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  // Unset means not named. gzip records whether any gzip item was acceptable; any records the last
  // "*" item's verdict.
  std::optional<bool> gzip, any;
  std::string buf;
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string coding(lowerTrimmed(item.substr(0, semi), buf));
    bool acceptable = true;
    // Every parameter is scanned, so a later q= replaces an earlier one's verdict.
    for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1); !params.empty();) {
      const size_t next = params.find(';');
      const std::string_view param = trimSpace(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        acceptable = !zeroWeight(trimSpace(param.substr(2)));
      }
    }
    if (coding == "gzip" || coding == "x-gzip") {
      // Several gzip items admit gzip if any one does: "gzip;q=0, x-gzip" gives true.
      gzip = gzip.value_or(false) || acceptable;
    } else if (coding == "*") {
      any = acceptable;
    }
  }
  // A named gzip decides over "*": "gzip;q=0, *" gives false, while "*;q=0.5" alone gives true.
  return gzip ? *gzip : any.value_or(false);
}

bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  // Dropping "W/" on both sides makes the comparison weak, as If-None-Match requires.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  while (!if_none_match.empty()) {
    const size_t comma = if_none_match.find(',');
    std::string_view tag = trimSpace(if_none_match.substr(0, comma));
    if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    // An empty item, as between ",,", matches nothing.
    if (!tag.empty() && tag == etag) return true;
  }
  return false;
}

Response page(const Server&, const Request& req) {
  Response r;
  // Only the exact path "/ui" redirects; "/ui/" goes on to the table lookup.
  if (req.path == kPagePath) {
    r = RedirectTo(req, std::string(kPageDir));
    addPageFields(r);
    return r;
  }
  // Under page.h's REQUIRES the path starts with kPageDir, so this leaves the asset name:
  // "/ui/app.js" gives "app.js".
  const PageAsset* asset = findAsset(std::string_view(req.path).substr(kPageDir.size()));
  if (asset == nullptr) {
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = "404 page not found\n";
    addPageFields(r);
    return r;
  }
  bool gzip = false;
  if (!asset->gzip.empty()) {
    // Each Accept-Encoding header is checked; one that admits gzip is enough.
    for (const auto& [name, value] : req.headers) {
      if (EqualFold(name, "Accept-Encoding") && AcceptsGzip(value)) gzip = true;
    }
  }
  // The tag follows the chosen representation, so a cached plain body never validates against the
  // gzip tag.
  const std::string_view etag = gzip ? asset->gzip_etag : asset->etag;
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("ETag", std::string(etag));
  // Vary depends on whether both forms exist, not on which was chosen, so caches key on the header
  // either way.
  if (!asset->gzip.empty()) r.headers.emplace_back("Vary", "Accept-Encoding");
  addPageFields(r);
  // The fields above are added first so a 304 carries ETag, Vary and the security fields; only
  // Content-Type, Content-Encoding and the body are left out.
  if (const auto inm = req.Header("If-None-Match"); inm && EtagMatches(*inm, etag)) {
    r.status = 304;
    return r;
  }
  r.headers.emplace_back("Content-Type", std::string(asset->type));
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  r.body = std::string(gzip ? asset->gzip : asset->body);
  return r;
}

}  // namespace api
