/*
 * Computes progress figures and delivers them on a schedule. Snapshot adds the byte counter to a
 * window of timed samples, then derives speed and ETA from its two ends; the counters are relaxed
 * atomics, and the window is guarded by mu_. Report starts a thread that calls the callback with a
 * snapshot at each tick. The thread runs until its StopFunc is called or assigned over, and gives
 * one last snapshot when it stops.
 */
#include "fetch/meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmorine::fetch {

float Progress::Fraction() const {
  // No known total gives 0; Done 150 of 100 is clamped to 1.
  if (Total <= 0) return 0;
  const auto f = static_cast<float>(static_cast<double>(Done) / static_cast<double>(Total));
  return std::clamp(f, 0.0f, 1.0f);
}

Progress Meter::Snapshot(Clock::time_point now) {
  using namespace std::chrono;
  std::lock_guard lock(mu_);
  samples_.push_back({now, sent_.load(std::memory_order_relaxed)});
  while (samples_.size() > 2 && now - samples_[1].at >= 5s) samples_.pop_front();
  const int64_t done = done_.load(std::memory_order_relaxed);
  const int64_t total = total_.load(std::memory_order_relaxed);
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  const double elapsed = duration<double>(newest.at - oldest.at).count();
  Progress p{done, total, 0, nanoseconds{0}};
  p.Retrying = std::max(retrying_.load(std::memory_order_relaxed), 0);
  p.Built = built_.load(std::memory_order_relaxed);
  p.ToBuild = toBuild_.load(std::memory_order_relaxed);
  // Speed stays 0 until the window spans a second. 10 MB over 4 s gives 2.5 MB/s.
  if (elapsed >= 1.0) p.Speed = static_cast<double>(newest.sent - oldest.sent) / elapsed;
  if (p.Speed > 0 && done < total) {
    // 5 MB left at 2.5 MB/s gives 2 s, that is 2e9 ns.
    const double eta = static_cast<double>(total - done) / p.Speed * 1e9;
    // A crawl over a large remainder would overflow the count of nanoseconds.
    constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
    p.ETA = nanoseconds{eta >= kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(eta)};
  }
  return p;
}

StopFunc& StopFunc::operator=(StopFunc&& o) noexcept {
  if (this != &o) {
    (*this)();
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

void StopFunc::operator()() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  // The join also waits for the final callback; shared_ is then empty, so later calls do nothing.
  if (thread_.joinable()) thread_.join();
  shared_.reset();
}

StopFunc Meter::Report(std::chrono::nanoseconds interval, std::function<void(const Progress&)> callback) {
  StopFunc stop;
  stop.shared_ = std::make_shared<StopFunc::Shared>();
  stop.thread_ = std::jthread([this, interval, callback = std::move(callback), shared = stop.shared_] {
    Clock::time_point next = Clock::now() + interval;
    for (;;) {
      {
        std::unique_lock lock(shared->mu);
        if (shared->cv.wait_until(lock, next, [&] { return shared->stop; })) break;
      }
      // The snapshot is stamped with the scheduled tick, not with the time it actually runs.
      const Clock::time_point tick = next;
      if (callback) callback(Snapshot(tick));
      // Ticks missed while the callback ran are dropped, not queued.
      const Clock::time_point now = Clock::now();
      next += interval;
      // With a 1 s interval, next at 10 s and a callback that ran until 12.5 s: next becomes 11,
      // which is past, so 2 intervals more make it 13.
      if (next <= now) next += interval * ((now - next) / interval + 1);
    }
    if (callback) callback(Snapshot(Clock::now()));
  });
  return stop;
}

}  // namespace velmorine::fetch
