#include "base/interrupt.h"

#include <atomic>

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
struct InterruptCapture::Saved {
  struct sigaction previous;
};

InterruptCapture::InterruptCapture(Context& ctx) : saved_(new Saved{}) {
  target.store(&ctx);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &saved_->previous);
}

InterruptCapture::~InterruptCapture() {
  sigaction(SIGINT, &saved_->previous, nullptr);
  target.store(nullptr);
  delete saved_;
}
#endif

}  // namespace base
