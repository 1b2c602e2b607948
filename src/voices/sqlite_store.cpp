#include "voices/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>

#include "base/fs.h"
#include "base/path.h"
#include "voices/random_secret.h"
#include "voices/sqlite_api.h"

namespace voices {
namespace {

// Two tables: key/value metadata (the schema version and the owner secret), and one row per voice
// keyed by (owner, name) whose sum is kept as the raw bytes of its floats.
constexpr const char* kSchema =
    "CREATE TABLE tindrel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE tindrel_voices ("
    " owner TEXT NOT NULL, name TEXT NOT NULL, model TEXT NOT NULL,"
    " samples INTEGER NOT NULL, created INTEGER NOT NULL, updated INTEGER NOT NULL,"
    " sum BLOB NOT NULL, PRIMARY KEY (owner, name));";

constexpr const char* kSelectOne =
    "SELECT model, samples, created, updated, sum FROM tindrel_voices WHERE owner = ?1 AND name = ?2";
// On a second enrolment only samples, updated and sum change; model and created stay as first
// written, which fits EnrolInto refusing another model and keeping created_ms.
constexpr const char* kUpsert =
    "INSERT INTO tindrel_voices (owner, name, model, samples, created, updated, sum)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (owner, name) DO UPDATE SET"
    " samples = excluded.samples, updated = excluded.updated, sum = excluded.sum";
constexpr const char* kDelete = "DELETE FROM tindrel_voices WHERE owner = ?1 AND name = ?2";

// A prepared statement, finalised by the destructor.
class Stmt {
 public:
  Stmt(const SqliteApi& api, sqlite3_stmt* s) : api_(&api), s_(s) {}
  ~Stmt() {
    if (s_ != nullptr) api_->finalize(s_);
  }
  // Copying is deleted so each statement is finalised exactly once.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }

  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` need not outlive the bind; the explicit
  // length means no terminator is needed.
  void Text(int i, const std::string& v) { api_->bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Blob(int i, const std::string& v) { api_->bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { api_->bind_int64(s_, i, v); }
  // The byte count is read after column_text, so it is the length of the text just fetched; a NULL
  // column gives a null pointer and so an empty string.
  std::string ColText(int i) const {
    const auto* p = reinterpret_cast<const char*>(api_->column_text(s_, i));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(api_->column_bytes(s_, i)));
  }
  // A NULL or zero-length blob comes back as an empty string, which BlobVector then rejects for
  // its size.
  std::string ColBlob(int i) const {
    const auto* p = static_cast<const char*>(api_->column_blob(s_, i));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(api_->column_bytes(s_, i)));
  }
  int64_t ColInt(int i) const { return api_->column_int64(s_, i); }

 private:
  const SqliteApi* api_;
  sqlite3_stmt* s_;
};

class SqliteStore final : public Store {
 public:
  // The store keeps a reference to `api`, which must outlive it.
  SqliteStore(const SqliteApi& api, std::string path) : api_(api), path_(std::move(path)) {}
  ~SqliteStore() override {
    if (db_ != nullptr) api_.close_v2(db_);
  }

  const char* Kind() const override { return "sqlite"; }
  std::string Where() const override { return path_; }
  // No other writer can change this file, so Follow has nothing to report and does nothing.
  bool Shared() const override { return false; }
  void Follow(Follower) override {}

  // Opens the file when it exists (create=false) or creates it.
  base::Error Open(bool create);

  base::Result<std::vector<Voice>> LoadAll() override;
  base::Result<std::optional<Voice>> Fetch(const std::string& owner, const std::string& name) override;
  base::Error Apply(std::span<const Op> ops, std::span<OpResult> results) override;
  base::Result<std::vector<std::string>> Existing(const std::string& owner,
                                                  std::span<const std::string> names) override;
  base::Result<std::string> OwnerSecret() override;

 private:
  // Names the store, the step that failed (for exec, the statement text) and SQLite's last message
  // on the connection.
  base::Error fail(std::string_view what) const {
    return base::Error::New("voices store " + path_ + ": " + std::string(what) + ": " + api_.errmsg(db_));
  }
  base::Error exec(const char* sql) {
    if (api_.exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sql);
    return base::Error();
  }
  // A length of -1 lets SQLite read the statement up to its terminating NUL; the handle is wrapped
  // at once so it is finalised on every return path.
  base::Result<std::unique_ptr<Stmt>> prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (api_.prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return fail("prepare");
    return std::make_unique<Stmt>(api_, s);
  }
  base::Result<std::optional<Voice>> fetchLocked(const std::string& owner, const std::string& name);
  base::Error setUp(bool created);
  base::Result<std::optional<std::string>> meta(const std::string& key);

  const SqliteApi& api_;
  const std::string path_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;  // null until the file exists
};

// Any successful stat counts, whatever kind of entry it is; a failing stat, missing or not
// permitted, reads as absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Callers call this only while db_ is null. Every failure leaves db_ null again, so a later Apply
// or OwnerSecret tries once more.
base::Error SqliteStore::Open(bool create) {
  if (create) {
    const std::string dir = base::DirName(path_);
    if (base::Error e = base::MkdirAll(dir, 0700); !e.ok()) return base::Error::Context("voices store " + path_, e);
    // Voiceprints are personal data: the file (and the WAL SQLite makes
    // beside it with the same mode) readable by its owner alone.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::New("voices store " + path_ + ": " + base::ErrnoText(errno));
    ::close(fd);
  }
  // FULLMUTEX serialises the connection inside SQLite as well; CREATE is set only on the path that
  // has just made the file, so opening an existing one never creates it.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  const int rc = api_.open_v2(path_.c_str(), &db, flags, nullptr);
  // db_ is set before the result is checked because SQLite may hand back a handle even on failure,
  // and that handle is closed below.
  db_ = db;
  if (rc != SQLITE_OK) {
    base::Error e = base::Error::New("voices store " + path_ + ": " +
                                     (db != nullptr ? api_.errmsg(db) : api_.errstr(rc)));
    api_.close_v2(db_);
    db_ = nullptr;
    return e;
  }
  // A zero busy timeout makes any lock conflict fail at once with SQLITE_BUSY, which setUp reports
  // as another process holding the file.
  api_.busy_timeout(db_, 0);
  // A failed setUp closes the connection, so a half-opened store does not keep the file locked.
  base::Error e = setUp(create);
  if (!e.ok()) {
    api_.close_v2(db_);
    db_ = nullptr;
  }
  return e;
}

// Returns the value, or nullopt when the key has no row. A missing tindrel_meta table fails at
// prepare with SQLite's "no such table" message, which setUp looks for.
base::Result<std::optional<std::string>> SqliteStore::meta(const std::string& key) {
  base::Result<std::unique_ptr<Stmt>> s = prepare("SELECT value FROM tindrel_meta WHERE key = ?1");
  if (!s.ok()) return s.error();
  (*s)->Text(1, key);
  const int rc = api_.step((*s)->get());
  if (rc == SQLITE_ROW) return std::optional<std::string>((*s)->ColText(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return fail("read");
}

// The order matters: locking mode and journal mode are set before the first read, and BEGIN
// EXCLUSIVE then takes the lock. The integrity check, schema creation and version check all run
// inside that one transaction, which is rolled back on any failure so a refused file is not
// changed.
base::Error SqliteStore::setUp(bool) {
  const std::string damaged = "voices store " + path_ + " is damaged: ";
  // Exclusive locking before the first access keeps the WAL index in this
  // process's memory and the file to this server alone.
  if (base::Error e = exec("PRAGMA locking_mode = EXCLUSIVE"); !e.ok()) return e;
  // A failure here whose message mentions "locked" means another connection holds the file; any
  // other failure means SQLite cannot use it.
  if (api_.exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string why = api_.errmsg(db_);
    if (why.find("locked") != std::string::npos) {
      return base::Error::New("voices store " + path_ + " is in use by another process");
    }
    return base::Error::New(damaged + why);
  }
  if (base::Error e = exec("PRAGMA synchronous = FULL"); !e.ok()) return e;
  if (base::Error e = exec("PRAGMA secure_delete = ON"); !e.ok()) return e;
  // BEGIN EXCLUSIVE is where the exclusive lock is actually taken, so a second server on the same
  // file is refused here with SQLITE_BUSY or SQLITE_LOCKED.
  const int rc = api_.exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    return base::Error::New("voices store " + path_ + " is in use by another process");
  }
  if (rc != SQLITE_OK) return base::Error::New(damaged + api_.errmsg(db_));
  {
    // A damaged file is told apart from a foreign one before anything is
    // read from it.
    base::Result<std::unique_ptr<Stmt>> check = prepare("PRAGMA quick_check");
    // quick_check yields one row "ok" on a sound file, else one row per problem. The rows are
    // joined with "; ", so only a single "ok" row passes. A failed prepare leaves the verdict
    // empty, and SQLite's own message is reported instead.
    std::string verdict;
    if (check.ok()) {
      for (int r; (r = api_.step((*check)->get())) == SQLITE_ROW;) {
        if (!verdict.empty()) verdict += "; ";
        verdict += (*check)->ColText(0);
      }
    }
    if (verdict != "ok") {
      const std::string why = verdict.empty() ? api_.errmsg(db_) : verdict;
      api_.exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return base::Error::New(damaged + why);
    }
  }
  base::Error err;
  {
    // sqlite_master lists every table, index and trigger. Zero means no schema of any kind, so
    // only an empty file gets the tindrel schema, never a foreign one.
    base::Result<std::unique_ptr<Stmt>> s = prepare("SELECT count(*) FROM sqlite_master");
    if (!s.ok()) {
      err = base::Error::New(damaged + api_.errmsg(db_));
    } else if (api_.step((*s)->get()) != SQLITE_ROW) {
      err = base::Error::New(damaged + api_.errmsg(db_));
    } else if ((*s)->ColInt(0) == 0) {
      // An empty database (new, or a creation cut short) holds nothing to
      // lose: it gets the schema.
      base::Result<std::string> secret = RandomHex(32);
      if (!secret.ok()) {
        err = secret.error();
      } else if (err = exec(kSchema); err.ok()) {
        base::Result<std::unique_ptr<Stmt>> ins = prepare("INSERT INTO tindrel_meta (key, value) VALUES (?1, ?2)");
        if (!ins.ok()) {
          err = ins.error();
        } else {
          const std::pair<std::string, std::string> rows[] = {{"schema", std::to_string(kSchemaVersion)},
                                                              {"owner_secret", *secret}};
          for (const auto& [k, v] : rows) {
            // One prepared insert serves both rows; reset readies it again after the previous
            // step.
            api_.reset((*ins)->get());
            (*ins)->Text(1, k);
            (*ins)->Text(2, v);
            if (api_.step((*ins)->get()) != SQLITE_DONE) {
              err = fail("write");
              break;
            }
          }
        }
      }
    }
  }
  if (err.ok()) {
    // This also runs for a new file, reading back the version just inserted in the same
    // transaction. A missing table or a missing "schema" row means an SQLite file of something
    // else; any other read error means damage.
    base::Result<std::optional<std::string>> version = meta("schema");
    if (!version.ok() || !*version) {
      const std::string why = api_.errmsg(db_);
      if (why.find("no such table") != std::string::npos || (version.ok() && !*version)) {
        err = base::Error::New("voices store " + path_ + " is not a tindrel voices store");
      } else {
        err = base::Error::New(damaged + why);
      }
    } else if (**version != std::to_string(kSchemaVersion)) {
      // Version 1 is the first; a later program migrates from here.
      err = base::Error::New("voices store " + path_ + " was made by a newer tindrel (schema " + **version + ")");
    }
  }
  if (!err.ok()) {
    api_.exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  // Only a committed setUp leaves the connection open; a failing COMMIT returns its error and Open
  // closes the connection.
  if (base::Error e = exec("COMMIT"); !e.ok()) return e;
  return base::Error();
}

// With no file yet the store is simply empty. Any bad row fails the whole load as damaged rather
// than being skipped, so the catalogue is never built from part of the store.
base::Result<std::vector<Voice>> SqliteStore::LoadAll() {
  std::lock_guard lock(mu_);
  std::vector<Voice> out;
  if (db_ == nullptr) return out;
  base::Result<std::unique_ptr<Stmt>> s =
      prepare("SELECT owner, name, model, samples, created, updated, sum FROM tindrel_voices");
  if (!s.ok()) return s.error();
  int rc;
  // Iteration ends on SQLITE_DONE; any other code fails the load below.
  while ((rc = api_.step((*s)->get())) == SQLITE_ROW) {
    Voice v;
    v.owner = (*s)->ColText(0);
    v.name = (*s)->ColText(1);
    v.model = (*s)->ColText(2);
    v.samples = (*s)->ColInt(3);
    v.created_ms = (*s)->ColInt(4);
    v.updated_ms = (*s)->ColInt(5);
    base::Result<std::vector<float>> sum = BlobVector((*s)->ColBlob(6));
    if (!sum.ok()) return base::Error::New("voices store " + path_ + " is damaged: " + sum.error().text());
    v.sum = std::move(*sum);
    out.push_back(std::move(v));
  }
  if (rc != SQLITE_DONE) return base::Error::New("voices store " + path_ + " is damaged: " + api_.errmsg(db_));
  return out;
}

// The caller holds mu_. Owner and name are copied from the arguments, which the query matched
// exactly; only the other columns are read.
base::Result<std::optional<Voice>> SqliteStore::fetchLocked(const std::string& owner, const std::string& name) {
  if (db_ == nullptr) return std::optional<Voice>();
  base::Result<std::unique_ptr<Stmt>> s = prepare(kSelectOne);
  if (!s.ok()) return s.error();
  (*s)->Text(1, owner);
  (*s)->Text(2, name);
  const int rc = api_.step((*s)->get());
  if (rc == SQLITE_DONE) return std::optional<Voice>();
  if (rc != SQLITE_ROW) return fail("read");
  Voice v;
  v.owner = owner;
  v.name = name;
  v.model = (*s)->ColText(0);
  v.samples = (*s)->ColInt(1);
  v.created_ms = (*s)->ColInt(2);
  v.updated_ms = (*s)->ColInt(3);
  base::Result<std::vector<float>> sum = BlobVector((*s)->ColBlob(4));
  if (!sum.ok()) return base::Error::New("voices store " + path_ + " is damaged: " + sum.error().text());
  v.sum = std::move(*sum);
  return std::optional<Voice>(std::move(v));
}

base::Result<std::optional<Voice>> SqliteStore::Fetch(const std::string& owner, const std::string& name) {
  std::lock_guard lock(mu_);
  return fetchLocked(owner, name);
}

// Runs one lookup per name under a single hold of the lock. The result keeps the order of `names`,
// an existing name given twice appears twice, and any read error fails the whole call.
base::Result<std::vector<std::string>> SqliteStore::Existing(const std::string& owner,
                                                             std::span<const std::string> names) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& n : names) {
    base::Result<std::optional<Voice>> v = fetchLocked(owner, n);
    if (!v.ok()) return v.error();
    if (*v) out.push_back(n);
  }
  return out;
}

// Asking for the secret creates the file when it is missing, and with it a new secret; mu_ is held
// across Open, so two first callers cannot both create it.
base::Result<std::string> SqliteStore::OwnerSecret() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) {
    if (base::Error e = Open(true); !e.ok()) return e;
  }
  base::Result<std::optional<std::string>> v = meta("owner_secret");
  if (!v.ok()) return v.error();
  if (!*v) return base::Error::New("voices store " + path_ + " has no owner secret");
  return **v;
}

// Ops run in order inside one BEGIN IMMEDIATE transaction on this connection, so each enrolment's
// fetchLocked sees the earlier ops of the same batch: two enrolments of one new voice give samples
// 1, then 2. Every op gets the same time `now`, and results[i] belongs to ops[i]. On error the
// transaction is rolled back, and results may hold partly filled entries.
base::Error SqliteStore::Apply(std::span<const Op> ops, std::span<OpResult> results) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) {
    if (base::Error e = Open(true); !e.ok()) return e;
  }
  if (base::Error e = exec("BEGIN IMMEDIATE"); !e.ok()) return e;
  base::Result<std::unique_ptr<Stmt>> upsert = prepare(kUpsert);
  base::Result<std::unique_ptr<Stmt>> del = prepare(kDelete);
  // A failed prepare sets err, so the loop never starts and the transaction is rolled back.
  base::Error err = !upsert.ok() ? upsert.error() : !del.ok() ? del.error() : base::Error();
  bool deleted = false;
  const int64_t now = NowMs();
  for (size_t i = 0; err.ok() && i < ops.size(); ++i) {
    const Op& op = ops[i];
    OpResult& r = results[i];
    if (op.kind == Op::Kind::kDelete) {
      Stmt& s = **del;
      api_.reset(s.get());
      s.Text(1, op.owner);
      s.Text(2, op.name);
      if (api_.step(s.get()) != SQLITE_DONE) {
        err = fail("delete");
        break;
      }
      r = OpResult{};
      // changes() counts the rows this DELETE just removed: 1 for a stored voice, 0 for none.
      r.outcome = api_.changes(db_) > 0 ? OpResult::Outcome::kDone : OpResult::Outcome::kNoVoice;
      deleted = deleted || api_.changes(db_) > 0;
      continue;
    }
    base::Result<std::optional<Voice>> current = fetchLocked(op.owner, op.name);
    if (!current.ok()) {
      err = current.error();
      break;
    }
    // A refused enrolment (another model, or full) writes nothing and keeps its result; only kDone
    // is written back.
    r = EnrolInto(*current, op, now);
    if (r.outcome != OpResult::Outcome::kDone) continue;
    Stmt& s = **upsert;
    api_.reset(s.get());
    s.Text(1, r.voice.owner);
    s.Text(2, r.voice.name);
    s.Text(3, r.voice.model);
    s.Int(4, r.voice.samples);
    s.Int(5, r.voice.created_ms);
    s.Int(6, r.voice.updated_ms);
    s.Blob(7, VectorBlob(r.voice.sum));
    // A failed write sets err, which ends the loop through its condition.
    if (api_.step(s.get()) != SQLITE_DONE) err = fail("write");
  }
  // Replacing the results destroys the statements, finalising them before the transaction is
  // committed or rolled back.
  upsert = base::Error::New("released");
  del = base::Error::New("released");
  if (err.ok()) err = exec("COMMIT");
  if (!err.ok()) {
    api_.exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  if (deleted) {
    // The deleted rows' old pages live on in the WAL until a checkpoint
    // copies the zeroed pages back and the WAL is cut to nothing.
    // The deletion is committed whatever the checkpoint does; a failed one
    // is retried by the next batch that deletes, or at the next automatic
    // checkpoint.
    (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return base::Error();
}

}  // namespace

// A missing SQLite library fails here. A missing file is not created: the store starts with no
// connection and answers as empty until the first write.
base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  const base::Result<SqliteApi>& api = Sqlite();
  if (!api.ok()) return api.error();
  auto store = std::make_unique<SqliteStore>(*api, path);
  if (fileExists(path)) {
    if (base::Error e = store->Open(false); !e.ok()) return e;
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace voices
