// One bar for a game's whole action, from 0 to 1, that never goes back:
// the checks, the download and the check before playing each take a share
// of it by the bytes they read or fetch, as far as they are known.
#pragma once

#include <cstdint>

#include "core/state.h"

namespace velmorine::core {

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
  // (a download), others without bytes of their own.
  void Stage(Phase phase);
  // What the phase's meter counts.
  void Advance(const Progress& p);
  float Fraction() const { return shown_; }
  // Bytes the phase has left: to fetch while downloading, to read while
  // checking.
  int64_t Left() const { return left_; }

 private:
  // Bytes of the phases after the current one, as far as they are known.
  int64_t rest() const;

  int64_t size_ = 0;
  bool installs_ = false;
  bool verifies_ = false;
  Phase phase_ = Phase::Preparing;
  bool fetched_ = false;       // a download reported: what checks follow is the last one
  int64_t fetchGuess_ = -1;    // what the first check leaves to fetch; -1 before it
  bool started_ = false;       // the phase's first report came
  int64_t from_ = 0;           // its Done then: bytes already there count for nothing
  float base_ = 0;             // the bar when the phase began
  float shown_ = 0;
  int64_t left_ = 0;
};

}  // namespace velmorine::core
