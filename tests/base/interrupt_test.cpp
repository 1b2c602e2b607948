/*
 * Checks that an InterruptCapture cancels its Context when SIGINT, SIGTERM or SIGHUP is raised and
 * restores the earlier disposition when it leaves scope. Also checks that the cancelled error is
 * recognised by identity, not by its text.
 */
#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

namespace base {
namespace {

TEST(InterruptCapture, EachStopSignalCancelsTheContextWhileCaptured) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Context ctx;
    EXPECT_FALSE(ctx.Done());
    struct sigaction before {};
    sigaction(sig, nullptr, &before);
    {
      InterruptCapture capture(ctx);
      ASSERT_EQ(raise(sig), 0);  // would end the test program if not captured
      EXPECT_TRUE(ctx.Done());
    }
    struct sigaction after {};
    sigaction(sig, nullptr, &after);
    // The handler is compared with the one read before the scope, so the check holds whatever
    // disposition the test runner had installed.
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous disposition is back";
  }
}

TEST(Context, CancelledErrorIsASentinel) {
  EXPECT_EQ(ErrCanceled().text(), "context canceled");
  Error wrapped = Error::Wrap("assets: read u: " + ErrCanceled().text(), ErrCanceled());
  EXPECT_TRUE(wrapped.Is(ErrCanceled()));
  // Same text as the sentinel, but a fresh error does not match: Is follows identity, and Wrap
  // keeps the wrapped sentinel reachable.
  EXPECT_FALSE(Error::New("context canceled").Is(ErrCanceled()));
}

}  // namespace
}  // namespace base
