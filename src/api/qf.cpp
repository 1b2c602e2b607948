/*
 * Empty text is caught before parsing; any ParseFloat error, range included, yields def.
 */
#include "api/qf.h"

#include "base/number_text.h"

namespace api {

double qf(std::string_view text, double def) {
  if (text.empty()) return def;
  double v = 0;
  if (base::ParseFloat(text, &v) != base::NumError::kNone) return def;
  return v;
}

}  // namespace api
