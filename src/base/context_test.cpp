/*
 * Tests Context's cancellation, causes and deadlines, including across threads, and then
 * TaskGroup. For TaskGroup it checks that the first error wins and cancels the rest, that the
 * limit bounds concurrency on a fixed set of worker threads, and that queued tasks do not start
 * after a failure or a cancelled parent. It also checks that an exception thrown by a task becomes
 * the group's error.
 */
#include "base/context.h"

#include <atomic>
#include <filesystem>
#include <new>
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
  // Under a 20 ms deadline a 1 ms wait times out (false), and a 10 s wait is cut short by the
  // deadline (true).
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Error(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded);
  // A child inherits the nearer deadline.
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  // A 1 h timeout under the ended 20 ms parent starts done.
  EXPECT_TRUE(child.Done());
}

TEST(Context, CancelWakesAWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread waiter([ctx] { ctx.Wait(); });
  // Gives the waiter time to block, so the cancel has to wake it.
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
  // The fourth task fails at once; the three waiters return only because its error cancels the
  // group's context.
  g.Go([&](const Context&) { return boom; });
  EXPECT_EQ(g.Wait(), boom);
  // All three waiters were woken rather than left blocked.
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
      // Raises peak to n unless another task already set it higher; compare_exchange_weak reloads
      // p when it fails.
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

int liveThreads() {
  int n = 0;
  // Each entry of /proc/self/task is one thread of this process, which ties the test to Linux.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TaskGroup, ManyTasksRunOnAFixedSetOfThreads) {
  // A first thread, joined: what a runtime (a sanitizer's) starts with the
  // first thread is then counted in before.
  std::thread([] {}).join();
  const int before = liveThreads();
  std::atomic<int> peak{0}, ran{0};
  {
    TaskGroup g(Context::Background(), 4);
    for (int i = 0; i < 3000; ++i) {
      g.Go([&](const Context&) -> Err {
        const int n = liveThreads();
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        std::this_thread::sleep_for(50us);
        ++ran;
        return nullptr;
      });
    }
    EXPECT_EQ(g.Wait(), nullptr);
  }
  EXPECT_EQ(ran.load(), 3000);
  // At most four workers beyond the threads counted before, even though 3000 tasks ran.
  EXPECT_LE(peak.load(), before + 4);
  EXPECT_LE(liveThreads(), before);  // every worker joined
}

TEST(TaskGroup, AfterTheFirstErrorQueuedTasksDoNotStart) {
  const Err boom = NewError("boom");
  TaskGroup g(Context::Background(), 2);
  std::atomic<int> started{0};
  g.Go([&](const Context&) -> Err {
    ++started;
    std::this_thread::sleep_for(20ms);
    return boom;
  });
  for (int i = 0; i < 100; ++i) {
    g.Go([&](const Context& ctx) -> Err {
      ++started;
      ctx.Wait();
      return ctx.Error();
    });
  }
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_LE(started.load(), 3);  // the failing task, and what the other worker had taken
}

TEST(TaskGroup, CancellingTheParentDropsWaitingTasksAndIsNoSuccess) {
  auto [parent, cancel] = WithCancel(Context::Background());
  const Err quit = NewError("quit");
  TaskGroup g(parent, 2);
  std::atomic<int> started{0};
  for (int i = 0; i < 100; ++i) {
    g.Go([&](const Context& ctx) -> Err {
      ++started;
      // Waits at most 20 ms, then returns success either way.
      ctx.WaitFor(20ms);  // a task that finishes its work whatever happens
      return nullptr;
    });
  }
  std::this_thread::sleep_for(5ms);
  cancel(quit);
  Err e = g.Wait();
  // A cancelled parent is reported as the group's error, carrying its cause, not as success.
  EXPECT_EQ(e, quit);
  // Of 100 queued tasks at most 4 start; the rest are dropped.
  EXPECT_LE(started.load(), 4);
}

TEST(TaskGroup, ATaskThatThrowsIsTheGroupsErrorAndCancelsTheRest) {
  TaskGroup g(Context::Background(), 2);
  std::atomic<bool> cancelled{false};
  g.Go([&](const Context& ctx) -> Err {
    ctx.Wait();
    cancelled = true;
    return ctx.Error();
  });
  // The bad_alloc leaves the task, and its text ends up in the group's error.
  g.Go([](const Context&) -> Err { throw std::bad_alloc(); });
  Err e = g.Wait();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(Text(e).find("bad_alloc"), std::string::npos) << Text(e);
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace velmorine
