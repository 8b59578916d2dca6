/*
 * Token bucket shared by all transfers: Take draws bytes, possibly into debt, and Delay reports
 * how long the debt takes to pay off at the current rate. Both first refill via fill, which adds
 * the bytes earned since filled_, capped at Burst. SetRate refills at the old rate before
 * switching, so earned bytes are not lost.
 */
#include "fetch/limiter.h"

#include <algorithm>
#include <cmath>

namespace velmorine::fetch {

// At least 1, so a tiny rate still lets a byte through: rate 5 gives max(0, 1) = 1.
int64_t Burst(int64_t rate) { return std::max<int64_t>(rate / 10, 1); }

Limiter::Limiter(Now now) : now_(std::move(now)) {}

void Limiter::SetRate(int64_t bytesPerSecond) {
  bytesPerSecond = std::max<int64_t>(bytesPerSecond, 0);
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  if (rate_.load() > 0) {
    fill(now);
    // Debt is kept, so a 2 MiB debt takes 200 ms at a new rate of 10 MiB/s.
    tokens_ = std::min(tokens_, static_cast<double>(Burst(bytesPerSecond)));
  } else {
    // A new cap starts from an empty bucket: nothing was saved up under
    // none.
    tokens_ = 0;
  }
  filled_ = now;
  rate_.store(bytesPerSecond);
}

void Limiter::fill(Clock::time_point now) {
  const int64_t rate = rate_.load();
  if (now > filled_) {
    const double earned = std::chrono::duration<double>(now - filled_).count() * static_cast<double>(rate);
    tokens_ = std::min(tokens_ + earned, static_cast<double>(Burst(rate)));
    filled_ = now;
  }
}

std::chrono::nanoseconds Limiter::Delay() {
  if (rate_.load(std::memory_order_relaxed) <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard lock(mu_);
  const int64_t rate = rate_.load();
  // Checked again under the lock because SetRate may have lifted the cap since the unlocked check.
  if (rate <= 0) return std::chrono::nanoseconds(0);
  fill(now_());
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  const double seconds = -tokens_ / static_cast<double>(rate);
  // The result is never below 1 ns, so any debt reads as a wait.
  return std::max(std::chrono::nanoseconds(1), std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(seconds * 1e9))));
}

void Limiter::Take(int64_t n) {
  taken_.fetch_add(n, std::memory_order_relaxed);
  if (rate_.load(std::memory_order_relaxed) <= 0) return;
  std::lock_guard lock(mu_);
  if (rate_.load() <= 0) return;
  fill(now_());
  tokens_ -= static_cast<double>(n);
}

}  // namespace velmorine::fetch
