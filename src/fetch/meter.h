// Adds up the bytes of one long operation, fed by many tasks at once, and
// turns the count into progress with speed and remaining time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmorine::fetch {

struct Progress {
  int64_t Done = 0;
  int64_t Total = 0;
  double Speed = 0;                 // bytes per second; 0 while unknown
  std::chrono::nanoseconds ETA{0};  // 0 while unknown or when nothing remains
  // Transfers that failed for a network reason and wait to be resumed.
  int Retrying = 0;
  // Files built from their old copies (a patch): the bytes written of the
  // new files and read of the old ones by a cut, so far and in all. They
  // take time of their own, however little such a file fetches.
  int64_t Built = 0;
  int64_t ToBuild = 0;

  // Done / Total within [0, 1]; 0 when Total <= 0.
  float Fraction() const;
  bool operator==(const Progress&) const = default;
};

// Where byte counts are reported; called from many tasks at once.
class Counter {
 public:
  virtual ~Counter() = default;
  // n bytes are already present (negative n takes bytes back).
  virtual void Found(int64_t n) = 0;
  // n bytes were just received.
  virtual void Transferred(int64_t n) = 0;
  // n more bytes are to be received, beyond what the counter was told at
  // its start (negative n: no longer).
  virtual void Planned(int64_t) {}
  // n more transfers wait to be tried again after a network failure
  // (negative n: no longer).
  virtual void Retrying(int) {}
  // n bytes of a file built from its old copy were written, or read from
  // that copy by a cut of it whole.
  virtual void Built(int64_t) {}
};

// A counter for bytes nobody watches.
class Quiet : public Counter {
 public:
  void Found(int64_t) override {}
  void Transferred(int64_t) override {}
};

// Stops a reporter: after it returns the last callback has been delivered.
// Called at most once; destruction stops too.
class StopFunc {
 public:
  StopFunc() = default;
  StopFunc(StopFunc&&) noexcept = default;
  StopFunc& operator=(StopFunc&& o) noexcept;
  ~StopFunc() { (*this)(); }
  void operator()();

 private:
  friend class Meter;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

class Meter : public Counter {
 public:
  explicit Meter(int64_t total) : total_(total) {}
  // Adds n bytes to the total (a plan changed: a patch became a whole download).
  void Grow(int64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  // Adds n bytes to what files built from their old copies will write and
  // read (negative n: no longer).
  void Build(int64_t n) { toBuild_.fetch_add(n, std::memory_order_relaxed); }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  void Found(int64_t n) override { done_.fetch_add(n, std::memory_order_relaxed); }
  void Transferred(int64_t n) override {
    done_.fetch_add(n, std::memory_order_relaxed);
    sent_.fetch_add(n, std::memory_order_relaxed);
  }
  void Retrying(int n) override { retrying_.fetch_add(n, std::memory_order_relaxed); }
  void Built(int64_t n) override { built_.fetch_add(n, std::memory_order_relaxed); }

  // Speed is averaged over a window of about five seconds ending at now.
  Progress Snapshot(Clock::time_point now);

  // Calls callback with a fresh snapshot every interval on a task of its own
  // (ticks that come while it is busy are skipped) and once more when
  // stopped. The meter must outlive the stop.
  [[nodiscard]] StopFunc Report(std::chrono::nanoseconds interval, std::function<void(const Progress&)> callback);

 private:
  struct Sample {
    Clock::time_point at;
    int64_t sent;
  };
  std::atomic<int64_t> total_;
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> sent_{0};
  std::atomic<int> retrying_{0};
  std::atomic<int64_t> built_{0};
  std::atomic<int64_t> toBuild_{0};
  std::mutex mu_;
  std::deque<Sample> samples_;
};

inline std::unique_ptr<Meter> NewMeter(int64_t total) { return std::make_unique<Meter>(total); }

}  // namespace velmorine::fetch
