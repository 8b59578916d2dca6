// Processes as /proc shows them, named so that a number given again to a
// later process is never taken for the one seen before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"

namespace velmorine::play {

struct Proc {
  pid_t pid = 0;
  uint64_t start = 0;  // clock ticks after boot: field 22 of /proc/PID/stat

  bool operator==(const Proc&) const = default;
  auto operator<=>(const Proc&) const = default;
};

// One line of the process table: a process, and the number of its parent.
struct ProcEntry {
  Proc proc;
  pid_t ppid = 0;
  pid_t pgrp = 0;  // field 5, kept by a process that ended
  char state = 0;  // field 3: 'Z' for a process that ended, not reaped yet
};

// The start of the process that has number pid now; none when no process
// has it.
std::optional<uint64_t> StartOf(pid_t pid);
// Every process of the system, read in one pass over /proc. A process that
// ends during the pass may be missing.
std::vector<ProcEntry> Processes();
// The id of the running boot, empty when the kernel does not say.
std::string BootID();
// A pidfd of p when p still has its number: none when its number went to
// another process, nor once it ended (a zombie counts as ended) unless
// ended is set.
std::optional<Fd> OpenProc(const Proc& p, bool ended = false);
// pidfd_open(2) and pidfd_send_signal(2) through syscall(2): Debian 12's
// <sys/pidfd.h> declares them without C linkage.
Fd PidfdOpen(pid_t pid);
// 0, or the errno.
int PidfdSignal(const Fd& pidfd, int sig);
// The process has ended (its pidfd polls readable).
bool Ended(const Fd& pidfd);
// Whether the process's environment (as it started, as the kernel keeps
// it) holds the entry exactly; none when it cannot be read or is empty, as
// it is for a process that ended and, briefly, for one in execve.
std::optional<bool> HasEnv(pid_t pid, const std::string& entry);
// This process and its ancestors up to pid 1, as they are now.
std::vector<pid_t> SelfAndAncestors();

}  // namespace velmorine::play
