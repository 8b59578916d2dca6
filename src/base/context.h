// Cancellation with a cause and an optional deadline, passed down to every
// operation that may wait on the network or on other tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/errors.h"

namespace velmorine {

inline const Err ErrCanceled = NewError("context canceled");
inline const Err ErrDeadlineExceeded = NewError("context deadline exceeded");

using Clock = std::chrono::steady_clock;

class CancelFunc;

// A Context is a handle: copies share one state, and every call may run on
// any thread at once (the cancel function too), which is how a task is
// stopped from another.
class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();
  Context() : Context(Background()) {}

  // ErrCanceled or ErrDeadlineExceeded once the context has ended, else null.
  [[nodiscard]] Err Error() const;
  // Why it ended: the cause given to the cancel function, else Error().
  [[nodiscard]] Err Cause() const;
  bool Done() const { return Error() != nullptr; }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `until` passes; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(Clock::now() + d); }
  void Wait() const { WaitUntil(Clock::time_point::max()); }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
};

// Ends its context (and every context derived from it). Calling it again is
// harmless; the first cause stays.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Err cause = nullptr) const;

 private:
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// Calls cancel when it goes out of scope.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnExit() { f_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace velmorine
