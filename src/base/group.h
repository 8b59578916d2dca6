// A group of tasks run by a fixed set of workers: at most `limit` threads,
// whatever the number of tasks. The first error cancels the group's context
// and is the one Wait returns.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace velmorine {

class TaskGroup {
 public:
  using Task = std::function<Err(const Context&)>;

  // limit is the number of tasks that run at once, and of threads (at least 1).
  TaskGroup(const Context& parent, int limit);
  ~TaskGroup();  // waits for every task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks receive; it ends at the first error or on Wait.
  const Context& context() const { return ctx_; }

  // Called by the group's owner only (not from its tasks). Queues fn and
  // returns at once; a worker runs it when one is free. A
  // worker is started only when every running one is busy. Once the group's
  // context has ended, tasks still queued are dropped, and Wait reports the
  // group's end if no task failed.
  void Go(Task fn);

  // Runs every queued task, joins the workers; returns the first error, or
  // null.
  [[nodiscard]] Err Wait();

 private:
  void work();
  // Records err as the first error, if none came before, and ends the
  // group's context.
  void fail(Err err);

  Context ctx_;
  CancelFunc cancel_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t idle_ = 0;  // workers waiting for a task
  bool closing_ = false;
  Err first_;
  std::vector<std::jthread> workers_;
};

}  // namespace velmorine
