/*
 * Binds each libsqlite3 entry point the SQLite store calls to its field in a SqliteApi, using a
 * constexpr table of symbol names and slot binders that base::BindLibrary resolves against
 * kSqliteLib. Sqlite() runs the binding on its first call and returns that stored result, success
 * or error, to every later caller.
 */
#include "voices/sqlite_api.h"

#include "base/dynlib.h"

namespace voices {
namespace {

// Each row pairs a symbol name with base::BindSlot for one SqliteApi member pointer, keeping the
// name and the field side by side.
template <auto Slot>
constexpr base::SymbolBinding<SqliteApi> row(const char* symbol) {
  return {symbol, &base::BindSlot<Slot, SqliteApi>};
}

// Adding an entry point needs both a SqliteApi field and a row here.
constexpr base::SymbolBinding<SqliteApi> kTable[] = {
    row<&SqliteApi::open_v2>("sqlite3_open_v2"),
    row<&SqliteApi::close_v2>("sqlite3_close_v2"),
    row<&SqliteApi::exec>("sqlite3_exec"),
    row<&SqliteApi::prepare_v2>("sqlite3_prepare_v2"),
    row<&SqliteApi::finalize>("sqlite3_finalize"),
    row<&SqliteApi::reset>("sqlite3_reset"),
    row<&SqliteApi::clear_bindings>("sqlite3_clear_bindings"),
    row<&SqliteApi::step>("sqlite3_step"),
    row<&SqliteApi::bind_text>("sqlite3_bind_text"),
    row<&SqliteApi::bind_blob>("sqlite3_bind_blob"),
    row<&SqliteApi::bind_int64>("sqlite3_bind_int64"),
    row<&SqliteApi::column_text>("sqlite3_column_text"),
    row<&SqliteApi::column_blob>("sqlite3_column_blob"),
    row<&SqliteApi::column_bytes>("sqlite3_column_bytes"),
    row<&SqliteApi::column_int64>("sqlite3_column_int64"),
    row<&SqliteApi::errmsg>("sqlite3_errmsg"),
    row<&SqliteApi::errstr>("sqlite3_errstr"),
    row<&SqliteApi::busy_timeout>("sqlite3_busy_timeout"),
    row<&SqliteApi::changes>("sqlite3_changes"),
};

}  // namespace

const base::Result<SqliteApi>& Sqlite() {
  // Static initialisation happens once and is thread-safe, so concurrent first callers share one
  // load and its outcome.
  static const base::Result<SqliteApi> api = base::BindLibrary(kSqliteLib, kTable);
  return api;
}

}  // namespace voices
