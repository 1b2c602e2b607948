/*
 * Builds one key=value text line per INFO record and writes it out. FormatLogRecord writes the
 * time with appendTime, then level, msg and each attribute in order. Every text value goes through
 * AppendLogValue, where needsQuoting chooses between the bare bytes and Quote's form. Logger::Info
 * formats the line before taking mu_, then either hands it to sink_ or writes and flushes it to
 * out_.
 */
#include "base/log.h"

#include <charconv>
#include <ctime>

#include "base/quote.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace base {
namespace {

// Writes exactly two decimal digits, so v must be 0..99; 7 gives "07".
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// 24 bytes hold any int64 (INT64_MIN is 20 characters with its sign), so to_chars always has room.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// RFC 3339 with milliseconds: 2006-01-02T15:04:05.000Z07:00.
void appendTime(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Floor division so the fraction is always 0..999: -1500 ms gives secs -1, ms -500, which is
  // adjusted to secs -2, ms 500.
  const auto ms_total = duration_cast<milliseconds>(when.time_since_epoch()).count();
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Fills tm with the local calendar fields and tm_gmtoff, the offset in seconds east of UTC.
  localtime_r(&t, &tm);
  appendInt(out, tm.tm_year + 1900);
  out.push_back('-');
  append2(out, tm.tm_mon + 1);
  out.push_back('-');
  append2(out, tm.tm_mday);
  out.push_back('T');
  append2(out, tm.tm_hour);
  out.push_back(':');
  append2(out, tm.tm_min);
  out.push_back(':');
  append2(out, tm.tm_sec);
  out.push_back('.');
  // Three digits of milliseconds: 120 gives '1' and then "20".
  out.push_back(static_cast<char>('0' + ms / 100));
  append2(out, static_cast<int>(ms % 100));
  // The offset is written as hours and minutes: 3600 gives "+01:00", -19800 gives "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  append2(out, static_cast<int>(off / 3600));
  out.push_back(':');
  append2(out, static_cast<int>(off / 60 % 60));
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The backslash is not in this list, so it alone leaves a value bare.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t r = 0;
    const size_t width = DecodeRune(s.substr(i), &r);
    if (width == 0 || IsSpace(r)) return true;
    // Quote decides printability; a rune it escapes is one we must quote.
    const std::string q = Quote(s.substr(i, width));
    if (q.size() != width + 2) return true;
    i += width;
  }
  return false;
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    out += Quote(value);
  } else {
    out.append(value);
  }
}

std::string FormatLogRecord(std::chrono::system_clock::time_point when, std::string_view msg,
                            std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(128);
  line.append("time=");
  appendTime(line, when);
  line.append(" level=INFO msg=");
  AppendLogValue(line, msg);
  for (const LogAttr& a : attrs) {
    line.push_back(' ');
    AppendLogValue(line, a.key);
    line.push_back('=');
    // The variant holds one of three types, so whatever is not int64 or bool must be the
    // string_view.
    if (const int64_t* i = std::get_if<int64_t>(&a.value)) {
      appendInt(line, *i);
    } else if (const bool* b = std::get_if<bool>(&a.value)) {
      line.append(*b ? "true" : "false");
    } else {
      AppendLogValue(line, std::get<std::string_view>(a.value));
    }
  }
  line.push_back('\n');
  return line;
}

// Formatting happens outside the lock, so the lock covers only delivery. sink_ wins when it is
// set; with neither a sink nor a file, the record is dropped.
void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  const std::string line = FormatLogRecord(std::chrono::system_clock::now(), msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  if (out_ == nullptr) return;
  (void)std::fwrite(line.data(), 1, line.size(), out_);
  (void)std::fflush(out_);
}

}  // namespace base
