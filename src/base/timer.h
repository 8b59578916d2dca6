// A re-armable one-shot timer: calls its function once, on a thread of its
// own, when its deadline passes without a Reset. Stopped on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmorine {

class Timer {
 public:
  Timer(std::chrono::nanoseconds after, std::function<void()> fire);
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Moves the deadline to now + after (cheap when it moves later).
  void Reset(std::chrono::nanoseconds after);
  // After Stop returns the function is not running and will not run.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool stopped_ = false;
  std::function<void()> fire_;
  std::thread thread_;
};

}  // namespace velmorine
