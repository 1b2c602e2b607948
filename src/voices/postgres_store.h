// The PostgreSQL store: one database shared by any number of servers.
//
// Every write batch is one transaction; the voices it changes are locked
// first (transaction-level advisory locks, taken in a fixed order so two
// servers' batches cannot deadlock), so two servers enrolling into one
// voice at once both count. Each change sends a notice on the channel
// "tindrel_voices" (pg_notify, delivered at commit) naming the owner and
// voice in hex; every server LISTENs on its own connection and re-reads
// the voices named, so a change made through one server reaches the
// others' catalogues within the poll interval (200 ms) of its commit,
// deletions included.
//
// The schema (tables tindrel_meta and tindrel_voices) is created by the
// first server to connect, under an advisory lock. A connection that
// fails makes the store unavailable; the follower reconnects every 500 ms
// and, once back, reloads every voice (notices sent while it was away are
// lost), then reports the store available again.
//
// Thread safety: every member may be called from any thread; up to
// kConnections queries run at once, each on its own connection.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "voices/store.h"

namespace voices {

// Connections a store keeps for its queries (the follower has one more).
inline constexpr int kConnections = 4;

// A store on the database `url` ("postgres://user@host/db", or with
// "?host=/socket/dir"). Errors: "libpq.so.5: ..." when the library is
// missing. A database that cannot be reached is not an error here (see
// above).
base::Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& url);

// `url` without its password, for logs.
std::string RedactUrl(const std::string& url);

}  // namespace voices
