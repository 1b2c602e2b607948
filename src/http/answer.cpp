/*
 * Turns a Response into bytes and writes them: SerializeHead builds the status line and sorted
 * fields plus Connection, Date and Content-Length, Serialize appends the body, and WriteAnswer
 * sends head and body as one gathered stream of writes, each under a deadline from the Pace.
 */
#include "http/answer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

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
  // UTC through gmtime_r, which fills the caller's tm instead of a shared static one.
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string SerializeHead(const Response& r, unsigned version, std::optional<bool> keep_alive, bool head) {
  std::vector<std::pair<std::string, std::string>> fields = r.headers;
  // A stable sort keeps fields of the same name, such as repeated Set-Cookie, in the route's
  // order; names compare byte by byte, so case matters.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(256);
  // 11 and above give HTTP/1.1, anything lower HTTP/1.0.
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
  if (keep_alive) out += *keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Date: " + httpDate() + "\r\n";
  // A 304 describes a body it does not carry: no length.
  if (!(head && r.body.empty()) && r.status != 304) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  return out;
}

std::string Serialize(const Response& r, unsigned version, bool head_only, std::optional<bool> keep_alive) {
  std::string out = SerializeHead(r, version, keep_alive, head_only);
  if (!head_only) out += r.body;
  return out;
}

asio::awaitable<error_code> WriteAnswer(boost::beast::tcp_stream& stream, std::string_view head,
                                        std::string_view body, const Pace& pace) {
  // Piece by piece, so that each wait for the client is timed on its own.
  const auto start = std::chrono::steady_clock::now();
  const size_t total = head.size() + body.size();
  size_t sent = 0;
  error_code ec;
  while (sent < total && !ec) {
    std::array<asio::const_buffer, 2> rest;
    if (sent < head.size()) {
      rest = {asio::buffer(head.data() + sent, head.size() - sent), asio::buffer(body.data(), body.size())};
    } else {
      // Past the head only the body's rest remains: with a 100-byte head, a 1000-byte body and 600
      // bytes sent, this is 500 bytes from body offset 500.
      rest = {asio::buffer(body.data() + (sent - head.size()), total - sent), asio::const_buffer()};
    }
    // Each partial write gets a fresh deadline from the pace for the bytes sent so far, so the
    // limit follows progress rather than one fixed timeout.
    stream.expires_at(pace.WaitUntil(start, static_cast<int64_t>(sent)));
    sent += co_await stream.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
  }
  // The deadline is cleared so it cannot cut a later read on the same stream.
  stream.expires_never();
  co_return ec;
}

asio::awaitable<void> WriteRaw(boost::beast::tcp_stream& stream, std::string_view bytes, const Pace& pace) {
  co_await WriteAnswer(stream, bytes, std::string_view(), pace);
}

}  // namespace http
