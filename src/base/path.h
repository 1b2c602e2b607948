// Lexical path operations with the platform's separator ('/'): joining and
// cleaning exactly as Go's path/filepath does, so messages show the same
// paths users would expect ("a/b/../c" → "a/c", "" → ".").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest lexically equivalent path: repeated separators collapsed,
// "." elements dropped, ".." folded into the element before it (and dropped
// at the root). An empty path becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with '/' and cleans the result; "" when all
// elements are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// All but the last element, cleaned ("/a/b" → "/a", "b" → ".").
std::string DirName(std::string_view path);

// The last element, trailing separators ignored ("/a/b/" → "b"); "/" stays
// "/".
std::string BaseName(std::string_view path);

}  // namespace base
