// A model's score calibration file: what is accepted and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "speaker/score_calibration.h"

namespace speaker {
namespace {

// Each case parses one JSON text: an accepted one must give both means exactly, and a refused one
// must give an error that contains the case's fragment and also starts with "calibration: ", so
// every refusal carries the same prefix.
TEST(ParseCalibration, ReadsTheTwoMeansAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    double same, different;
    // Empty for accepted cases, where it is never checked.
    const char* error;  // a part of the error text
  };
  // The first case shows extra keys such as "windows" are ignored; "same of 1" shows the upper
  // bound on same is exclusive.
  const Case kCases[] = {
      {"the script's output", R"({"same": 0.8306, "different": -0.0069, "windows": 618, "speakers": 56})", true,
       0.8306, -0.0069, ""},
      {"any key order", R"({"different":0.5,"same":0.9})", true, 0.9, 0.5, ""},
      {"missing different", R"({"same":0.9})", false, 0, 0, "needs \"same\" and \"different\""},
      {"not a number", R"({"same":"high","different":0.1})", false, 0, 0, "same is not a number"},
      {"same below different", R"({"same":0.2,"different":0.4})", false, 0, 0, "want -1 <= different < same < 1"},
      {"same of 1", R"({"same":1,"different":0.4})", false, 0, 0, "want -1 <= different < same < 1"},
      {"not an object", "[0.9, 0.1]", false, 0, 0, "calibration: "},
      {"broken JSON", R"({"same":0.9,)", false, 0, 0, "calibration: "},
      {"trailing text", R"({"same":0.9,"different":0.1} x)", false, 0, 0, "calibration: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Result<ScoreCalibration> r = ParseCalibration(c.json);
    // The error text is printed on a mismatch to show why an expected pass was refused.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
    if (c.ok) {
      EXPECT_DOUBLE_EQ(r->same, c.same);
      EXPECT_DOUBLE_EQ(r->different, c.different);
    } else {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      // rfind from position 0 checks only the prefix: it returns 0 just when the text starts with
      // it.
      EXPECT_EQ(r.error().text().rfind("calibration: ", 0), 0u) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace speaker
