/*
 * Chooses where the voices store lives, from the flag or the environment, and parses
 * SPEAKER_VOICE_OWNERS into a map from key to owner.
 */
#include "voices/location.h"

#include <cstdlib>

#include "base/path.h"
#include "base/trim.h"

namespace voices {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both come back empty, so either falls through to the next
  // choice in ResolveLocation.
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

base::Result<std::string> ResolveLocation(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (std::string v = env("SPEAKER_VOICES"); !v.empty()) return v;
  if (std::string v = env("XDG_DATA_HOME"); !v.empty()) return base::JoinPath({v, "tindrel", "voices.db"});
  if (std::string v = env("HOME"); !v.empty()) return base::JoinPath({v, ".local", "share", "tindrel", "voices.db"});
  return base::Error::New("voices: neither XDG_DATA_HOME nor HOME is set; give --voices");
}

base::Result<std::map<std::string, std::string>> ParseKeyOwners(const char* text) {
  std::map<std::string, std::string> out;
  if (text == nullptr) return out;
  std::string_view rest(text);
  for (;;) {
    const size_t comma = rest.find(',');
    // Empty pieces, from ",," or a trailing comma, are skipped.
    const std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      // The piece is split at the first '=', so a key may itself contain '='. For example, "bob =
      // k=1" gives the key "k=1" for bob.
      const std::string_view owner = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(piece.substr(0, eq));
      const std::string_view key = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(piece.substr(eq + 1));
      if (owner.empty() || key.empty()) {
        // The key itself is never echoed: only its owner part, if any.
        return base::Error::New("SPEAKER_VOICE_OWNERS: want owner=key, got a piece " +
                                std::string(owner.empty() ? "without an owner" : "without a key"));
      }
      // The map is keyed by key, so several keys may name one owner, and a key listed twice keeps
      // its last owner.
      out[std::string(key)] = std::string(owner);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace voices
