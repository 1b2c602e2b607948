// The end-to-end tests' replacement for the table's link-time seam
// (assets::detail::AdjustTable): linked only into tindrel_mirrored, a test
// build of the program. Two environment variables steer it:
//   TINDREL_TEST_MIRROR   replaces "https://github.com" at the start of
//                         every address (e.g. http://127.0.0.1:8123)
//   TINDREL_TEST_SHA256   "name=hex,name=hex": the digest for the asset of
//                         that file name (an empty hex clears it)
#include <cstdlib>
#include <string>
#include <string_view>

#include "assets/table.h"

namespace assets::detail {

namespace {

void adjust(Asset& a, const char* mirror, const char* digests) {
  constexpr std::string_view kHost = "https://github.com";
  if (mirror != nullptr && a.URL.compare(0, kHost.size(), kHost) == 0) {
    a.URL = mirror + a.URL.substr(kHost.size());
  }
  if (digests == nullptr) return;
  std::string_view rest = digests;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == a.Name) a.SHA256 = item.substr(eq + 1);
  }
}

}  // namespace

void AdjustTable(Asset& model, std::vector<Runtime>& runtimes) {
  const char* mirror = std::getenv("TINDREL_TEST_MIRROR");
  const char* digests = std::getenv("TINDREL_TEST_SHA256");
  adjust(model, mirror, digests);
  for (Runtime& rt : runtimes) adjust(rt.Archive, mirror, digests);
}

}  // namespace assets::detail
