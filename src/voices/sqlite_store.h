// The SQLite store: one file, one server.
//
// The file is opened in WAL mode with synchronous=FULL (a commit is on disk
// when it returns), secure_delete (deleted rows are overwritten with
// zeros) and exclusive locking: a second server on the same file is
// refused at start ("in use by another process") rather than left with a
// catalogue the first one changes under it. After a batch that deleted a
// voice the WAL is checkpointed and truncated, so an erased voice's
// vector is in neither file once its deletion is acknowledged.
//
// Opening an existing file checks it (the schema's version, then SQLite's
// quick_check) and fails with a clear error on a damaged or foreign file,
// never starting with an empty catalogue in its place. A missing file is
// created, with its directory (mode 0700), on the first write.
//
// Thread safety: every member may be called from any thread; one lock
// serialises the connection.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "voices/store.h"

namespace voices {

// Opens the store at `path` (see above). Errors:
//   "libsqlite3.so.0: ..."                          the library is missing
//   "voices store <path> is damaged: <why>"         a file SQLite cannot read, or quick_check fails
//   "voices store <path> is not a tindrel voices store"  an SQLite file of something else
//   "voices store <path> was made by a newer tindrel (schema N)"
//   "voices store <path> is in use by another process"
base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);

}  // namespace voices
