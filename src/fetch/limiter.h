// One cap on the bytes per second of every transfer of the launcher
// together: a token bucket that all transfers draw from. A transfer takes a
// piece whenever the bucket is not in debt, so that the sum stays at the
// rate however many files or games download at once, and a transfer that
// does not use its share leaves it to the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace velmorine::fetch {

class Limiter {
 public:
  using Now = std::function<Clock::time_point()>;
  // now is the clock the bucket fills by (tests step it by hand).
  explicit Limiter(Now now = Clock::now);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Bytes per second for all transfers together; 0 or less lifts the cap.
  // Holds from the next piece on, also for transfers already running.
  void SetRate(int64_t bytesPerSecond);
  int64_t Rate() const { return rate_.load(std::memory_order_relaxed); }

  // How long before a transfer may take its next piece: zero when it may
  // now (always without a cap).
  std::chrono::nanoseconds Delay();
  // Counts n bytes a transfer just took; they may put the bucket in debt,
  // which the next pieces wait out.
  void Take(int64_t n);
  // Bytes taken since the start, capped or not.
  int64_t Taken() const { return taken_.load(std::memory_order_relaxed); }

  // Transfers that wait for the bucket right now.
  int Held() const { return held_.load(); }
  void Hold(int delta) { held_.fetch_add(delta); }

 private:
  // Adds what the rate earned since the last fill, up to the burst.
  void fill(Clock::time_point now);  // with mu_ held

  const Now now_;
  std::atomic<int64_t> rate_{0};
  std::atomic<int64_t> taken_{0};
  std::atomic<int> held_{0};
  std::mutex mu_;
  double tokens_ = 0;  // bytes that may go now; negative while in debt
  Clock::time_point filled_{};
};

// The largest amount the bucket holds: a tenth of a second at the rate, so
// that a pause between files does not let a burst through afterwards.
int64_t Burst(int64_t rate);

}  // namespace velmorine::fetch
