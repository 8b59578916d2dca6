/*
 * Implements Context as a shared State. A mutex guards the error, cause, children and
 * condition-variable waits, while an atomic flag lets the common "not ended" check skip the lock.
 * Ending a state records its error and cause once, wakes every waiter and then ends each live
 * child outside the lock, so cancellation flows down the tree. No thread times a deadline:
 * current() and WaitUntil end the state when they notice the deadline has passed.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>

namespace velmorine {

struct Context::State {
  std::atomic<bool> ended{false};  // lets the common "not ended" check skip the lock
  std::mutex mu;
  std::condition_variable cv;
  Err err;
  Err cause;
  std::optional<Clock::time_point> deadline;
  // Weak, so a parent never keeps a finished child alive; expired entries are pruned in child().
  std::vector<std::weak_ptr<State>> children;

  // Ends this state and its children; the first end wins.
  void end(const Err& e, const Err& why) {
    // Children are moved out under the lock and ended after it is released, so a parent's lock and
    // a child's lock are never held together.
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // Only the first end counts; a later cancel or deadline keeps the first error and cause.
      if (err) return;
      err = e;
      // With no cause given the cause is the error itself, so a deadline's cause is
      // ErrDeadlineExceeded.
      cause = why ? why : e;
      kids.swap(children);
      // The release pairs with the acquire load in current(), so a thread that sees ended also
      // sees err.
      ended.store(true, std::memory_order_release);
    }
    cv.notify_all();
    for (auto& w : kids) {
      // Children get the same error and cause, so Cause() reads the same all the way down the
      // tree.
      if (auto k = w.lock()) k->end(e, why);
    }
  }

  // Checks the deadline lazily: a passed deadline ends the state here.
  Err current() {
    // The deadline is fixed at creation, so it may be read without the lock.
    if (!ended.load(std::memory_order_acquire) && !deadline) return nullptr;
    std::unique_lock lock(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) {
      // end() takes the lock itself, so it is dropped around the call.
      lock.unlock();
      end(ErrDeadlineExceeded, nullptr);
      lock.lock();
    }
    return err;
  }
};

Context Context::Background() {
  // One state shared by every Background() call; no CancelFunc is ever made for it, so it does not
  // end.
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Err Context::Error() const { return s_->current(); }

Err Context::Cause() const {
  if (!s_->current()) return nullptr;
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->err) return true;
    Clock::time_point limit = until;
    // Waiting stops at the earlier of until and the deadline, so a deadline ends the state even if
    // nothing else checks it.
    if (s_->deadline) limit = std::min(limit, *s_->deadline);
    if (limit == Clock::time_point::max()) {
      // With neither bound the wait is untimed, and only an end wakes it.
      s_->cv.wait(lock);
    } else if (s_->cv.wait_until(lock, limit) == std::cv_status::timeout) {
      if (s_->deadline && Clock::now() >= *s_->deadline) {
        lock.unlock();
        s_->end(ErrDeadlineExceeded, nullptr);
        return true;
      }
      // A wake-up before until loops back to wait again; reaching until returns false.
      if (Clock::now() >= until) return false;
    }
  }
}

void CancelFunc::operator()(Err cause) const {
  if (s_) s_->end(ErrCanceled, cause);
}

namespace {

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  Err parentErr;
  Err parentCause;
  {
    std::lock_guard lock(parent->mu);
    s->deadline = parent->deadline;
    // The child keeps the nearer deadline: a parent at +20 ms and a request of +1 h give +20 ms.
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    // A parent that already ended does not register the child; the child is ended after the lock
    // with the same error and cause, so it starts done.
    if (parent->err) {
      parentErr = parent->err;
      parentCause = parent->cause;
    } else {
      // Drop entries of children that are gone, so a long-lived parent does
      // not grow without bound.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(s);
    }
  }
  if (parentErr) s->end(parentErr, parentCause);
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = child(parent.s_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = child(parent.s_, deadline);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace velmorine
