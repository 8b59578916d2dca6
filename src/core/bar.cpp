#include "core/bar.h"

#include <algorithm>

namespace velmorine::core {

void Bar::Stage(Phase phase) {
  // Each call is a new meter, also for a phase like the last (a second
  // check, of the old copies a patch reads).
  phase_ = phase;
  started_ = false;
  base_ = shown_;
  left_ = 0;
}

int64_t Bar::rest() const {
  const int64_t check = verifies_ ? size_ : 0;
  if (phase_ == Phase::Verifying && installs_ && !fetched_) return std::max<int64_t>(fetchGuess_, 1) + check;
  if (phase_ == Phase::Installing) return check;
  return 0;
}

void Bar::Advance(const Progress& p) {
  if (phase_ != Phase::Verifying && phase_ != Phase::Installing) return;
  if (phase_ == Phase::Installing) fetched_ = true;
  if (!started_) {
    started_ = true;
    // A download starts with what is already on disk counted done; a check
    // starts at nothing.
    from_ = phase_ == Phase::Installing ? std::min(p.Done, p.Total) : 0;
    // The first check proves what is kept: the rest is what remains to
    // fetch, and never nothing, so that the bar does not sit full while the
    // download still renames and records.
    if (phase_ == Phase::Verifying && installs_ && !fetched_ && fetchGuess_ < 0) {
      fetchGuess_ = std::max<int64_t>(size_ - p.Total, std::max<int64_t>(size_ / 100, 1));
    }
  }
  const int64_t total = std::max<int64_t>(p.Total - from_, 0);
  const int64_t done = std::clamp<int64_t>(p.Done - from_, 0, total);
  left_ = total - done;
  // The share this phase takes of what is left of the bar is fixed by what
  // it and the phases after it weigh; a phase that grows (a patch become a
  // whole download) holds the bar until it is past where it was.
  const int64_t weight = total + rest();
  // Nothing in this phase nor after it: the action's bytes are all done.
  const float f = weight <= 0 ? 1.0f
                              : base_ + (1 - base_) * static_cast<float>(static_cast<double>(done) /
                                                                         static_cast<double>(weight));
  shown_ = std::clamp(std::max(shown_, f), 0.0f, 1.0f);
}

}  // namespace velmorine::core
