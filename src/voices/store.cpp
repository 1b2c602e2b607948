/*
 * Holds the enrolment rule both stores share and picks a store implementation from the location
 * string.
 */
#include "voices/store.h"

#include "voices/postgres_store.h"
#include "voices/sqlite_store.h"

namespace voices {

// Refusals are checked in order, model first, so a full voice of another model is kOtherModel. A
// new voice starts from kDim zeros, created now. The sample is added only up to the shorter of the
// two vectors. Example: a voice at 9999 samples takes one more and reaches 10000; the next
// enrolment is kFull.
OpResult EnrolInto(const std::optional<Voice>& current, const Op& op, int64_t now_ms) {
  OpResult r;
  if (current && current->model != op.model) {
    r.outcome = OpResult::Outcome::kOtherModel;
    r.voice = *current;
    return r;
  }
  if (current && current->samples >= kMaxSamplesPerVoice) {
    r.outcome = OpResult::Outcome::kFull;
    r.voice = *current;
    return r;
  }
  Voice v;
  if (current) {
    v = *current;
  } else {
    v.owner = op.owner;
    v.name = op.name;
    v.model = op.model;
    v.created_ms = now_ms;
    v.sum.assign(kDim, 0.0f);
  }
  for (size_t i = 0; i < v.sum.size() && i < op.sample.size(); ++i) v.sum[i] += op.sample[i];
  v.samples += 1;
  v.updated_ms = now_ms;
  r.voice = std::move(v);
  return r;
}

// Only the prefix is checked, and case-sensitively; anything else, including other URL schemes, is
// taken as a file path.
bool IsPostgresLocation(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

base::Result<std::unique_ptr<Store>> OpenStore(const std::string& location) {
  if (IsPostgresLocation(location)) return OpenPostgresStore(location);
  return OpenSqliteStore(location);
}

}  // namespace voices
