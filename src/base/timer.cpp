/*
 * One thread per Timer sleeps under mu_ until deadline_ and calls fire_ outside the lock; Reset
 * and Stop change deadline_ and stopped_ under the same lock and wake it through cv_.
 */
#include "base/timer.h"

namespace velmorine {

Timer::Timer(std::chrono::nanoseconds after, std::function<void()> fire)
    : deadline_(Clock::now() + after), fire_(std::move(fire)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const Clock::time_point d = deadline_;
      if (Clock::now() >= d) {
        // Set before unlocking, so fire_ runs at most once and a later Stop only joins.
        stopped_ = true;
        lock.unlock();
        fire_();
        return;
      }
      // A Reset in the meantime only moves the deadline later; the loop
      // then sleeps again.
      cv_.wait_until(lock, d);
    }
  });
}

void Timer::Reset(std::chrono::nanoseconds after) {
  bool earlier;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point d = Clock::now() + after;
    earlier = d < deadline_;
    deadline_ = d;
  }
  if (earlier) cv_.notify_all();
}

void Timer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmorine
