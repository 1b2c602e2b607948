#include "speaker/fair_embedder.h"

namespace speaker {
namespace {

// Hands the turn on when a run ends, however it ends.
class Turn {
 public:
  Turn(std::mutex& mu, std::condition_variable& cv, uint64_t& serving) : mu_(mu), cv_(cv), serving_(serving) {}
  ~Turn() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  uint64_t& serving_;
};

}  // namespace

base::Result<std::vector<float>> FairEmbedder::Embed(int64_t sample_rate, std::span<const float> samples) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  Turn turn(mu_, turn_, serving_);
  return inner_->Embed(sample_rate, samples);
}

int64_t FairEmbedder::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Every ticket drawn and not yet served, less the one running (if any).
  const uint64_t unserved = next_ticket_ - serving_;
  return unserved == 0 ? 0 : static_cast<int64_t>(unserved - 1);
}

}  // namespace speaker
