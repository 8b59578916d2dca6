// How long and when each game was played, kept in the data directory's
// "played.json".
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "store/store.h"

namespace velmorine::store {

struct Played {
  Time Last{};                      // when it was last played (its end)
  std::chrono::nanoseconds Total{0};  // all its runs together

  bool operator==(const Played&) const = default;
};

using PlayLog = std::map<std::string, Played>;

// The exact bytes of the file: {"games":{"ID":{"last":"RFC 3339","seconds":N}}}.
std::string EncodePlayed(const PlayLog& log);
// Empty when the file is missing or does not decode; entries that do not
// decode are left out. Never an error: a lost count is no reason to stop.
PlayLog LoadPlayed(const Store& s);
[[nodiscard]] Err SavePlayed(const Store& s, const PlayLog& log);

}  // namespace velmorine::store
