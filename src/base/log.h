// Logger: structured INFO records as key=value text lines, the service's
// start-up and request log.
//
// One record is one line:
//
//   time=2026-03-01T14:05:09.120+01:00 level=INFO msg=request method=POST path=/v1/embed status=200 ms=12 bytes_in=96044
//
// time is the local time in RFC 3339 form with exactly three decimals of
// seconds (truncated) and the UTC offset ("Z" for UTC); then level, msg, and
// each attribute in the order given. Integers are written in decimal,
// booleans as true/false. A text value is written bare unless it is empty
// or contains a space, '=', '"', a control character or another character
// that is not printable (or bytes that are not UTF-8); then it is written
// quoted with base::Quote. A backslash alone does not cause quoting.
//
// Thread safety: Info may be called from any number of threads at once; each
// record is built first and then written with a single write under the
// logger's lock, so lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace base {

// One attribute of a record: a key and an integer, boolean or text value.
struct LogAttr {
  std::string_view key;
  std::variant<int64_t, bool, std::string_view> value;

  LogAttr(std::string_view k, int64_t v) : key(k), value(v) {}
  LogAttr(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
};

// The text of one INFO record at time `when`, including the final line feed.
std::string FormatLogRecord(std::chrono::system_clock::time_point when, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);

// Appends a text value as the record format writes it: bare or quoted.
void AppendLogValue(std::string& out, std::string_view value);

class Logger {
 public:
  // Writes whole lines to `out` (not owned; standard error for the service).
  explicit Logger(std::FILE* out) : out_(out) {}

  // Hands each finished line to `sink` instead (tests). Calls are made
  // under the logger's lock, one per record.
  explicit Logger(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Emits one INFO record stamped with the current time. Write failures are
  // ignored.
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs);

 private:
  std::mutex mu_;
  std::FILE* out_ = nullptr;
  std::function<void(std::string_view)> sink_;
};

}  // namespace base
