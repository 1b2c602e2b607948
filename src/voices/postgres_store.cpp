/*
 * Implements Store on a PostgreSQL database through the libpq functions in PqApi. Connections come
 * from a pool of at most kConnections; acquire() hands them out as Conn objects, which give them
 * back on destruction. The first new connection also creates or checks the schema. Reads go
 * through retrying(), which moves to another connection when one turns out dead. Apply runs a
 * batch in one transaction: it locks the batch's voices, writes them, and announces each change on
 * a notification channel. Follow starts a thread that listens on that channel and reports changes,
 * reloads and availability to a Follower until the store is destroyed.
 */
#include "voices/postgres_store.h"

#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "voices/pq_api.h"
#include "voices/random_secret.h"

namespace voices {
namespace {

// The channel name must match the LISTEN statement in followLoop.
constexpr const char* kChannel = "tindrel_voices";
// kPoll bounds each wait for notifications. kRetry is the pause after a failed connect, slept in
// kPoll/4 (50 ms) steps so that a stop is noticed quickly.
constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kRetry = std::chrono::milliseconds(500);
// The advisory lock that serialises creating the schema.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7316001)";

// Both statements are idempotent, so servers that race to create the schema end with the same
// tables. The (owner, name) key makes each voice one row, which Apply's upsert relies on.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS tindrel_meta (key text PRIMARY KEY, value text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tindrel_voices ("
    " owner text NOT NULL, name text NOT NULL, model text NOT NULL,"
    " samples bigint NOT NULL, created bigint NOT NULL, updated bigint NOT NULL,"
    " sum bytea NOT NULL, PRIMARY KEY (owner, name))";

// Lower-case hex, two digits per byte, so owner and name can be joined by a space in a
// notification payload; for example, "a b" becomes "612062".
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (const char c : s) {
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

bool unhex(std::string_view s, std::string& out) {
  // Odd lengths and upper-case digits fail. out is cleared first and receives the decoded bytes.
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = s[i + j];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

// A bigint in a binary result is 8 big-endian bytes, so 00 00 00 00 00 00 01 2c reads as 300.
int64_t int8At(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(v);
}

// One query's parameters: text values, or binary ones for bytea.
struct Params {
  std::vector<std::string> values;
  // Holds one entry per value, 0 for text and 1 for binary, in the order libpq's paramFormats
  // expects.
  std::vector<int> formats;
  void Text(std::string v) {
    values.push_back(std::move(v));
    formats.push_back(0);
  }
  void Binary(std::string v) {
    values.push_back(std::move(v));
    formats.push_back(1);
  }
};

// A query's result, cleared by the destructor.
class Res {
 public:
  Res() = default;
  Res(const PqApi& api, PGresult* r) : api_(&api), r_(r) {}
  // Ok when the query ran (with or without rows), else the server's error.
  base::Error Check(PGconn* c) const {
    // A null result means libpq could not build one, so the reason is taken from the connection
    // instead.
    const ExecStatusType st = r_ == nullptr ? PGRES_FATAL_ERROR : api_->resultStatus(r_);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return base::Error();
    // libpq's messages end in a newline, which is trimmed along with trailing spaces.
    std::string why = r_ != nullptr ? api_->resultErrorMessage(r_) : api_->errorMessage(c);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return base::Error::New("postgres: " + why);
  }
  // Returns the affected-row count as libpq's text; Apply compares it with "0".
  std::string_view Tuples() const { return api_->cmdTuples(r_); }
  ~Res() {
    if (r_ != nullptr) api_->clear(r_);
  }
  Res(const Res&) = delete;
  Res& operator=(const Res&) = delete;
  Res(Res&& o) noexcept : api_(o.api_), r_(o.r_) { o.r_ = nullptr; }
  int Rows() const { return api_->ntuples(r_); }
  std::string_view At(int row, int col) const {
    // The length comes from getlength, because binary values may contain zero bytes.
    return {api_->getvalue(r_, row, col), static_cast<size_t>(api_->getlength(r_, row, col))};
  }

 private:
  const PqApi* api_ = nullptr;
  PGresult* r_ = nullptr;
};

class PostgresStore final : public Store {
 public:
  PostgresStore(const PqApi& api, std::string url) : api_(api), url_(std::move(url)) {}
  ~PostgresStore() override {
    // The follower is stopped before any connection is closed. Only idle pooled connections are
    // closed here.
    stop_ = true;
    if (follower_.joinable()) follower_.join();
    for (PGconn* c : idle_) api_.finish(c);
  }

  const char* Kind() const override { return "postgres"; }
  std::string Where() const override { return RedactUrl(url_); }
  bool Shared() const override { return true; }

  base::Result<std::vector<Voice>> LoadAll() override;
  base::Result<std::optional<Voice>> Fetch(const std::string& owner, const std::string& name) override;
  base::Error Apply(std::span<const Op> ops, std::span<OpResult> results) override;
  base::Result<std::vector<std::string>> Existing(const std::string& owner,
                                                  std::span<const std::string> names) override;
  base::Result<std::string> OwnerSecret() override;
  void Follow(Follower follower) override;

 private:
  // A connection from the pool, given back (or closed, when broken) by
  // the destructor.
  class Conn {
   public:
    Conn() = default;
    Conn(PostgresStore* s, PGconn* c) : s_(s), c_(c) {}
    ~Conn() {
      if (c_ != nullptr) s_->release(c_);
    }
    Conn(Conn&& o) noexcept : s_(o.s_), c_(o.c_) { o.c_ = nullptr; }
    Conn& operator=(Conn&& o) noexcept {
      if (this != &o) {
        if (c_ != nullptr) s_->release(c_);
        s_ = o.s_;
        c_ = o.c_;
        o.c_ = nullptr;
      }
      return *this;
    }
    Conn(const Conn&) = delete;
    PGconn* get() const { return c_; }

   private:
    PostgresStore* s_ = nullptr;
    PGconn* c_ = nullptr;
  };

  base::Result<PGconn*> connect();
  base::Result<Conn> acquire();
  // Runs fn(PGconn*) on a pooled connection; when it fails because the
  // connection was dead (an idle one whose server went away reads as
  // connected until used), again on another, up to once per pooled one.
  template <typename Fn>
  auto retrying(Fn fn) -> decltype(fn(nullptr)) {
    for (int i = 0;; ++i) {
      base::Result<Conn> c = acquire();
      if (!c.ok()) return c.error();
      auto r = fn(c->get());
      // Returns on success, after kConnections+1 attempts, or when the connection still reads as
      // connected, meaning the error came from the server and not from a dead link. A dead Conn is
      // closed by release() as it goes out of scope.
      if (r.ok() || i >= kConnections || api_.status(c->get()) == CONNECTION_OK) return r;
    }
  }
  void release(PGconn* c);
  base::Error schema(PGconn* c);
  // Runs `sql` with `p`; results in binary when `binary`. Errors carry the
  // server's message.
  base::Result<Res> run(PGconn* c, const char* sql, const Params& p, bool binary = true);
  base::Error exec(PGconn* c, const char* sql);
  base::Result<std::optional<Voice>> fetchOn(PGconn* c, const std::string& owner, const std::string& name,
                                             bool for_update);
  void followLoop(Follower f);

  const PqApi& api_;
  const std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
  std::atomic<bool> schema_ready_{false};
  std::atomic<bool> stop_{false};
  std::thread follower_;
};

base::Result<PGconn*> PostgresStore::connect() {
  PGconn* c = api_.connectdb(url_.c_str());
  if (c == nullptr) return base::Error::New("postgres: out of memory");
  if (api_.status(c) != CONNECTION_OK) {
    std::string why = api_.errorMessage(c);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    api_.finish(c);
    return base::Error::New("postgres " + RedactUrl(url_) + ": " + why);
  }
  // libpq writes the server's notices to standard error, outside the log.
  if (base::Error e = exec(c, "SET client_min_messages = warning"); !e.ok()) {
    api_.finish(c);
    return e;
  }
  // This is checked without the pool lock, so two first connections may both run schema(). Its
  // advisory lock and idempotent statements make that harmless.
  if (!schema_ready_) {
    if (base::Error e = schema(c); !e.ok()) {
      api_.finish(c);
      return e;
    }
    schema_ready_ = true;
  }
  return c;
}

base::Result<PostgresStore::Conn> PostgresStore::acquire() {
  std::unique_lock lock(mu_);
  // Waits until a connection is idle or another may be opened; release() and failed connects wake
  // waiters.
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < kConnections; });
  if (!idle_.empty()) {
    PGconn* c = idle_.back();
    idle_.pop_back();
    return Conn(this, c);
  }
  // The slot is counted before connecting, so other callers respect the limit while the lock is
  // released during a slow connect.
  ++open_;
  lock.unlock();
  base::Result<PGconn*> c = connect();
  if (!c.ok()) {
    lock.lock();
    // The slot is given back and one waiter is woken to try in its place.
    --open_;
    cv_.notify_one();
    return c.error();
  }
  return Conn(this, *c);
}

void PostgresStore::release(PGconn* c) {
  std::lock_guard lock(mu_);
  // A connection that went bad is closed instead of pooled, which frees its slot.
  if (api_.status(c) == CONNECTION_OK) {
    idle_.push_back(c);
  } else {
    api_.finish(c);
    --open_;
  }
  cv_.notify_one();
}

base::Result<Res> PostgresStore::run(PGconn* c, const char* sql, const Params& p, bool binary) {
  // values and lengths point into p, which outlives the call. libpq uses lengths only for binary
  // values, which may hold zero bytes.
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string& v : p.values) {
    values.push_back(v.data());
    lengths.push_back(static_cast<int>(v.size()));
  }
  // Parameter types are left to the server (nullptr), so statements cast where needed, as in
  // $4::bigint. Results come back in binary when binary is set, which is the form int8At reads.
  Res r(api_, api_.execParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                              p.formats.data(), binary ? 1 : 0));
  if (base::Error e = r.Check(c); !e.ok()) return e;
  return r;
}

base::Error PostgresStore::exec(PGconn* c, const char* sql) {
  PGresult* r = api_.exec(c, sql);
  const ExecStatusType st = r == nullptr ? PGRES_FATAL_ERROR : api_.resultStatus(r);
  std::string why = r != nullptr ? api_.resultErrorMessage(r) : api_.errorMessage(c);
  if (r != nullptr) api_.clear(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return base::Error();
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return base::Error::New("postgres: " + why);
}


base::Error PostgresStore::schema(PGconn* c) {
  // The schema is made in one transaction under a transaction-level advisory lock, released at
  // COMMIT or ROLLBACK, so servers that start together take turns.
  if (base::Error e = exec(c, "BEGIN"); !e.ok()) return e;
  base::Error err = exec(c, kSchemaLock);
  if (err.ok()) err = exec(c, kSchema);
  // Each attempt draws a fresh secret, but ON CONFLICT DO NOTHING keeps the first one stored, so
  // every server reads the same owner secret.
  base::Result<std::string> secret = RandomHex(32);
  if (err.ok() && !secret.ok()) err = secret.error();
  if (err.ok()) {
    Params p;
    p.Text(std::to_string(kSchemaVersion));
    p.Text(*secret);
    base::Result<Res> r = run(c,
                              "INSERT INTO tindrel_meta (key, value) VALUES ('schema', $1), ('owner_secret', $2)"
                              " ON CONFLICT (key) DO NOTHING",
                              p);
    if (!r.ok()) err = r.error();
  }
  if (err.ok()) {
    // The stored version is then compared as text with kSchemaVersion.
    base::Result<Res> r = run(c, "SELECT value FROM tindrel_meta WHERE key = 'schema'", Params{});
    if (!r.ok()) {
      err = r.error();
    } else if (r->Rows() != 1 || r->At(0, 0) != std::to_string(kSchemaVersion)) {
      // Version 1 is the first; a later program migrates from here.
      err = base::Error::New("voices store " + RedactUrl(url_) + " was made by a newer tindrel (schema " +
                             std::string(r->Rows() == 1 ? r->At(0, 0) : "?") + ")");
    }
  }
  // The ROLLBACK's own error is ignored, so the first error is the one returned.
  if (!err.ok()) {
    (void)exec(c, "ROLLBACK");
    return err;
  }
  return exec(c, "COMMIT");
}

base::Result<std::optional<Voice>> PostgresStore::fetchOn(PGconn* c, const std::string& owner,
                                                          const std::string& name, bool for_update) {
  Params p;
  p.Text(owner);
  p.Text(name);
  // FOR UPDATE locks an existing row until the transaction ends; Apply reads this way before
  // writing.
  base::Result<Res> r = run(c,
                            for_update ? "SELECT model, samples, created, updated, sum FROM tindrel_voices"
                                         " WHERE owner = $1 AND name = $2 FOR UPDATE"
                                       : "SELECT model, samples, created, updated, sum FROM tindrel_voices"
                                         " WHERE owner = $1 AND name = $2",
                            p);
  if (!r.ok()) return r.error();
  // No row gives an empty optional, not an error.
  if (r->Rows() == 0) return std::optional<Voice>();
  Voice v;
  v.owner = owner;
  v.name = name;
  v.model = std::string(r->At(0, 0));
  v.samples = int8At(r->At(0, 1).data());
  v.created_ms = int8At(r->At(0, 2).data());
  v.updated_ms = int8At(r->At(0, 3).data());
  // Columns are read by their position in the SELECT list: model, samples, created, updated, sum.
  base::Result<std::vector<float>> sum = BlobVector(r->At(0, 4));
  if (!sum.ok()) return base::Error::New("voices store " + RedactUrl(url_) + " is damaged: " + sum.error().text());
  v.sum = std::move(*sum);
  return std::optional<Voice>(std::move(v));
}

base::Result<std::vector<Voice>> PostgresStore::LoadAll() {
  // One statement loads every voice, and a single damaged sum fails the whole load.
  base::Result<Res> r = retrying([&](PGconn* c) {
    return run(c, "SELECT owner, name, model, samples, created, updated, sum FROM tindrel_voices", Params{});
  });
  if (!r.ok()) return r.error();
  std::vector<Voice> out;
  out.reserve(static_cast<size_t>(r->Rows()));
  for (int i = 0; i < r->Rows(); ++i) {
    Voice v;
    v.owner = std::string(r->At(i, 0));
    v.name = std::string(r->At(i, 1));
    v.model = std::string(r->At(i, 2));
    v.samples = int8At(r->At(i, 3).data());
    v.created_ms = int8At(r->At(i, 4).data());
    v.updated_ms = int8At(r->At(i, 5).data());
    base::Result<std::vector<float>> sum = BlobVector(r->At(i, 6));
    if (!sum.ok()) return base::Error::New("voices store " + RedactUrl(url_) + " is damaged: " + sum.error().text());
    v.sum = std::move(*sum);
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::optional<Voice>> PostgresStore::Fetch(const std::string& owner, const std::string& name) {
  return retrying([&](PGconn* c) { return fetchOn(c, owner, name, false); });
}

base::Result<std::vector<std::string>> PostgresStore::Existing(const std::string& owner,
                                                               std::span<const std::string> names) {
  // The names go as one text[] value, an array literal with every element
  // quoted: still a bound parameter, never part of the statement.
  std::string array = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) array += ',';
    array += '"';
    for (const char ch : names[i]) {
      // For example, the names a"b and c give {"a\"b","c"}.
      if (ch == '"' || ch == '\\') array += '\\';
      array += ch;
    }
    array += '"';
  }
  array += '}';
  Params p;
  p.Text(owner);
  p.Text(array);
  base::Result<Res> r = retrying([&](PGconn* c) {
    return run(c, "SELECT name FROM tindrel_voices WHERE owner = $1 AND name = ANY ($2::text[])", p);
  });
  if (!r.ok()) return r.error();
  std::vector<std::string> out;
  // Only names that exist are returned, in the order the server gives them.
  for (int i = 0; i < r->Rows(); ++i) out.emplace_back(r->At(i, 0));
  return out;
}

base::Result<std::string> PostgresStore::OwnerSecret() {
  base::Result<Res> r =
      retrying([&](PGconn* c) { return run(c, "SELECT value FROM tindrel_meta WHERE key = 'owner_secret'", Params{}); });
  if (!r.ok()) return r.error();
  // Zero rows is reported as an error instead of returning an empty secret.
  if (r->Rows() != 1) return base::Error::New("voices store " + RedactUrl(url_) + " has no owner secret");
  return std::string(r->At(0, 0));
}

base::Error PostgresStore::Apply(std::span<const Op> ops, std::span<OpResult> results) {
  // A dead pooled connection fails at BEGIN, before anything is applied:
  // only then is another tried.
  base::Result<Conn> conn = base::Error::New("no connection");
  // Tries at most kConnections+1 connections, as retrying() does.
  for (int i = 0;; ++i) {
    conn = acquire();
    if (!conn.ok()) return conn.error();
    base::Error e = exec(conn->get(), "BEGIN");
    if (e.ok()) break;
    // A connection that still reads as connected failed for some other reason, and that error is
    // returned.
    if (i >= kConnections || api_.status(conn->get()) == CONNECTION_OK) return e;
  }
  PGconn* c = conn->get();
  base::Error err;
  // Every voice of the batch locked first, in one order for all servers.
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Op& op : ops) keys.emplace_back(op.owner, op.name);
  // Sorting and deduplicating make two batches that name the same voices take their locks in the
  // same order, so they cannot wait on each other in a cycle. A voice named twice is locked once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& [owner, name] : keys) {
    Params p;
    p.Text(owner + '\n' + name);
    // The lock is advisory, not a row lock, because a voice being enrolled may have no row yet for
    // FOR UPDATE to lock. Owner and name joined by a newline are hashed into one key, and the lock
    // is held until the transaction ends.
    base::Result<Res> r = run(c, "SELECT pg_advisory_xact_lock(hashtextextended($1, 7316))", p);
    if (!r.ok()) {
      err = r.error();
      break;
    }
  }
  // One timestamp serves the whole batch.
  const int64_t now = NowMs();
  for (size_t i = 0; err.ok() && i < ops.size(); ++i) {
    const Op& op = ops[i];
    OpResult& out = results[i];
    Params key;
    key.Text(op.owner);
    key.Text(op.name);
    if (op.kind == Op::Kind::kDelete) {
      base::Result<Res> r = run(c, "DELETE FROM tindrel_voices WHERE owner = $1 AND name = $2", key);
      if (!r.ok()) {
        err = r.error();
        break;
      }
      out = OpResult{};
      // A count of "0" means no row matched the owner and name.
      out.outcome = r->Tuples() == "0" ? OpResult::Outcome::kNoVoice : OpResult::Outcome::kDone;
    } else {
      // The read is made under FOR UPDATE, so the row cannot change between this read and the
      // write below.
      base::Result<std::optional<Voice>> current = fetchOn(c, op.owner, op.name, true);
      if (!current.ok()) {
        err = current.error();
        break;
      }
      // EnrolInto decides the outcome. Any outcome other than kDone skips both the write and the
      // notification.
      out = EnrolInto(*current, op, now);
      if (out.outcome != OpResult::Outcome::kDone) continue;
      Params p;
      p.Text(out.voice.owner);
      p.Text(out.voice.name);
      p.Text(out.voice.model);
      p.Text(std::to_string(out.voice.samples));
      p.Text(std::to_string(out.voice.created_ms));
      p.Text(std::to_string(out.voice.updated_ms));
      p.Binary(VectorBlob(out.voice.sum));
      // On conflict only samples, updated and sum change; model and created keep their stored
      // values.
      base::Result<Res> r = run(c,
                                "INSERT INTO tindrel_voices (owner, name, model, samples, created, updated, sum)"
                                " VALUES ($1, $2, $3, $4::bigint, $5::bigint, $6::bigint, $7::bytea)"
                                " ON CONFLICT (owner, name) DO UPDATE SET samples = excluded.samples,"
                                " updated = excluded.updated, sum = excluded.sum",
                                p);
      if (!r.ok()) {
        err = r.error();
        break;
      }
    }
    if (out.outcome == OpResult::Outcome::kDone) {
      Params n;
      n.Text(kChannel);
      n.Text(hex(op.owner) + " " + hex(op.name));
      // pg_notify inside a transaction is delivered only at COMMIT and dropped on ROLLBACK, so
      // listeners never hear of a change that was not applied.
      base::Result<Res> r = run(c, "SELECT pg_notify($1, $2)", n);
      if (!r.ok()) err = r.error();
    }
  }
  if (err.ok()) err = exec(c, "COMMIT");
  if (!err.ok()) {
    (void)exec(c, "ROLLBACK");
    return err;
  }
  return base::Error();
}

void PostgresStore::Follow(Follower follower) {
  // The follower runs on its own thread with its own connection, outside the pool, and the
  // destructor joins it.
  follower_ = std::thread([this, f = std::move(follower)] { followLoop(f); });
}

void PostgresStore::followLoop(Follower f) {
  // up means the Follower was last told available(true); first means no attempt has finished yet.
  bool up = false;
  bool first = true;
  while (!stop_) {
    base::Result<PGconn*> conn = connect();
    if (!conn.ok()) {
      // Unavailability is reported on the first failure and when a working link drops, not again
      // on each retry.
      if (up || first) f.available(false);
      up = false;
      first = false;
      for (auto waited = std::chrono::milliseconds(0); waited < kRetry && !stop_; waited += kPoll / 4) {
        std::this_thread::sleep_for(kPoll / 4);
      }
      continue;
    }
    PGconn* c = *conn;
    // up is false whenever this line is reached, so every successful LISTEN, the first included,
    // is followed by a reload and available(true).
    if (exec(c, "LISTEN tindrel_voices").ok()) {
      // Notices sent before LISTEN took effect are lost: read everything
      // once listening.
      if (!first || !up) f.reload();
      if (!up) f.available(true);
      up = true;
      first = false;
      while (!stop_) {
        pollfd pfd{api_.socket(c), POLLIN, 0};
        // Waits at most kPoll, so stop_ is checked at least that often; EINTR goes round again.
        const int n = ::poll(&pfd, 1, static_cast<int>(kPoll.count()));
        if (n < 0 && errno != EINTR) break;
        // consumeInput returns 0 when reading fails. Either failure leaves the loop to reconnect.
        if (api_.consumeInput(c) == 0 || api_.status(c) != CONNECTION_OK) break;
        while (PGnotify* note = api_.notifies(c)) {
          const std::string_view payload = note->extra;
          const size_t sp = payload.find(' ');
          std::string owner, name;
          // Payloads that do not split into two hex parts are skipped.
          if (sp != std::string_view::npos && unhex(payload.substr(0, sp), owner) &&
              unhex(payload.substr(sp + 1), name)) {
            f.changed(owner, name);
          }
          api_.freemem(note);
        }
      }
    }
    api_.finish(c);
    if (!stop_) {
      // While the store is running, a dropped link is always reported before reconnecting.
      f.available(false);
      up = false;
    }
  }
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t at = url.find('@', start);
  const size_t slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  const size_t colon = url.find(':', start);
  // A ':' after the '@' is a port, not a password, so a user given without a password is left as
  // it is.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":xxxxx" + url.substr(at);
}

base::Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& url) {
  // Fails when libpq cannot be bound. The store keeps a reference to the bound functions.
  const base::Result<PqApi>& api = Pq();
  if (!api.ok()) return api.error();
  return std::unique_ptr<Store>(std::make_unique<PostgresStore>(*api, url));
}

}  // namespace voices
