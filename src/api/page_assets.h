// The browser page's files, compiled into the program (the table is made at
// build time from ui/ by cmake/embed_files.cmake, each file also
// compressed there). Nothing is read from disk or compressed when the page
// is served.
//
// Thread safety: constant data.
#pragma once

#include <cstddef>
#include <string_view>

namespace api {

struct PageAsset {
  std::string_view name;  // file name, as under /ui/ ("index.html")
  std::string_view type;  // Content-Type
  std::string_view etag;  // strong entity tag, quotes included: "\"0123456789abcdef\""
  std::string_view body;
  // The body gzip-compressed and its own strong tag, when that is smaller;
  // both empty otherwise.
  std::string_view gzip;
  std::string_view gzip_etag;
};

extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;

}  // namespace api
