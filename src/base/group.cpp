#include "base/group.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace velmorine {

TaskGroup::TaskGroup(const Context& parent, int limit) : limit_(static_cast<size_t>(std::max(limit, 1))) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Dropped without its Wait: the tasks are joined; the first error was the
// caller's to take.
TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task fn) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    // A waiting worker takes it; otherwise a new one, up to the limit.
    if (idle_ < queue_.size() && workers_.size() < limit_) {
      start = true;
    }
  }
  if (start) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::exception& e) {
      // No thread (or no room to keep it): the tasks of a group without a
      // worker would never run, so the group ends with the reason.
      fail(NewError(fmt::format("task group: cannot start a worker: {}", e.what())));
    }
  }
  cv_.notify_one();
}

void TaskGroup::fail(Err err) {
  std::lock_guard lock(mu_);
  if (first_) return;
  first_ = std::move(err);
  cancel_(first_);
}

void TaskGroup::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) return;
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      continue;
    }
    Task fn = std::move(queue_.front());
    queue_.pop_front();
    if (Err end = ctx_.Error()) {
      // The group has ended: what did not start is not started, and a
      // dropped task is unfinished work, so Wait must not report success.
      if (!first_) first_ = ctx_.Cause() ? ctx_.Cause() : end;
      continue;
    }
    lock.unlock();
    Err err;
    try {
      err = fn(ctx_);
    } catch (const std::exception& e) {
      // A task that throws (no memory, no thread for a helper of its own)
      // fails the group like any other error instead of ending the process.
      err = NewError(fmt::format("task: {}", e.what()));
    } catch (...) {
      err = NewError("task: unknown exception");
    }
    fn = nullptr;  // what it captured goes before the next task
    lock.lock();
    if (err && !first_) {
      first_ = err;
      cancel_(err);
    }
  }
}

Err TaskGroup::Wait() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
  std::lock_guard lock(mu_);
  cancel_();
  return first_;
}

}  // namespace velmorine
