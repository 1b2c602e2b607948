// Text from outside the program (an exception message from the native
// runtime, which may quote op types and names out of a model file) made
// safe to print as part of one line on a terminal.
//
// Pure function; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns `s` unchanged when it is valid UTF-8 without control or other
// non-printable characters (as Quote judges them). Otherwise returns
// Quote(s): between double quotes, with every line feed, escape sequence,
// invalid byte and other non-printable character written as a backslash
// escape, so that the text cannot break the line it is printed on, move
// the cursor or pass for a line of its own.
std::string OneLine(std::string_view s);

}  // namespace base
