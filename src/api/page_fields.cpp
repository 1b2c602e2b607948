#include "api/page_fields.h"

#include <string>

#include "api/page.h"

namespace api {

void AddPageFieldsUnderThePage(const Request& req, Response& r) {
  // Decoded: "/ui%2Fx", which no route of the page serves, gets them too.
  const std::string_view path = req.path;
  if (path != kPagePath && !path.starts_with(kPageDir)) return;
  for (const auto& [name, value] : r.headers) {
    if (EqualFold(name, "Content-Security-Policy")) return;
  }
  r.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.SetHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace api
