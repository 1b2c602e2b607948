#include "api/qf.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace api {

double qf(std::string_view text, double def) {
  if (text.empty()) return def;
  std::string_view t = text;
  bool negate = false;
  // from_chars takes a '-' but not a '+'.
  if (t[0] == '+') {
    t.remove_prefix(1);
    if (t.empty() || t[0] == '-' || t[0] == '+') return def;
  } else if (t[0] == '-') {
    t.remove_prefix(1);
    negate = true;
    if (t.empty() || t[0] == '-' || t[0] == '+') return def;
  }
  double v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (res.ptr != t.data() + t.size()) return def;
  if (res.ec == std::errc::result_out_of_range) {
    // Either overflow (refused) or underflow (read as the nearest value,
    // zero or subnormal, as strtod rounds it).
    const std::string copy(t);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return def;
  } else if (res.ec != std::errc()) {
    return def;
  }
  return negate ? -v : v;
}

}  // namespace api
