// A group of tasks with a concurrency limit: the first error cancels the
// group's context and is the one Wait returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmorine {

class TaskGroup {
 public:
  // limit <= 0 means no limit.
  TaskGroup(const Context& parent, int limit);
  ~TaskGroup();  // waits for every task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks receive; it ends at the first error or on Wait.
  const Context& context() const { return ctx_; }

  // Starts fn on its own thread once fewer than `limit` tasks run; blocks
  // until then. After the group failed, fn still starts and sees the ended
  // context.
  void Go(std::function<Err(const Context&)> fn);

  // Joins every task; returns the first error, or null.
  Err Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  Err first_;
  std::list<std::jthread> threads_;
};

}  // namespace velmorine
