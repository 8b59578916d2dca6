#include "base/group.h"

namespace velmorine {

TaskGroup::TaskGroup(const Context& parent, int limit) : limit_(limit) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Err(const Context&)> fn) {
  {
    std::unique_lock lock(mu_);
    if (limit_ > 0) cv_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
  }
  threads_.emplace_back([this, fn = std::move(fn)] {
    Err err = fn(ctx_);
    {
      std::lock_guard lock(mu_);
      if (err && !first_) {
        first_ = err;
        cancel_(err);
      }
      --running_;
    }
    cv_.notify_all();
  });
}

Err TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  cancel_();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace velmorine
