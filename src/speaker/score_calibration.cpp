/*
 * Parses a model's calibration from JSON text. It opens the document and reads the "same" and
 * "different" members as doubles. It then checks that the text was read to its end, and requires
 * both values to be present and ordered. Every failure gets the "calibration: " prefix from fail.
 */
#include "speaker/score_calibration.h"

#include <cmath>
#include <optional>
#include <string>

#include "base/json_read.h"

namespace speaker {

base::Result<ScoreCalibration> ParseCalibration(std::string_view json) {
  const auto fail = [](const std::string& why) { return base::Error::New("calibration: " + why); };
  base::JsonDocument doc;
  if (base::Error e = doc.Open(json); !e.ok()) return fail(e.text());
  base::JsonObject obj;
  if (base::Error e = doc.RootObject(obj); !e.ok()) return fail(e.text());
  std::optional<double> same, different;
  static constexpr std::string_view kNames[] = {"same", "different"};
  // ReadJsonRecord passes the index of the matched name in kNames, so field 0 fills same and field
  // 1 fills different.
  base::Error e = base::ReadJsonRecord(obj, kNames, [&](int field, base::JsonValue v) -> base::Error {
    double x = 0;
    if (auto err = v.get_double().get(x); err) return base::Error::New(std::string(kNames[field]) + " is not a number");
    (field == 0 ? same : different) = x;
    return base::Error();
  });
  if (e.ok()) e = doc.Finish();
  if (!e.ok()) return fail(e.text());
  if (!same || !different) return fail("needs \"same\" and \"different\"");
  // The test is a negated conjunction, so a NaN, which fails every comparison, is rejected as
  // well. For example, same 0.8 with different 0.9 fails.
  if (!(*different >= -1 && *different < *same && *same < 1)) {
    return fail("want -1 <= different < same < 1, got same " + std::to_string(*same) + ", different " +
                std::to_string(*different));
  }
  return ScoreCalibration{*same, *different};
}

}  // namespace speaker
