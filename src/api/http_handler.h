// The route table behind the HTTP transport: an http::Handler over a
// Server (server.h), which the transport (http/listener.h) serves.
//
//   auto listener = http::HttpServer::Listen(addr, api::NewHttpHandler(server));
//
// It routes with RootHandler, runs embeddings and diarizations as queued
// work (they wait for the model) and everything else as short work, answers
// the transport's refusals in the API's error envelope (respond.h):
//   - no room in the memory budget now: 503 "busy" with "Retry-After: 1";
//   - a body longer than the whole budget holds: 413 "too_large", "request
//     body too large for this server's memory budget: at most N bytes";
//   - a fault inside the server: 500 "internal", "internal error";
// and shows the transport's gauges in Server::Stats while it listens.
//
// Thread safety: as RootHandler's.
#pragma once

#include <memory>

#include "api/server.h"
#include "http/handler.h"

namespace api {

// A handler over `server`. REQUIRES: `server` outlives it and stays
// unchanged while it is in use.
std::unique_ptr<const http::Handler> NewHttpHandler(const Server& server);

}  // namespace api
