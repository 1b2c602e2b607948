// The HTTP transport's records and memory budget (src/http), under the
// names the routes use: a route takes a Request and answers a Response,
// and counts what it builds against the request's share of the budget.
#pragma once

#include "http/budget.h"
#include "http/message.h"

namespace api {

using http::EqualFold;
using http::HeaderList;
using http::kBodySpareBytes;
using http::kMaxBodyBytes;
using http::MemoryBudget;
using http::MemoryMeter;
using http::Request;
using http::Response;
using http::StatusText;
using http::UnescapePath;

}  // namespace api
