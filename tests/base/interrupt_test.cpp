#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace base {
namespace {

TEST(InterruptCapture, InterruptCancelsTheContextWhileCaptured) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    InterruptCapture capture(ctx);
    ASSERT_EQ(raise(SIGINT), 0);  // would end the test program if not captured
    EXPECT_TRUE(ctx.Done());
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the previous disposition is back";
}

TEST(Context, CancelledErrorIsASentinel) {
  EXPECT_EQ(ErrCanceled().text(), "context canceled");
  Error wrapped = Error::Wrap("assets: read u: " + ErrCanceled().text(), ErrCanceled());
  EXPECT_TRUE(wrapped.Is(ErrCanceled()));
  EXPECT_FALSE(Error::New("context canceled").Is(ErrCanceled()));
}

}  // namespace
}  // namespace base
