/*
 * Adapts RootHandler to the transport's handler interface. Begin asks the root for a Plan, copies
 * any ready answer, maps the work kind, and wraps the plan in a RouteCall that the transport runs
 * later on the whole request. Logging and faults go straight to the root. Refusals are built in
 * the API's error envelope. Listener gauges are fed into the root's Metrics when it has one.
 */
#include "api/http_handler.h"

#include <string>
#include <utility>

#include "api/respond.h"

namespace api {
namespace {

// The route RootHandler chose, run on the whole request; the plan (and the
// in-flight count it holds) lives as long as the request.
class RouteCall final : public http::Call {
 public:
  RouteCall(RootHandler root, Plan plan) : root_(root), plan_(std::move(plan)) {}
  Response Run(const Request& req) const override { return root_.Run(plan_, req); }

 private:
  const RootHandler root_;
  const Plan plan_;
};

class ServerHandler final : public http::Handler {
 public:
  explicit ServerHandler(const Server& server) : root_(server.Handler()) {}

  http::Plan Begin(const Request& head) const override {
    Plan plan = root_.Begin(head);
    http::Plan out;
    out.answered = plan.answered;
    // The answer is moved out before the plan is moved into the call below. A call is made even
    // when the plan is already answered.
    if (plan.answered) out.answer = std::move(plan.answer);
    out.work = plan.work == Work::kEmbed ? http::Work::kQueued : http::Work::kShort;
    out.call = std::make_unique<RouteCall>(root_, std::move(plan));
    return out;
  }

  void LogRequest(const Request& req, int status, std::chrono::steady_clock::duration took,
                  std::string_view error, int64_t bytes_out) const override {
    root_.LogRequest(req, status, took, error, bytes_out);
  }

  void LogFault(std::string_view error) const override { root_.LogFault(error); }

  Response Busy() const override { return busy(); }

  Response TooLarge(int64_t max_body) const override {
    return writeErr(ApiError::kTooLarge, "request body too large for this server's memory budget: at most " +
                                             std::to_string(max_body) + " bytes");
  }

  Response Internal() const override { return writeErr(ApiError::kInternal, "internal error"); }

  void WatchGauges(std::function<http::Gauges()> gauges) const override {
    Metrics* m = root_.Stats();
    if (m == nullptr) return;
    // An empty function clears the listener gauges set earlier.
    if (!gauges) {
      m->SetListenerGauges(nullptr);
      return;
    }
    // Each read calls the transport's function and copies its three values into the Metrics
    // record.
    m->SetListenerGauges([gauges = std::move(gauges)] {
      const http::Gauges g = gauges();
      return Metrics::ListenerGauges{g.budget_in_use, g.budget_limit, g.connections};
    });
  }

 private:
  const RootHandler root_;
};

}  // namespace

std::unique_ptr<const http::Handler> NewHttpHandler(const Server& server) {
  return std::make_unique<ServerHandler>(server);
}

}  // namespace api
