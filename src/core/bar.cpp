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
  building_ = false;
}

int64_t Bar::rest(int64_t written) const {
  // The check before playing reads what the installation wrote (what it
  // kept, its record proves), and never nothing, so that the bar does not
  // sit full while it runs.
  auto check = [this](int64_t w) {
    return verifies_ ? kReadCost * std::max<int64_t>(w, std::max<int64_t>(size_ / 100, 1)) : 0;
  };
  if (phase_ == Phase::Verifying && installs_ && !fetched_) {
    const int64_t fetch = std::max<int64_t>(fetchGuess_, 1);
    return kFetchCost * fetch + kBuildCost * buildGuess_ + check(fetch + buildGuess_);
  }
  if (phase_ == Phase::Installing) return check(written);
  return 0;
}

void Bar::Advance(const Progress& p) {
  if (phase_ != Phase::Verifying && phase_ != Phase::Installing) return;
  const bool download = phase_ == Phase::Installing;
  if (download) fetched_ = true;
  // A check before the download tells what the download will build: the
  // files it set aside as old copies.
  const bool ahead = !download && installs_ && !fetched_;
  if (!started_) {
    started_ = true;
    // A download starts with what is already on disk counted done; a check
    // starts at nothing.
    from_ = download ? std::min(p.Done, p.Total) : 0;
    // The first check proves what is kept: the rest is what remains to
    // fetch or build, and never nothing, so that the bar does not sit full
    // while the download still renames and records.
    if (ahead && fetchGuess_ < 0) {
      fetchGuess_ = std::max<int64_t>(size_ - p.Total - std::max<int64_t>(p.ToBuild, 0),
                                      std::max<int64_t>(size_ / 100, 1));
    }
  }
  if (ahead) buildGuess_ = std::max<int64_t>(p.ToBuild, 0);
  const int64_t total = std::max<int64_t>(p.Total - from_, 0);
  const int64_t done = std::clamp<int64_t>(p.Done - from_, 0, total);
  // A check's own work is its reading only.
  const int64_t toBuild = download ? std::max<int64_t>(p.ToBuild, 0) : 0;
  const int64_t built = std::clamp<int64_t>(p.Built, 0, toBuild);
  const int64_t cost = download ? kFetchCost : kReadCost;
  // The line names what takes most of the time left.
  building_ = kBuildCost * (toBuild - built) > cost * (total - done);
  left_ = building_ ? toBuild - built : total - done;
  // The share this phase takes of what is left of the bar is fixed by what
  // it and the phases after it cost; a phase that grows (a patch become a
  // whole download) holds the bar until it is past where it was.
  const int64_t weight = cost * total + kBuildCost * toBuild + rest(total + toBuild);
  const int64_t work = cost * done + kBuildCost * built;
  // Nothing in this phase nor after it: the action's bytes are all done.
  const float f = weight <= 0 ? 1.0f
                              : base_ + (1 - base_) * static_cast<float>(static_cast<double>(work) /
                                                                         static_cast<double>(weight));
  shown_ = std::clamp(std::max(shown_, f), 0.0f, 1.0f);
}

}  // namespace velmorine::core
