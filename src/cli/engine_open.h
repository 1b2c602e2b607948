// What every computing command shares: the three location flags and the
// opening of the speaker engine (resolve locations, check the assets, load
// the native libraries, create the extractor, insist on 192 dimensions).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assets/locate.h"
#include "base/error.h"
#include "base/flags.h"
#include "sherpa/extractor.h"
#include "speaker/engine.h"

namespace cli {

// Handles to the values of "model-dir", "runtime-dir" and "threads", valid
// once the flag set has been parsed and for as long as it lives.
struct LocFlags {
  std::string* model_dir;
  std::string* runtime_dir;
  int64_t* threads;
};

// Registers the three location flags on `fs`, in that order.
LocFlags locFlags(base::FlagSet& fs);

// The only embedding size the program accepts from a model.
inline constexpr int64_t kExpectedDim = 192;

// An open engine. It owns its extractor, which is released when this object
// is destroyed (the extractor's Close, which may also be called earlier).
struct OpenEngine {
  speaker::Engine engine;
  assets::Locations locations;
  std::unique_ptr<sherpa::Extractor> extractor;
};

// Resolves, checks, loads and creates, in that order; every error from those
// steps comes back unchanged (a missing model or library wraps
// assets::ErrAssetsMissing()). A model of another size than 192 is closed
// and refused with "model at %s reports dim %d, expected %d".
base::Result<OpenEngine> openEngine(const std::string& model_dir, const std::string& runtime_dir,
                                    int64_t threads);

}  // namespace cli
