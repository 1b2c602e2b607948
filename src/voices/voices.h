// Voices: the voices a server remembers, as the routes use them: a durable
// Store, the in-memory Catalogue that mirrors it, and the writer that
// groups concurrent writes into one transaction.
//
//   base::Result<std::unique_ptr<voices::Voices>> v = voices::Voices::Open(std::move(store), opts);
//   base::Result<voices::OpResult> r = (*v)->Enrol(owner, name, model, unit_vector);
//   std::vector<voices::Match> m = (*v)->Identify(owner, model, query, 5, &other).value();
//
// Writes. Enrol and Delete queue their change and wait: one writer thread
// applies everything queued in one store transaction (so a burst of
// enrolments shares one disk sync), then updates the catalogue, logs the
// audit record ("voice enrolled" / "voice deleted": owner, name, samples,
// never a vector), and answers each caller. A write is answered only once
// its transaction is durable.
//
// Reads come from the catalogue. With a shared store (PostgreSQL) the
// catalogue follows every server's changes through the store's notices,
// and Identify and Verify check the names they would answer against the
// database, so no answer names a voice whose deletion some server has
// acknowledged.
//
// Owners. Locally everything belongs to "local". In hosted mode a bearer
// key's owner is the one SPEAKER_VOICE_OWNERS gives it, else "key:" and
// the first 32 hex digits of HMAC-SHA256(the store's secret, key): keys
// themselves are never stored.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "voices/catalogue.h"
#include "voices/store.h"

namespace voices {

// The error every call returns while the store cannot be used; the routes
// answer it 503 "store_unavailable".
const base::Error& ErrUnavailable();

class Voices {
 public:
  struct Options {
    base::Logger* log = nullptr;  // audit and store records; null = none
    // Bearer key -> owner, from SPEAKER_VOICE_OWNERS.
    std::map<std::string, std::string> key_owners;
  };

  // Loads the store's voices into a new catalogue and starts the writer
  // (and the follower of a shared store). Fails with the store's error
  // when its voices cannot be read, except that a shared store that cannot
  // be reached starts unavailable and keeps trying.
  static base::Result<std::unique_ptr<Voices>> Open(std::unique_ptr<Store> store, Options opts);
  ~Voices();
  Voices(const Voices&) = delete;
  Voices& operator=(const Voices&) = delete;

  const char* StoreKind() const { return store_->Kind(); }

  // Reports the catalogue's memory as it changes: `count(delta)` with the
  // bytes gained (or, negative, given back) since the last report, the
  // first call with all it holds now. The server counts it in its memory
  // budget. Called on the writer's and the follower's threads.
  void CountMemory(std::function<void(int64_t delta)> count);
  bool Available() const { return available_.load(); }
  const Catalogue& catalogue() const { return catalogue_; }

  // The owner of a bearer key (see above). `for_write` may create the
  // store's file (the secret lives there); a read before any write gets
  // an owner with no voices. Errors: ErrUnavailable().
  base::Result<std::string> OwnerOfKey(const std::string& key, bool for_write);

  // Adds the unit vector `sample` of `model` to the voice. The outcome says
  // whether it was refused (another model, full, too many voices); the
  // voice holds the new (or, refused, the current) state. Errors:
  // ErrUnavailable() wrapping the store's.
  base::Result<OpResult> Enrol(const std::string& owner, const std::string& name, const std::string& model,
                               std::vector<float> sample);
  // Deletes the voice: true, or false when there was none.
  base::Result<bool> Delete(const std::string& owner, const std::string& name);

  // The catalogue's Search, with a shared store's check that the names
  // still exist. Errors: ErrUnavailable().
  base::Result<std::vector<Match>> Identify(const std::string& owner, const std::string& model,
                                            std::span<const float> q, int k, int64_t* other_models);
  // One voice's record and print; nullopt when there is none (checked
  // against a shared store). Errors: ErrUnavailable().
  base::Result<std::optional<std::pair<VoiceInfo, std::vector<float>>>> Get(const std::string& owner,
                                                                             const std::string& name);

 private:
  struct Pending {
    Op op;
    std::promise<base::Result<OpResult>> done;
  };
  Voices(std::unique_ptr<Store> store, Options opts);
  base::Result<OpResult> submit(Op op);
  void writeLoop();
  void audit(const Op& op, const OpResult& r);
  base::Error unavailable(const base::Error& cause);
  void reload();
  void reportMemory();

  std::unique_ptr<Store> store_;
  Options opts_;
  Catalogue catalogue_;
  std::atomic<bool> available_{true};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Pending>> queue_;
  bool stopping_ = false;
  std::thread writer_;

  std::mutex memory_mu_;
  std::function<void(int64_t)> count_memory_;
  int64_t reported_ = 0;

  std::mutex owners_mu_;
  std::string secret_;
  std::map<std::string, std::string> owners_;  // key -> owner, as computed
};

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hex digits.
base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace voices
