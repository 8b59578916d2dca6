/*
 * Reads the Linux process table from /proc: each process's parent, process group, state and start
 * tick from its stat line, plus the boot id and a process's environment. A pid paired with its
 * start tick names one process, so a number reused by a later process is not mistaken for the
 * earlier one. OpenProc opens a pidfd first and then rereads the start, so a pidfd it returns
 * refers to the process that was meant.
 */
#include "play/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace velmorine::play {
namespace {

// Reads a small /proc file whole into buf; its length, or -1.
ssize_t readSmall(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  // Reads until the buffer is full or end of file; a longer file is cut at size bytes, and an
  // empty file gives 0.
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

// The parent and start of /proc/PID/stat's line: after the name in
// parentheses (which may hold any byte, ")" too), field 3 is the state, 4 the
// parent, 22 the start.
bool parseStat(std::string_view line, pid_t& ppid, pid_t& pgrp, uint64_t& start, char& state) {
  // The last ")" ends the name, since the name itself may contain ")": in "7 (a) b) S 1 7 ...",
  // "S" is field 3, "1" field 4 and "7" field 5.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  line.remove_prefix(close + 1);
  // Starts at 2 because each token increments it before use, so the first token after ")" is
  // counted as field 3.
  int field = 2;
  while (!line.empty()) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const size_t end = std::min(line.find(' '), line.size());
    const std::string_view token = line.substr(0, end);
    ++field;
    if (field == 3 && !token.empty()) state = token.front();
    if (field == 4 && std::from_chars(token.data(), token.data() + token.size(), ppid).ec != std::errc()) return false;
    if (field == 5 && std::from_chars(token.data(), token.data() + token.size(), pgrp).ec != std::errc()) return false;
    // Returns as soon as field 22 is parsed; a line that ends earlier falls through to false.
    if (field == 22) return std::from_chars(token.data(), token.data() + token.size(), start).ec == std::errc();
    line.remove_prefix(end);
  }
  return false;
}

bool statOf(pid_t pid, pid_t& ppid, pid_t& pgrp, uint64_t& start, char& state) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  char buf[1024];
  const ssize_t n = readSmall(path, buf, sizeof buf);
  return n > 0 && parseStat(std::string_view(buf, static_cast<size_t>(n)), ppid, pgrp, start, state);
}

}  // namespace

std::optional<uint64_t> StartOf(pid_t pid) {
  pid_t ppid = 0, pgrp = 0;
  uint64_t start = 0;
  char state = 0;
  if (!statOf(pid, ppid, pgrp, start, state)) return std::nullopt;
  return start;
}

std::vector<pid_t> SelfAndAncestors() {
  std::vector<pid_t> out{::getpid()};
  // Stops at pid 1, at an unreadable or parentless entry, or after 4096 steps, so a cycle cannot
  // loop forever.
  while (out.back() > 1 && out.size() < 4096) {
    pid_t ppid = 0, pgrp = 0;
    uint64_t start = 0;
    char state = 0;
    if (!statOf(out.back(), ppid, pgrp, start, state) || ppid <= 0) break;
    out.push_back(ppid);
  }
  // Pid 1 is appended even when the walk broke off early.
  if (out.back() != 1) out.push_back(1);
  return out;
}

std::vector<ProcEntry> Processes() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    const char* name = e->d_name;
    // Only numeric entries are processes; names such as "self" fail to parse and are skipped.
    if (std::from_chars(name, name + strlen(name), pid).ec != std::errc() || pid <= 0) continue;
    ProcEntry p;
    p.proc.pid = pid;
    // A process that ended between readdir and the stat read is dropped.
    if (statOf(pid, p.ppid, p.pgrp, p.proc.start, p.state)) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

std::string BootID() {
  char buf[64];
  const ssize_t n = readSmall("/proc/sys/kernel/random/boot_id", buf, sizeof buf);
  if (n <= 0) return "";
  std::string id(buf, static_cast<size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

Fd PidfdOpen(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

int PidfdSignal(const Fd& pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0 ? 0 : errno;
}

bool Ended(const Fd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  // Retries on EINTR; any other poll failure is treated as ended. The zero timeout makes this a
  // check that never blocks.
  while (::poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::optional<Fd> OpenProc(const Proc& p, bool ended) {
  // Pids of zero or below are rejected before pidfd_open.
  if (p.pid <= 0) return std::nullopt;
  Fd fd = PidfdOpen(p.pid);
  if (!fd) return std::nullopt;
  // The pidfd names whichever process had the number when it was opened:
  // the start read after it tells whether that is still the one meant (a
  // process that took the number since started later).
  if (StartOf(p.pid) != p.start || (!ended && Ended(fd))) return std::nullopt;
  return fd;
}

std::optional<bool> HasEnv(pid_t pid, const std::string& entry) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/environ", pid);
  auto env = ReadFile(path);
  if (!env || env->empty()) return std::nullopt;
  std::string_view rest = *env;
  while (!rest.empty()) {
    // Entries are separated by NUL bytes; the last one may have no terminator, hence the clamp to
    // the size.
    const size_t end = std::min(rest.find('\0'), rest.size());
    if (rest.substr(0, end) == entry) return true;
    // The clamp keeps the cursor from stepping past the end after the final entry.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

}  // namespace velmorine::play
