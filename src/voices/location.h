// Where the voices are kept when nothing says otherwise, and how the
// server's --voices flag, SPEAKER_VOICES and SPEAKER_VOICE_OWNERS are read.
//
//   --voices PATH|postgres://...   wins over
//   SPEAKER_VOICES                 wins over
//   $XDG_DATA_HOME/tindrel/voices.db, else ~/.local/share/tindrel/voices.db
//
// Thread safety: pure functions of their arguments and the environment.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace voices {

// The store location to use given the flag's value ("" = not given).
// Errors: "voices: neither XDG_DATA_HOME nor HOME is set; give --voices".
base::Result<std::string> ResolveLocation(const std::string& flag);

// SPEAKER_VOICE_OWNERS: comma-separated "owner=key" pairs (white space
// around each trimmed; the owner is the text before the first '='). Keys
// listed share the owner named, so a key's voices survive its rotation:
// list the old and new key with one owner. Errors name the bad piece:
// "SPEAKER_VOICE_OWNERS: want owner=key, got a piece without a key" (or
// "without an owner"); a key is never echoed.
base::Result<std::map<std::string, std::string>> ParseKeyOwners(const char* env);

}  // namespace voices
