// Store: where voices are kept durably. Two implementations share this
// interface and one table of behaviour tests (tests/voices/store_test.cpp):
//
//   SQLite      one file, one server (sqlite_store.h)
//   PostgreSQL  one database, any number of servers (postgres_store.h)
//
// A store holds every voice's owner, name, model, sample count, times and
// the sum of its samples; the in-memory search (catalogue.h) holds the
// prints. Writes come in batches applied in one transaction: Apply returns
// only once the transaction is durable (SQLite in WAL mode with
// synchronous=FULL; a committed PostgreSQL transaction), so a batch is the
// unit a crash can lose, and only before any of it was acknowledged.
//
// Every query binds its values as parameters; no text from a request is
// ever part of a statement.
//
// Thread safety: every member may be called from any thread; each
// implementation serialises what must be serialised.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "voices/voice.h"

namespace voices {

// The current schema. A store made by an older program is migrated when
// opened; one made by a newer program is refused.
inline constexpr int kSchemaVersion = 1;

// One write of a batch.
struct Op {
  enum class Kind { kEnrol, kDelete };
  Kind kind = Kind::kEnrol;
  std::string owner;
  std::string name;
  std::string model;          // kEnrol: the model of `sample`
  std::vector<float> sample;  // kEnrol: a unit vector of kDim values
};

// What became of one Op.
struct OpResult {
  enum class Outcome {
    kDone,        // enrolled (voice holds the new state) or deleted
    kNoVoice,     // kDelete: no such voice
    kOtherModel,  // kEnrol: the voice belongs to another model (voice holds it)
    kFull,        // kEnrol: the voice has kMaxSamplesPerVoice samples already
    kTooMany,     // kEnrol: a new voice past kMaxVoicesPerOwner (decided by the server)
  };
  Outcome outcome = Outcome::kDone;
  Voice voice;
};

// What enrolling `op` does to `current` (the voice as stored, or nullopt)
// at time `now_ms`: the new state in result.voice with kDone, or why not.
// Both stores apply enrolments through it.
OpResult EnrolInto(const std::optional<Voice>& current, const Op& op, int64_t now_ms);

class Store {
 public:
  virtual ~Store() = default;

  // "sqlite" or "postgres".
  virtual const char* Kind() const = 0;
  // Where it is, for logs: the file's path, or the database's address
  // without its password.
  virtual std::string Where() const = 0;

  // Every voice, in no particular order.
  virtual base::Result<std::vector<Voice>> LoadAll() = 0;

  // One voice, or nullopt.
  virtual base::Result<std::optional<Voice>> Fetch(const std::string& owner, const std::string& name) = 0;

  // Applies `ops` in order in one transaction and fills `results` (same
  // length). On error nothing of the batch was applied.
  virtual base::Error Apply(std::span<const Op> ops, std::span<OpResult> results) = 0;

  // Of `names`, those that `owner` still has (for answers that must not
  // name a voice another server deleted a moment ago).
  virtual base::Result<std::vector<std::string>> Existing(const std::string& owner,
                                                          std::span<const std::string> names) = 0;

  // A random secret made when the store was created, the key of the keyed
  // hash that turns a bearer key into its owner (owner.h).
  virtual base::Result<std::string> OwnerSecret() = 0;

  // Whether other servers may change the store (then Follow matters).
  virtual bool Shared() const = 0;

  // Calls `changed(owner, name)` for every voice another writer (or this
  // one) changed, and `reload()` after the notices may have been lost (a
  // reconnection), until the store is destroyed; `available(bool)` reports
  // the connection's state as it changes. A store that is not shared
  // calls nothing. REQUIRES: called at most once.
  struct Follower {
    std::function<void(const std::string& owner, const std::string& name)> changed;
    std::function<void()> reload;
    std::function<void(bool)> available;
  };
  virtual void Follow(Follower follower) = 0;
};

// Opens the store `location` names: a "postgres://" or "postgresql://"
// address, else the path of an SQLite file (created, with its directory,
// on the first write; opened and checked now when it exists). Errors say
// what is wrong and where: a damaged or foreign file, a schema newer than
// this program, a file another server holds. A PostgreSQL database that
// cannot be reached is no error here: the store answers unavailable and
// keeps reconnecting.
base::Result<std::unique_ptr<Store>> OpenStore(const std::string& location);

// True for the locations OpenStore takes for PostgreSQL.
bool IsPostgresLocation(std::string_view location);

}  // namespace voices
