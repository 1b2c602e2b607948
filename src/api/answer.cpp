/*
 * Builds HTTP/1.x response heads and writes answers to a Beast TCP stream from coroutines.
 * SerializeHead writes the status line, then the response's headers sorted by name, an optional
 * Connection field, Date, and a Content-Length taken from the body's size. WriteAnswer sends head
 * and body as two buffers in one write, so both views must outlive the coroutine.
 */
#include "api/answer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The Date header, as RFC 7231 writes it.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r converts to UTC into a caller-owned struct, unlike gmtime's shared static one.
  gmtime_r(&now, &tm);
  // A 29-character date with a four-digit year fits well within 40 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string SerializeHead(const Response& r, unsigned version, std::optional<bool> keep_alive) {
  std::vector<std::pair<std::string, std::string>> fields = r.headers;
  // A stable sort keeps repeated names in their original relative order.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(256);
  // Any version below 11 is answered as HTTP/1.0.
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(r.status);
  out += ' ';
  out += StatusText(r.status);
  out += "\r\n";
  for (const auto& [k, v] : fields) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // With nullopt no Connection field is written at all.
  if (keep_alive) out += *keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  return out;
}

std::string Serialize(const Response& r, unsigned version, bool head_only, std::optional<bool> keep_alive) {
  std::string out = SerializeHead(r, version, keep_alive);
  // Content-Length in the head still gives the full body size when head_only omits the body.
  if (!head_only) out += r.body;
  return out;
}

asio::awaitable<error_code> WriteAnswer(boost::beast::tcp_stream& stream, std::string_view head,
                                        std::string_view body) {
  const std::array<asio::const_buffer, 2> out = {asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
  error_code ec;
  // redirect_error hands a failure back as the returned code instead of throwing.
  co_await asio::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> WriteRaw(boost::beast::tcp_stream& stream, std::string_view bytes) {
  // Write errors are dropped, so the caller cannot tell whether the bytes went out.
  error_code ignored;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace api
