/*
 * Routes the stop signals (console Ctrl+C and Ctrl+Break events on Windows) to Cancel on the
 * Context held in a process-wide atomic pointer. The constructor stores that pointer before
 * installing the handler, and the destructor removes the handler before clearing it, so a handler
 * that runs finds either the context or null. On POSIX each signal's previous action is kept in
 * the heap-allocated Saved and restored in the destructor.
 */
#include "base/interrupt.h"

#include <atomic>
#include <cstddef>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace base {

namespace {

// The context the handler cancels. A handler may only touch lock-free
// atomics, which a pointer is on every platform we build for.
std::atomic<Context*> target{nullptr};
static_assert(std::atomic<Context*>::is_always_lock_free);

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
  // Returning FALSE passes close, logoff and shutdown events on to the next handler.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (Context* ctx = target.load()) ctx->Cancel();
  return TRUE;
}
#else
void onInterrupt(int) {
  if (Context* ctx = target.load()) ctx->Cancel();
}
#endif

}  // namespace

#ifdef _WIN32
struct InterruptCapture::Saved {};

InterruptCapture::InterruptCapture(Context& ctx) : saved_(nullptr) {
  target.store(&ctx);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptCapture::~InterruptCapture() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  target.store(nullptr);
}
#else
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct InterruptCapture::Saved {
  struct sigaction previous[std::size(kSignals)];
};

InterruptCapture::InterruptCapture(Context& ctx) : saved_(new Saved{}) {
  target.store(&ctx);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes system calls a signal interrupted instead of failing them with EINTR.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &saved_->previous[i]);
}

InterruptCapture::~InterruptCapture() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &saved_->previous[i], nullptr);
  target.store(nullptr);
  delete saved_;
}
#endif

}  // namespace base
