// Outside text shown in a message, kept short.
//
// A message that names what it refused (a candidate's name, a number, a
// media type) shows that value whole when it is short, as every ordinary
// value is; a longer one shows its first kExcerptBytes bytes and a mark
// with its length, so that an answer or a log line never grows with what
// a client sent:
//
//   Excerpt("alice")                  alice
//   Excerpt(<60000000 digits>)        1234...(first 256 bytes)... (60000000 bytes)
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The longest value shown whole, and the most of a longer one shown.
inline constexpr size_t kExcerptBytes = 256;

// `s` itself when it is at most kExcerptBytes long; otherwise its first
// kExcerptBytes bytes (fewer when that would cut a UTF-8 character in
// two) followed by "... (N bytes)", N being s's length.
std::string Excerpt(std::string_view s);

// Quote(s) when s is at most kExcerptBytes long; otherwise the quoted
// first bytes as Excerpt cuts them, followed by the same mark outside the
// quotes: "abc..."... (N bytes).
std::string QuotedExcerpt(std::string_view s);

}  // namespace base
