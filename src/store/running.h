// What the data directory knows of the games being played: one small file
// per running game ("running/ID.json") naming its processes and how much of
// the run is counted already, so that a launcher started again finds the
// game it left running and counts its time once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "store/store.h"

namespace velmorine::store {

// A process as the kernel names it for good: a number, which a later
// process may get again, and its start (clock ticks after boot, field 22 of
// /proc/PID/stat), which that process does not share.
struct RunningProc {
  pid_t Pid = 0;
  uint64_t Start = 0;

  bool operator==(const RunningProc&) const = default;
};

struct Running {
  // The boot the processes were seen in (/proc/sys/kernel/random/boot_id):
  // numbers and starts mean nothing in another one.
  std::string Boot;
  // The game's processes known to be its own; the first is the one the
  // launcher started. The game runs while any of them does.
  std::vector<RunningProc> Procs;
  Time Began{};
  // The moment on the steady clock (the boot's CLOCK_MONOTONIC) up to which
  // the run's time is in played.json.
  std::chrono::nanoseconds Counted{0};

  bool operator==(const Running&) const = default;
};

// The exact bytes of a record:
// {"boot":"…","began":"RFC 3339","counted":NS,"procs":[{"pid":N,"start":N}]}.
std::string EncodeRunning(const Running& r);
// Every record by game id. A record that does not decode, or names no
// process, is set aside ("ID.json.damaged") and left out: a damaged record
// is never taken for a running game, nor counted.
std::map<std::string, Running> LoadRunning(const Store& s);
// The game's record as it is on disk now; none when there is none or it
// does not decode (left in place).
std::optional<Running> RunningOf(const Store& s, const std::string& id);
[[nodiscard]] Err SaveRunning(const Store& s, const std::string& id, const Running& r);
// A missing record counts as removed.
[[nodiscard]] Err RemoveRunning(const Store& s, const std::string& id);

}  // namespace velmorine::store
