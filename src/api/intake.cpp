#include "api/intake.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "api/admission.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The first piece of a body's storage; it doubles as the body arrives.
constexpr size_t kFirstBodyPiece = size_t{64} << 10;
// A declared body's storage reserves this many times what has arrived
// (address space; memory follows the bytes written), and reads take at
// least kMinRead.
constexpr size_t kGrowth = 8;
constexpr size_t kMinRead = size_t{16} << 10;
// What one read of a chunked body asks for.
constexpr size_t kChunkedRead = size_t{256} << 10;

// Hands the buffered bytes of a chunked (or discarded) body to the parser.
// Returns true when it wants more bytes from the socket, false when it is
// done or failed (`ec` says which).
bool feedBuffered(WireParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  while (buffer.size() > 0) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return true;
    }
    if (ec || parser.is_done()) return false;
    if (used == 0) return true;
  }
  return true;
}

}  // namespace

asio::awaitable<HeadRead> ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buffer, WireParser& parser,
                                   Request& req, BudgetShare& share) {
  error_code ec;
  stream.expires_after(kHeaderTimeout);
  size_t searched = 0;
  for (;;) {
    const auto* data = static_cast<const char*>(buffer.data().data());
    const std::string_view text(data, buffer.size());
    const size_t head_bytes = WireParser::HeadEnd(text, searched);
    searched = text.size() < 3 ? 0 : text.size() - 3;
    if (head_bytes != std::string_view::npos) {
      if (head_bytes > kHeaderLimit) break;
      const char* end = data + head_bytes;
      // Room for every field at once: the head's memory then stays near
      // its size on the wire.
      req.headers.Reserve(head_bytes, static_cast<size_t>(std::count(data, end, '\n')));
      const size_t used = parser.put(asio::buffer(data, head_bytes), ec);
      buffer.consume(used);
      break;
    }
    if (buffer.size() >= kHeaderLimit) break;
    const size_t want = std::min(kIdleRead, kHeaderLimit + 1 - buffer.size());
    if (!AdmitHeadRead(share, buffer.size(), want)) {
      stream.expires_never();
      co_return HeadRead::kBusy;
    }
    const size_t n = co_await stream.async_read_some(buffer.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) break;
  }
  stream.expires_never();
  if (!parser.is_header_done()) {
    // Over the limit, malformed, timed out or closed.
    if (!ec) co_return HeadRead::kTooLarge;
    if (ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::operation_aborted &&
        ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
      co_return HeadRead::kBad;
    }
    co_return HeadRead::kGone;
  }
  req.headers.ShrinkToFit();
  // A large head's buffer is not kept for the rest of the connection.
  if (buffer.capacity() > 2 * kIdleRead) buffer.shrink_to_fit();
  share.Release();
  co_return HeadRead::kDone;
}

asio::awaitable<BodyRead> ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, WireParser& parser,
                                   Request& req, BudgetShare& share) {
  const size_t cap = static_cast<size_t>(kMaxBodyBytes) + 1;
  std::string& body = req.body;
  error_code ec;
  BodyRead result = BodyRead::kComplete;
  if (!parser.chunked() && parser.content_length()) {
    // A declared length: straight from the socket into the body, after
    // whatever the head's read buffered. The parser sees none of it.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(*parser.content_length(), cap));
    if (!share.GrowTo(BodyShare(want))) co_return BodyRead::kBusy;
    const size_t buffered = std::min(buffer.size(), want);
    body.reserve(std::min(want, std::max(buffered, kFirstBodyPiece)) + kBodySpareBytes);
    body.assign(static_cast<const char*>(buffer.data().data()), buffered);
    buffer.consume(buffered);
    // Read straight from the socket while it has bytes, and wait only when
    // it has none, without a composed operation per piece. The string's
    // capacity grows eightfold as it fills (address space only: untouched
    // pages take no memory), and its size only by what the socket holds
    // for each read, so that memory follows the bytes received and a large
    // body is neither cleared nor copied more than about once.
    tcp::socket& socket = stream.socket();
    size_t filled = body.size();
    while (filled < want) {
      if (body.capacity() < filled + 1 + kBodySpareBytes) {
        body.reserve(std::min(want, kGrowth * filled) + kBodySpareBytes);
      }
      error_code ignored;
      const size_t queued = socket.available(ignored);
      const size_t room = std::min(body.capacity() - kBodySpareBytes, want) - filled;
      body.resize(filled + std::min(room, std::max(queued, kMinRead)));
      const size_t n = socket.read_some(asio::buffer(body.data() + filled, body.size() - filled), ec);
      filled += n;
      body.resize(filled);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
    }
    if (ec) {
      result = BodyRead::kCut;
      req.body_error = ec == asio::error::eof ? "unexpected EOF" : "read: " + ec.message();
    }
  } else {
    parser.SetBodySink(&body, cap);
    body.reserve(kFirstBodyPiece);
    parser.eager(true);
    while (!parser.is_done()) {
      if (!feedBuffered(parser, buffer, ec)) break;
      // A chunk line or the trailer section is held whole in the buffer,
      // which the head limit bounds.
      const size_t want = std::min(kChunkedRead, kHeaderLimit - std::min(kHeaderLimit, buffer.size()));
      if (want == 0) {
        result = BodyRead::kTrailersTooLarge;
        break;
      }
      if (!share.GrowTo(kHoldFactor * static_cast<int64_t>(body.size() + want) + kShareSlack)) {
        co_return BodyRead::kBusy;
      }
      const size_t n =
          co_await stream.async_read_some(buffer.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec) break;
    }
    if (ec && !parser.over_limit()) {
      result = BodyRead::kCut;
      if (ec == asio::error::eof) req.body_error = "unexpected EOF";
      else if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) req.body_error = "malformed chunked encoding";
      else req.body_error = "read: " + ec.message();
    }
    if (body.capacity() < body.size() + kBodySpareBytes) body.reserve(body.size() + kBodySpareBytes);
  }
  // One byte past the limit: cut to the limit; the route refuses it.
  const bool over = body.size() > static_cast<size_t>(kMaxBodyBytes) || parser.over_limit();
  if (body.size() > static_cast<size_t>(kMaxBodyBytes)) body.resize(static_cast<size_t>(kMaxBodyBytes));
  req.body_too_large = over || result != BodyRead::kComplete;
  co_return result;
}

asio::awaitable<bool> DiscardBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, WireParser& parser) {
  error_code ec;
  parser.SetBodySink(nullptr, 0);
  parser.eager(true);
  stream.expires_after(kHeaderTimeout);
  while (!parser.is_done() && !ec) {
    if (!feedBuffered(parser, buffer, ec)) break;
    const size_t n =
        co_await stream.async_read_some(buffer.prepare(kIdleRead), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
  }
  stream.expires_never();
  co_return !ec;
}

}  // namespace api
