/*
 * Builds the server's VoicesSlot: Open checks the threshold, reads key owners from the
 * environment, resolves and opens the store and loads its voices, stopping at the first error;
 * Model later hashes the served model file once and pairs that digest with the explicit threshold
 * or the digest's calibration.
 */
#include "cli/voices_open.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "api/qf.h"
#include "speaker/calibration.h"
#include "syslib/sha256.h"
#include "voices/location.h"

namespace cli {
namespace {

base::Result<std::string> fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("voices: cannot read the model " + path);
  base::Result<syslib::Sha256> h = syslib::Sha256::New();
  if (!h.ok()) return h.error();
  std::string buf(1 << 16, '\0');
  // A last short read sets failbit with gcount still above zero, so that final chunk is hashed
  // before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) {
      if (base::Error e = h->Update(buf.data(), static_cast<size_t>(in.gcount())); !e.ok()) return e;
    }
  }
  // Reaching end of file also ends the loop; only badbit marks a read that actually failed.
  if (in.bad()) return base::Error::New("voices: cannot read the model " + path);
  return h->HexDigest();
}

}  // namespace

base::Result<std::unique_ptr<VoicesSlot>> VoicesSlot::Open(const std::string& flag, const std::string& threshold,
                                                           std::string model_path, base::Logger* log) {
  auto slot = std::make_unique<VoicesSlot>();
  slot->model_path_ = std::move(model_path);
  if (!threshold.empty()) {
    // NaN is the fallback, so a fallback result is refused by isfinite along with infinities; a
    // number such as 1.5 fails the range check instead.
    const double t = api::qf(threshold, std::nan(""));
    if (!std::isfinite(t) || t < -1 || t > 1) {
      return base::Error::New("serve: --voice-threshold must be a number from -1 to 1");
    }
    slot->threshold_ = t;
  }
  base::Result<std::map<std::string, std::string>> owners = voices::ParseKeyOwners(std::getenv("SPEAKER_VOICE_OWNERS"));
  if (!owners.ok()) return owners.error();
  base::Result<std::string> where = voices::ResolveLocation(flag);
  if (!where.ok()) return where.error();
  base::Result<std::unique_ptr<voices::Store>> store = voices::OpenStore(*where);
  if (!store.ok()) return store.error();
  voices::Voices::Options opts;
  opts.log = log;
  opts.key_owners = std::move(*owners);
  base::Result<std::unique_ptr<voices::Voices>> v = voices::Voices::Open(std::move(*store), std::move(opts));
  if (!v.ok()) return v.error();
  slot->voices_ = std::move(*v);
  return slot;
}

base::Result<api::VoiceModel> VoicesSlot::Model() {
  // The outcome, an error included, is kept in model_: a file that could not be hashed is not
  // hashed again.
  std::call_once(once_, [this] {
    base::Result<std::string> digest = fileSha256(model_path_);
    if (!digest.ok()) {
      model_ = digest.error();
      return;
    }
    api::VoiceModel m;
    m.id = "sha256:" + *digest;
    // An explicit --voice-threshold wins; otherwise the calibration looked up by the file's digest
    // supplies it.
    m.threshold = threshold_ ? *threshold_ : speaker::CalibrationFor(*digest).threshold;
    model_ = m;
  });
  return model_;
}

}  // namespace cli
