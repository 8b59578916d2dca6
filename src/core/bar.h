// One bar for a game's whole action, from 0 to 1, that never goes back:
// the checks, the download, the build of files from their old copies and
// the check before playing each take a share of it by the bytes they read,
// fetch or build, as far as they are known, each byte weighed by what it
// costs.
#pragma once

#include <cstdint>

#include "core/state.h"

namespace velmorine::core {

// What a byte costs, in bytes a check reads. A check reads and hashes at
// 1 to 2 GB/s (1 GiB in 0.8 s here). A build reads each old byte and
// hashes it to compare, then writes, hashes and flushes the new file, and
// removes the old copy: 1 GiB built from 3 MB of chunks took 1.7 s, twice
// its check, and the demo's 300 MB from 0.8 MB took 1.0 s, 3.6 times its
// check (its ranges come at the demo server's pace): 3 lies between. A
// byte fetched is written and hashed too, and comes at 10 to 100 MB/s on
// the connections players have (30 MB/s from the demo's server): 16 is
// their middle on a scale of ratios (only over the loopback does a fetched
// byte cost as little as 1.4 read ones).
inline constexpr int64_t kReadCost = 1;
inline constexpr int64_t kBuildCost = 3;
inline constexpr int64_t kFetchCost = 16;

class Bar {
 public:
  Bar() = default;
  // size: the offered build's bytes; installs: the action puts files on
  // disk (checks of what is kept, then a download); verifies: a check of
  // every file follows (before playing).
  Bar(int64_t size, bool installs, bool verifies) : size_(size), installs_(installs), verifies_(verifies) {}

  // The action learnt whether it installs (a newer version came up).
  void Installs(bool installs) { installs_ = installs; }
  // A new phase, with a meter of its own: Verifying (a check), Installing
  // (a download, and the build of files from their old copies), others
  // without bytes of their own.
  void Stage(Phase phase);
  // What the phase's meter counts.
  void Advance(const Progress& p);
  float Fraction() const { return shown_; }
  // Bytes the phase has left: to fetch while downloading, to build while
  // the download has mostly files to build left (Building), to read while
  // checking.
  int64_t Left() const { return left_; }
  bool Building() const { return building_; }

 private:
  // What the phases after the current one cost, as far as they are known;
  // written: what the download writes, as far as it knows.
  int64_t rest(int64_t written) const;

  int64_t size_ = 0;
  bool installs_ = false;
  bool verifies_ = false;
  Phase phase_ = Phase::Preparing;
  bool fetched_ = false;       // a download reported: what checks follow is the last one
  int64_t fetchGuess_ = -1;    // what the first check leaves to fetch; -1 before it
  int64_t buildGuess_ = 0;     // what the checks tell the download will build
  bool started_ = false;       // the phase's first report came
  int64_t from_ = 0;           // its Done then: bytes already there count for nothing
  float base_ = 0;             // the bar when the phase began
  float shown_ = 0;
  int64_t left_ = 0;
  bool building_ = false;
};

}  // namespace velmorine::core
