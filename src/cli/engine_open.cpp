/*
 * Provides what the computing commands share. locFlags registers the flags whose parsed values
 * later feed openEngine. openEngine resolves and checks the asset locations, loads the native
 * libraries, creates the extractor, enforces kExpectedDim and attaches an optional calibration.
 * The resulting OpenEngine owns the extractor, and its speaker::Engine holds a raw pointer into
 * it.
 */
#include "cli/engine_open.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "assets/locate.h"
#include "base/fs.h"
#include "base/path.h"
#include "sherpa/loader.h"
#include "speaker/score_calibration.h"

namespace cli {

LocFlags locFlags(base::FlagSet& fs) {
  LocFlags f;
  f.model_dir = fs.String(
      "model-dir", "",
      "directory with the ONNX model (default: $SPEAKER_MODEL_DIR or ~/.qor-cli/models/speaker-eres2net)");
  f.runtime_dir = fs.String(
      "runtime-dir", "",
      "directory with the sherpa-onnx libraries (default: $SPEAKER_RUNTIME_DIR or <model dir>/runtime/<os>-<arch>)");
  f.threads = fs.Int("threads", 2, "ONNX Runtime intra-op threads");
  return f;
}

base::Result<OpenEngine> openEngine(const std::string& model_dir, const std::string& runtime_dir,
                                    int64_t threads) {
  base::Result<assets::Locations> loc = assets::Resolve(model_dir, runtime_dir);
  if (!loc.ok()) return loc.error();
  if (base::Error err = assets::Check(*loc); !err.ok()) return err;
  if (base::Error err = sherpa::Load(loc->runtime_dir); !err.ok()) return err;
  base::Result<std::unique_ptr<sherpa::Extractor>> ex = sherpa::Extractor::New(loc->model_path, threads);
  if (!ex.ok()) return ex.error();
  std::unique_ptr<sherpa::Extractor> extractor = std::move(*ex);
  // Closes the extractor before returning the error, since no OpenEngine will take ownership of
  // it.
  if (extractor->Dim() != kExpectedDim) {
    const int64_t dim = extractor->Dim();
    extractor->Close();
    return base::Error::New("model at " + loc->model_path + " reports dim " + std::to_string(dim) +
                            ", expected " + std::to_string(kExpectedDim));
  }
  OpenEngine open(std::move(extractor), *loc);
  // The model's score calibration, when its directory has one.
  const std::string cal_path = base::JoinPath({loc->model_dir, speaker::kCalibrationFile});
  // A missing calibration file is not an error, and calibration() then keeps its default value. A
  // file that is present but cannot be read or parsed fails the whole open.
  if (std::filesystem::exists(cal_path)) {
    base::Result<base::Bytes> text = base::ReadFile(cal_path, 1 << 16);
    if (!text.ok()) return text.error();
    base::Result<speaker::ScoreCalibration> cal = speaker::ParseCalibration(text->view());
    if (!cal.ok()) return base::Error::New(cal_path + ": " + cal.error().text());
    open.SetCalibration(*cal);
  }
  return open;
}

OpenEngine::OpenEngine(std::unique_ptr<sherpa::Extractor> extractor, assets::Locations locations)
    : extractor_(std::move(extractor)),
      engine_(std::make_unique<speaker::Engine>()),
      locations_(std::move(locations)) {
  // The engine only borrows the extractor. Both sit behind unique_ptrs, so moving an OpenEngine
  // leaves this pointer valid.
  engine_->Model = "speaker-eres2net";
  engine_->E = extractor_.get();
}

void OpenEngine::Close() {
  if (extractor_) extractor_->Close();
}

}  // namespace cli
