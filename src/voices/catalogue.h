// Catalogue: the voices a server holds in memory, for listing and search.
//
// Voices are grouped by owner, and within an owner by model: a search
// runs over the prints of one owner's voices of one model, one contiguous
// Matrix (search.h), and never sees another model's prints. Each voice's
// record (model, samples, times) sits beside its row.
//
// The catalogue mirrors the store: the server puts a voice after its
// enrolment is durable, removes it after its deletion is, and (with a
// shared store) follows other servers' changes.
//
// Thread safety: every member may be called from any thread; readers share
// a lock, writers take it alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "voices/search.h"
#include "voices/voice.h"

namespace voices {

// A voice as listed: everything but its vectors.
struct VoiceInfo {
  std::string name;
  std::string model;
  int64_t samples = 0;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
};

struct Match {
  std::string name;
  float cosine = 0;
};

class Catalogue {
 public:
  // Adds `v` or replaces the voice of that owner and name.
  void Put(const Voice& v);
  // Removes a voice; false when there was none.
  bool Remove(const std::string& owner, const std::string& name);
  // Replaces everything with `all`.
  void Reset(const std::vector<Voice>& all);

  // The owner's voices, by name (byte order).
  std::vector<VoiceInfo> List(const std::string& owner) const;
  // One voice's record and print, or nullopt.
  std::optional<std::pair<VoiceInfo, std::vector<float>>> Get(const std::string& owner,
                                                              const std::string& name) const;
  // The `k` voices of `owner` and `model` closest to the unit vector `q`,
  // best first. *other_models is set to how many of the owner's voices
  // belong to other models and were not compared.
  std::vector<Match> Search(const std::string& owner, const std::string& model, std::span<const float> q, int k,
                            int64_t* other_models) const;

  int64_t Count(const std::string& owner) const;
  int64_t Total() const;
  // Bytes held: the prints, names and records.
  int64_t MemoryBytes() const;

 private:
  struct Partition {
    Partition() : prints(kDim) {}
    Matrix prints;
    std::vector<std::string> names;  // row -> name
  };
  struct Entry {
    VoiceInfo info;
    int64_t row = 0;
  };
  struct Owner {
    std::map<std::string, Entry> voices;
    std::map<std::string, Partition> parts;  // by model
  };
  void putLocked(const Voice& v);
  bool removeLocked(const std::string& owner, const std::string& name);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Owner> owners_;
  int64_t total_ = 0;
  int64_t name_bytes_ = 0;
};

}  // namespace voices
