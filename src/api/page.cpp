#include "api/page.h"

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
  if (name.empty()) name = "index.html";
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

}  // namespace

bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  while (!if_none_match.empty()) {
    const size_t comma = if_none_match.find(',');
    std::string_view tag = trimSpace(if_none_match.substr(0, comma));
    if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty() && tag == etag) return true;
  }
  return false;
}

Response page(const Server&, const Request& req) {
  Response r;
  if (req.path == kPagePath) {
    r = RedirectTo(req, std::string(kPageDir));
    addPageFields(r);
    return r;
  }
  const PageAsset* asset = findAsset(std::string_view(req.path).substr(kPageDir.size()));
  if (asset == nullptr) {
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = "404 page not found\n";
    addPageFields(r);
    return r;
  }
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("ETag", std::string(asset->etag));
  addPageFields(r);
  if (const auto inm = req.Header("If-None-Match"); inm && EtagMatches(*inm, asset->etag)) {
    r.status = 304;
    return r;
  }
  r.headers.emplace_back("Content-Type", std::string(asset->type));
  r.body = std::string(asset->body);
  return r;
}

}  // namespace api
