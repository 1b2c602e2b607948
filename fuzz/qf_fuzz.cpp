// Fuzzes qf against a reference built on a regular expression of Go's
// strconv.ParseFloat grammar (decimal and hexadecimal, underscores between
// digits, signed inf/infinity, unsigned nan) and strtod: both must agree bit
// for bit (NaN with NaN) on every text.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "api/qf.h"

namespace {

constexpr double kDefault = 3;

double reference(const std::string& t) {
  static const std::regex kNumber(
      R"([+-]?()"
      R"((\d(_?\d)*(\.(\d(_?\d)*)?)?|\.\d(_?\d)*)([eE][+-]?\d(_?\d)*)?)"
      R"(|0[xX](_?[0-9a-fA-F](_?[0-9a-fA-F])*(\.([0-9a-fA-F](_?[0-9a-fA-F])*)?)?|\.[0-9a-fA-F](_?[0-9a-fA-F])*))"
      R"([pP][+-]?\d(_?\d)*)"
      R"(|[iI][nN][fF]([iI][nN][iI][tT][yY])?))"
      R"(|[nN][aA][nN])");
  if (t.empty() || t.find('\0') != std::string::npos || !std::regex_match(t, kNumber)) return kDefault;
  std::string clean;
  for (char c : t) {
    if (c != '_') clean += c;
  }
  const double v = std::strtod(clean.c_str(), nullptr);
  const bool inf_word = t.find_first_of("iI") != std::string::npos;
  if (std::isinf(v) && !inf_word) return kDefault;  // out of range
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double got = api::qf(text, kDefault);
  const double want = reference(text);
  if (std::isnan(got) || std::isnan(want)) {
    if (std::isnan(got) != std::isnan(want)) __builtin_trap();
    return 0;
  }
  if (std::memcmp(&got, &want, sizeof got) != 0) __builtin_trap();
  return 0;
}
