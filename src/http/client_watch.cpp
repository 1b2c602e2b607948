#include "http/client_watch.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<void> WatchClient(tcp::socket& socket, std::shared_ptr<ClientWatch> w) {
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (w->stopped) co_return;
    if (ec) {
      // A failed wait on a socket still open: the connection is broken.
      w->cancel.Cancel();
      co_return;
    }
    char byte = 0;
    const size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // The reactor may wake a wait with nothing to read.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // The end of the stream (the peek reads it as eof) or a reset.
    if (ec || n == 0) w->cancel.Cancel();
    co_return;
  }
}

void StopWatching(tcp::socket& socket, ClientWatch& w) {
  w.stopped = true;
  error_code ignored;
  socket.cancel(ignored);
}

WorkInFlight::Entry::~Entry() {
  if (owner_ == nullptr) return;
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->watches_.erase(id_);
}

WorkInFlight::Entry WorkInFlight::Add(std::shared_ptr<ClientWatch> w) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) w->cancel.Cancel();
  const uint64_t id = next_++;
  watches_.emplace(id, std::move(w));
  return Entry(this, id);
}

void WorkInFlight::CancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  for (auto& [id, w] : watches_) w->cancel.Cancel();
}

}  // namespace http
