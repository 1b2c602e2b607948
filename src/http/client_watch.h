// Watching a client while its request is worked on, and calling the work
// off when nobody wants the answer any more. Part of the HTTP transport
// (listener.h).
//
// Each request carries a base::Context (Request::cancel). While its route
// works off the I/O threads, WatchClient waits for the connection to become
// readable: the end of the stream (the client closed the connection or
// shut down its sending side) or an error (reset) means the client has
// gone, and the Context is cancelled; bytes (a next request, pipelined)
// mean it is still there, and the watch ends. The route's work sees the
// Context and stops (model runs, speech detection, conversion).
//
// A shutdown whose deadline passes cancels every request still worked on
// the same way (WorkInFlight::CancelAll), so the process need not wait for
// work whose answer it will never send.
//
// Thread safety: a watch belongs to its connection's strand (WatchClient
// and StopWatching run there); its Context may be read from any thread.
// WorkInFlight's members may be called from any thread.
#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace http {

struct ClientWatch {
  base::Context cancel;   // Request::cancel points here
  bool stopped = false;   // the route is done: the watch ends without a look at the socket
};

// Waits, on the socket's strand, until the client goes (then cancels
// w->cancel), sends more bytes, or StopWatching is called. The socket may
// be gone by the time a stopped watch wakes; it is not touched then.
// REQUIRES: the socket is in non-blocking mode.
boost::asio::awaitable<void> WatchClient(boost::asio::ip::tcp::socket& socket, std::shared_ptr<ClientWatch> w);

// Ends the watch on `socket` (its pending wait is cancelled). On the
// socket's strand.
void StopWatching(boost::asio::ip::tcp::socket& socket, ClientWatch& w);

// The requests being worked on, for a shutdown.
class WorkInFlight {
 public:
  // Registers a watch until the returned entry ends. After CancelAll, a
  // watch registered is cancelled at once.
  class Entry {
   public:
    Entry() = default;
    Entry(WorkInFlight* owner, uint64_t id) : owner_(owner), id_(id) {}
    Entry(Entry&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    WorkInFlight* owner_ = nullptr;
    uint64_t id_ = 0;
  };
  Entry Add(std::shared_ptr<ClientWatch> w);

  // Cancels every registered watch's Context, and every later one's.
  void CancelAll();

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::shared_ptr<ClientWatch>> watches_;
};

}  // namespace http
