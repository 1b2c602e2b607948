/*
 * Keeps the in-memory catalogue of voices in step with a Store and sends every write through one
 * writer thread. Enrol and Delete queue an Op and block on its future. writeLoop takes up to
 * kMaxBatch queued ops, applies them in one Store::Apply, updates the catalogue from the results
 * and only then fulfils the futures. Reads answer from the catalogue; with a shared store they
 * also confirm names against the store, and follow other servers' changes through the Follower
 * callbacks. A store error marks a shared store unavailable until a reload succeeds.
 */
#include "voices/voices.h"

#include <algorithm>

#include "syslib/sha256.h"

namespace voices {

// A single error object for the whole program, so callers can match against it; unavailable()
// wraps it.
const base::Error& ErrUnavailable() {
  static const base::Error e = base::Error::New("voices store unavailable");
  return e;
}

namespace {

// The largest batch one transaction takes.
constexpr size_t kMaxBatch = 4096;

// Gives the SHA-256 of `a` followed by `b` as raw bytes, turning the hex digest back into bytes
// two characters at a time.
base::Result<std::string> sha256Raw(std::string_view a, std::string_view b) {
  base::Result<syslib::Sha256> h = syslib::Sha256::New();
  if (!h.ok()) return h.error();
  if (base::Error e = h->Update(a.data(), a.size()); !e.ok()) return e;
  if (base::Error e = h->Update(b.data(), b.size()); !e.ok()) return e;
  base::Result<std::string> hex = h->HexDigest();
  if (!hex.ok()) return hex.error();
  std::string raw;
  for (size_t i = 0; i + 1 < hex->size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16)));
  return raw;
}

}  // namespace

// Standard HMAC-SHA256 with a 64-byte block. A longer key is hashed first, and the key is
// zero-padded to the block. The result is the hash of the outer pad and the inner hash, as
// lowercase hex.
base::Result<std::string> HmacSha256Hex(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::string k(key);
  if (k.size() > kBlock) {
    base::Result<std::string> hk = sha256Raw(k, "");
    if (!hk.ok()) return hk.error();
    k = *hk;
  }
  k.resize(kBlock, '\0');
  std::string ipad(kBlock, '\0'), opad(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  base::Result<std::string> inner = sha256Raw(ipad, message);
  if (!inner.ok()) return inner.error();
  base::Result<std::string> outer = sha256Raw(opad, *inner);
  if (!outer.ok()) return outer.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : *outer) {
    hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return hex;
}

Voices::Voices(std::unique_ptr<Store> store, Options opts) : store_(std::move(store)), opts_(std::move(opts)) {}

// The catalogue is filled before the writer thread starts. A failing first load is fatal for a
// store that is not shared; a shared one starts unavailable until its follower's reload succeeds.
base::Result<std::unique_ptr<Voices>> Voices::Open(std::unique_ptr<Store> store, Options opts) {
  std::unique_ptr<Voices> v(new Voices(std::move(store), std::move(opts)));
  base::Result<std::vector<Voice>> all = v->store_->LoadAll();
  if (!all.ok()) {
    if (!v->store_->Shared()) return all.error();
    v->available_ = false;
    if (v->opts_.log != nullptr) {
      v->opts_.log->Info("voices store unavailable", {{"store", v->store_->Kind()}, {"error", all.error().text()}});
    }
  } else {
    v->catalogue_.Reset(*all);
  }
  // The thread holds a raw pointer; the destructor joins it before the object goes.
  v->writer_ = std::thread([p = v.get()] { p->writeLoop(); });
  if (v->store_->Shared()) {
    Voices* self = v.get();
    Store::Follower f;
    // Each notice re-reads the voice from the store: if present it is put in the catalogue, if
    // absent it is removed.
    f.changed = [self](const std::string& owner, const std::string& name) {
      base::Result<std::optional<Voice>> now = self->store_->Fetch(owner, name);
      if (!now.ok()) return;  // a reconnection reloads everything
      if (*now) {
        self->catalogue_.Put(**now);
      } else {
        self->catalogue_.Remove(owner, name);
      }
      self->reportMemory();
    };
    f.reload = [self] { self->reload(); };
    // Only the down transition changes availability here; coming back up is marked by reload once
    // it has loaded everything.
    f.available = [self](bool up) {
      if (!up) self->available_ = false;
      if (self->opts_.log != nullptr) {
        self->opts_.log->Info(up ? "voices store connected" : "voices store unavailable",
                              {{"store", self->store_->Kind()}});
      }
    };
    v->store_->Follow(std::move(f));
  }
  return v;
}

// The callback receives changes, not totals. reportMemory runs at once, so a new callback starts
// in step with the catalogue.
void Voices::CountMemory(std::function<void(int64_t)> count) {
  {
    std::lock_guard lock(memory_mu_);
    count_memory_ = std::move(count);
  }
  reportMemory();
}

void Voices::reportMemory() {
  std::lock_guard lock(memory_mu_);
  if (!count_memory_) return;
  const int64_t now = catalogue_.MemoryBytes();
  // Example: 1000 bytes last reported and 1200 now, so the callback gets +200; nothing is called
  // when the size is unchanged.
  if (now != reported_) count_memory_(now - reported_);
  reported_ = now;
}

// A failed load keeps the old catalogue but marks it unavailable; a successful one replaces it
// whole and marks it available.
void Voices::reload() {
  base::Result<std::vector<Voice>> all = store_->LoadAll();
  if (!all.ok()) {
    available_ = false;
    return;
  }
  catalogue_.Reset(*all);
  available_ = true;
  reportMemory();
}

// stopping_ is set under mu_ before the notify, so the writer cannot miss it; the writer still
// drains every queued op, since it returns only on an empty queue.
Voices::~Voices() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  // The store (and its follower) goes before the catalogue it calls into.
  store_.reset();
}

// Only a shared store becomes unavailable; for a single file the error is returned but service
// goes on. The returned error keeps ErrUnavailable as its cause, with the store's message
// attached.
base::Error Voices::unavailable(const base::Error& cause) {
  if (store_->Shared()) available_ = false;
  return base::Error::Wrap(ErrUnavailable().text() + ": " + cause.text(), ErrUnavailable());
}

// Configured key_owners win, then the per-key cache. Otherwise the owner is "key:" plus the first
// 32 hex characters of HMAC-SHA256(secret, key), so a key maps to one owner for a given store. The
// secret is fetched once and kept.
base::Result<std::string> Voices::OwnerOfKey(const std::string& key, bool for_write) {
  if (const auto it = opts_.key_owners.find(key); it != opts_.key_owners.end()) return it->second;
  std::lock_guard lock(owners_mu_);
  if (const auto it = owners_.find(key); it != owners_.end()) return it->second;
  if (secret_.empty()) {
    // OwnerSecret would create the store file, so a read on an empty store that is not shared is
    // answered without it. This answer is not cached, so the first write computes the real owner.
    if (!for_write && !store_->Shared() && catalogue_.Total() == 0) {
      // No store file yet: nobody has voices, and the owner can wait for
      // the first write.
      return std::string("key:");
    }
    base::Result<std::string> s = store_->OwnerSecret();
    if (!s.ok()) return unavailable(s.error());
    secret_ = *s;
  }
  base::Result<std::string> mac = HmacSha256Hex(secret_, key);
  if (!mac.ok()) return mac.error();
  std::string owner = "key:" + mac->substr(0, 32);
  owners_[key] = owner;
  return owner;
}

// Blocks the caller until the writer thread has applied the op's batch and set its result.
base::Result<OpResult> Voices::submit(Op op) {
  auto p = std::make_unique<Pending>();
  p->op = std::move(op);
  std::future<base::Result<OpResult>> done = p->done.get_future();
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p));
  }
  cv_.notify_one();
  return done.get();
}

base::Result<OpResult> Voices::Enrol(const std::string& owner, const std::string& name, const std::string& model,
                                     std::vector<float> sample) {
  if (!Available()) return ErrUnavailable();
  // The per-owner limit is checked here against the catalogue, not in the store; a voice that
  // already exists may still be enrolled into at the limit.
  if (catalogue_.Count(owner) >= kMaxVoicesPerOwner && !catalogue_.Get(owner, name)) {
    OpResult r;
    r.outcome = OpResult::Outcome::kTooMany;
    return r;
  }
  Op op;
  op.kind = Op::Kind::kEnrol;
  op.owner = owner;
  op.name = name;
  op.model = model;
  op.sample = std::move(sample);
  return submit(std::move(op));
}

base::Result<bool> Voices::Delete(const std::string& owner, const std::string& name) {
  if (!Available()) return ErrUnavailable();
  Op op;
  op.kind = Op::Kind::kDelete;
  op.owner = owner;
  op.name = name;
  base::Result<OpResult> r = submit(std::move(op));
  if (!r.ok()) return r.error();
  return r->outcome == OpResult::Outcome::kDone;
}

void Voices::audit(const Op& op, const OpResult& r) {
  if (opts_.log == nullptr || r.outcome != OpResult::Outcome::kDone) return;
  if (op.kind == Op::Kind::kDelete) {
    opts_.log->Info("voice deleted", {{"owner", op.owner}, {"name", op.name}, {"store", store_->Kind()}});
  } else {
    opts_.log->Info("voice enrolled", {{"owner", op.owner},
                                       {"name", op.name},
                                       {"samples", r.voice.samples},
                                       {"model", r.voice.model},
                                       {"store", store_->Kind()}});
  }
}

void Voices::writeLoop() {
  for (;;) {
    std::vector<std::unique_ptr<Pending>> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue can only mean stopping_; while ops are still queued the loop keeps draining
      // them, even when stopping.
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::vector<Op> ops;
    ops.reserve(batch.size());
    for (auto& p : batch) ops.push_back(std::move(p->op));
    std::vector<OpResult> results(ops.size());
    // Apply runs without mu_, so callers can queue new ops while it runs.
    const base::Error err = store_->Apply(ops, results);
    // A failed batch gives every op in it the same unavailable error and leaves the catalogue
    // untouched, as the store rolled the batch back.
    if (!err.ok()) {
      const base::Error e = unavailable(err);
      if (opts_.log != nullptr) opts_.log->Info("voices store write failed", {{"error", err.text()}});
      for (auto& p : batch) p->done.set_value(e);
      continue;
    }
    for (size_t i = 0; i < ops.size(); ++i) {
      const OpResult& r = results[i];
      // The catalogue changes only for ops the store reports done, and before any caller is
      // answered, so a caller sees its own write once it returns.
      if (r.outcome == OpResult::Outcome::kDone) {
        if (ops[i].kind == Op::Kind::kDelete) {
          catalogue_.Remove(ops[i].owner, ops[i].name);
        } else {
          catalogue_.Put(r.voice);
        }
      }
      audit(ops[i], r);
    }
    reportMemory();
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->done.set_value(std::move(results[i]));
  }
}

// With a shared store, another server may have deleted a match since the catalogue last heard of
// it. The matches are checked against the store and missing names dropped; a failed check marks
// the store unavailable.
base::Result<std::vector<Match>> Voices::Identify(const std::string& owner, const std::string& model,
                                                  std::span<const float> q, int k, int64_t* other_models) {
  if (!Available()) return ErrUnavailable();
  std::vector<Match> m = catalogue_.Search(owner, model, q, k, other_models);
  if (!store_->Shared() || m.empty()) return m;
  std::vector<std::string> names;
  for (const Match& x : m) names.push_back(x.name);
  base::Result<std::vector<std::string>> live = store_->Existing(owner, names);
  if (!live.ok()) return unavailable(live.error());
  std::erase_if(m, [&](const Match& x) { return std::find(live->begin(), live->end(), x.name) == live->end(); });
  return m;
}

base::Result<std::optional<std::pair<VoiceInfo, std::vector<float>>>> Voices::Get(const std::string& owner,
                                                                                   const std::string& name) {
  using Out = std::optional<std::pair<VoiceInfo, std::vector<float>>>;
  if (!Available()) return ErrUnavailable();
  Out v = catalogue_.Get(owner, name);
  // The same check for one name: a voice gone from a shared store is answered as absent.
  if (!v || !store_->Shared()) return v;
  const std::string names[] = {name};
  base::Result<std::vector<std::string>> live = store_->Existing(owner, names);
  if (!live.ok()) return unavailable(live.error());
  if (live->empty()) return Out();
  return v;
}

}  // namespace voices
