#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/group.h"

namespace velmorine {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithItsCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_FALSE(child.Done());
  const Err why = NewError("why");
  cancel(why);
  cancel(NewError("later"));  // the first cause stays
  EXPECT_EQ(child.Error(), ErrCanceled);
  EXPECT_EQ(child.Cause(), why);
  EXPECT_EQ(parent.Cause(), why);
  // A child of an ended parent starts ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  CancelOnExit release(cancel);
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Error(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded);
  // A child inherits the nearer deadline.
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(Context, CancelWakesAWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread waiter([ctx] { ctx.Wait(); });
  std::this_thread::sleep_for(5ms);
  cancel();
  waiter.join();
  EXPECT_EQ(ctx.Error(), ErrCanceled);
}

TEST(TaskGroup, FirstErrorWinsAndCancelsTheRest) {
  const Err boom = NewError("boom");
  TaskGroup g(Context::Background(), 4);
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context& ctx) -> Err {
      ctx.Wait();
      ++cancelled;
      return ctx.Error();
    });
  }
  g.Go([&](const Context&) { return boom; });
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_EQ(cancelled.load(), 3);
  EXPECT_EQ(g.context().Cause(), boom);
}

TEST(TaskGroup, LimitBoundsConcurrency) {
  TaskGroup g(Context::Background(), 2);
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 8; ++i) {
    g.Go([&](const Context&) -> Err {
      int n = ++now;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(2ms);
      --now;
      return nullptr;
    });
  }
  EXPECT_EQ(g.Wait(), nullptr);
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

}  // namespace
}  // namespace velmorine
