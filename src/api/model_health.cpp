#include "api/model_health.h"

#include <array>
#include <cmath>

namespace api {
namespace {

// At most one background check a second, however often runs fail.
constexpr auto kCheckEvery = std::chrono::seconds(1);

// One second of a voiced sound: a 140 Hz pulse train's first harmonics
// with a slow loudness swell, the same on every machine (no randomness,
// no platform maths beyond sin).
std::array<float, 16000> makeClip() {
  std::array<float, 16000> clip{};
  constexpr double kPi = 3.14159265358979323846;
  for (size_t i = 0; i < clip.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * kPi * 140.0 * h * t) / h;
    const double swell = 0.5 + 0.5 * std::sin(2 * kPi * 3.0 * t);
    clip[i] = static_cast<float>(0.1 * swell * v);
  }
  return clip;
}

// Why `r`, a run's result, shows a model that cannot embed; "" when it
// does not.
std::string whyFailed(const base::Result<std::vector<float>>& r) {
  if (!r.ok()) return r.error().text();
  bool nonzero = false;
  for (const float x : *r) {
    if (!std::isfinite(x)) return "model returned non-finite values";
    nonzero = nonzero || x != 0;
  }
  if (!nonzero) return "model returned a zero vector";
  return {};
}

}  // namespace

std::span<const float> ModelHealth::Clip() {
  static const std::array<float, 16000> clip = makeClip();
  return clip;
}

ModelHealth::ModelHealth(speaker::Embedder* model, Metrics* metrics) : model_(model), metrics_(metrics) {
  thread_ = std::thread([this] { checker(); });
}

ModelHealth::~ModelHealth() { Stop(); }

void ModelHealth::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<std::vector<float>> ModelHealth::Embed(int64_t sample_rate, std::span<const float> samples) {
  return EmbedUntil(sample_rate, samples, nullptr);
}

base::Result<std::vector<float>> ModelHealth::EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                                         const base::Context* cancel) {
  base::Result<std::vector<float>> r = model_->EmbedUntil(sample_rate, samples, cancel);
  // A run its request stopped says nothing about the model.
  if (!r.ok() && r.error().Is(base::ErrCanceled())) return r;
  if (whyFailed(r).empty()) {
    if (!Now().healthy) markHealthy();
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    wanted_ = true;
    cv_.notify_all();
  }
  return r;
}

base::Error ModelHealth::Check() {
  const std::string why = whyFailed(model_->Embed(speaker::SampleRate, Clip()));
  if (why.empty()) {
    markHealthy();
    return base::Error();
  }
  markFailing("model check: " + why);
  return base::Error::New("model check: " + why);
}

ModelHealth::State ModelHealth::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return State{healthy_, failure_};
}

void ModelHealth::markFailing(std::string why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    healthy_ = false;
    failure_ = std::move(why);
  }
  if (metrics_ != nullptr) metrics_->SetModelHealthy(false);
}

void ModelHealth::markHealthy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    healthy_ = true;
    failure_.clear();
  }
  if (metrics_ != nullptr) metrics_->SetModelHealthy(true);
}

void ModelHealth::checker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    lock.unlock();
    (void)Check();
    lock.lock();
    // Runs that fail meanwhile ask again; they are answered a second on.
    cv_.wait_for(lock, kCheckEvery, [&] { return stopping_; });
  }
}

}  // namespace api
