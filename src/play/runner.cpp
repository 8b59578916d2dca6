#include "play/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace velmorine::play {

// One game's processes, watched by the game's own task, which alone reads
// and changes members and known.
struct Runner::Run {
  std::string id;
  std::string mark;
  struct Member {
    Proc proc;
    Fd fd;
    bool child = false;  // ours to reap
  };
  std::vector<Member> members;
  // Descendants of the members seen at the last look: one of them that
  // comes to the launcher is the game's.
  std::set<Proc> known;
  // Children of the launcher found not to be the game's, and those not told
  // apart yet with the looks they have left.
  std::set<Proc> foreign;
  std::map<Proc, int> undecided;
  // The process groups the game's processes were seen in: an ended child
  // of the launcher in one of them is the game's to reap, though it ended
  // before any look (a quick helper started in the background).
  std::set<pid_t> groups;
  Proc root;             // the process started: its exit is reported
  bool started = false;  // by this runner
  Err exit;
  Fd wake;  // an eventfd: Stop asks for a look at once
  // Guarded by the runner's mu.
  bool term = false;
  std::optional<std::chrono::steady_clock::time_point> killAt;
  uint64_t kills = 0;  // kill passes made
  bool over = false;   // the task is done with the game
};

// Shared with the watching tasks, which may outlive the runner.
struct Runner::State {
  mutable std::mutex mu;  // guards running and each run's stop request
  std::condition_variable killed;  // a run made a kill pass, or is over
  std::map<std::string, std::shared_ptr<Run>> running;
  std::mutex callMu;  // guards the callbacks; held while calling one, so
                      // that clearing it waits for a call in progress
  ExitedFunc exited;
  ChangedFunc changed;
};

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

Err exitError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return nullptr;
    return NewError(fmt::format("exit status {}", info.si_status));
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    std::string name = strsignal(info.si_status);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return NewError("signal: " + name);
  }
  return NewError(fmt::format("wait code {}", info.si_code));
}

std::vector<std::string> inherited() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Reaps an ended child of ours; its exit, if it was one.
std::optional<siginfo_t> reap(const Fd& pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  return info;
}

// Whether a fresh look finds the game's processes still on their way to
// the launcher: a live process carrying the mark whose parent is the
// launcher, is gone or ended, or is one of the game's that is so in turn;
// or one of the game's that ended during the look (groups: its process
// groups), since what it forked meanwhile may have been passed over (the
// table is read entry by entry, not at one instant).
bool hopping(const std::string& mark, const std::set<Proc>& foreign, const std::set<pid_t>& groups, pid_t self) {
  const std::vector<ProcEntry> table = Processes();
  std::map<pid_t, const ProcEntry*> byPid;
  for (const ProcEntry& e : table) byPid[e.proc.pid] = &e;
  for (const ProcEntry& e : table) {
    if (foreign.contains(e.proc)) continue;
    if (e.state == 'Z') {
      if (e.ppid == self && e.pgrp != ::getpgrp() && groups.contains(e.pgrp)) return true;
      continue;
    }
    const std::optional<bool> marked = HasEnv(e.proc.pid, mark);
    // One whose environment cannot be read (an execve, or the end of the
    // process that forked the next) is not told apart yet.
    if (e.ppid == self && marked != false) return true;
    if (marked != true) continue;
    pid_t up = e.ppid;
    for (int depth = 0; depth < 64; ++depth) {
      if (up == self) return true;
      const auto parent = byPid.find(up);
      if (parent == byPid.end() || parent->second->state == 'Z') return true;
      if (HasEnv(up, mark) == false) break;  // below someone else's process
      up = parent->second->ppid;
    }
  }
  return false;
}

// Every process below the roots in the table.
std::set<Proc> descendants(const std::vector<ProcEntry>& table, const std::vector<pid_t>& roots) {
  std::multimap<pid_t, Proc> byParent;
  for (const ProcEntry& e : table) byParent.emplace(e.ppid, e.proc);
  std::set<Proc> out;
  std::vector<pid_t> todo = roots;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = byParent.equal_range(p); it != end; ++it) {
      if (out.insert(it->second).second) todo.push_back(it->second.pid);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> withoutTicket(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : env) {
    if (!e.starts_with("VELMORINE_TICKET=")) out.push_back(e);
  }
  return out;
}

std::vector<std::string> launchEnv(const std::vector<std::string>& env, const std::string* ticket) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : withoutTicket(env)) {
    if (!e.starts_with("VELMORINE_OFFLINE=")) out.push_back(e);
  }
  out.push_back(ticket != nullptr ? "VELMORINE_TICKET=" + *ticket : "VELMORINE_OFFLINE=1");
  return out;
}

std::string gameMark(const std::string& id) { return "VELMORINE_GAME=" + id; }

std::optional<Fd> gameProc(const Proc& p, const std::string& id) {
  // Neither the launcher nor what it runs under is ever a game's, whatever
  // a record says (its own number, a forged or damaged record).
  const std::vector<pid_t> self = SelfAndAncestors();
  if (std::find(self.begin(), self.end(), p.pid) != self.end()) return std::nullopt;
  auto fd = OpenProc(p);
  if (!fd) return std::nullopt;
  // The mark is read after the pidfd is open and the start checked: a
  // number given again within the same tick names a process without it.
  // An environment that cannot be read yet (an execve under way) is read
  // again, for a while.
  std::optional<bool> marked = HasEnv(p.pid, gameMark(id));
  for (int i = 0; i < 40 && !marked && !Ended(*fd); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    marked = HasEnv(p.pid, gameMark(id));
  }
  if (marked != true || StartOf(p.pid) != p.start) return std::nullopt;
  return fd;
}

bool IsGame(const Proc& p, const std::string& id) { return gameProc(p, id).has_value(); }

Runner::Runner() : s_(std::make_shared<State>()) {
  // What a game leaves behind comes to us, so that it stays the game's.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

Runner::~Runner() {
  std::lock_guard lock(s_->callMu);
  s_->exited = nullptr;
  s_->changed = nullptr;
}

void Runner::SetExited(ExitedFunc f) {
  std::lock_guard lock(s_->callMu);
  s_->exited = std::move(f);
}

void Runner::SetChanged(ChangedFunc f) {
  std::lock_guard lock(s_->callMu);
  s_->changed = std::move(f);
}

Err Runner::Start(const std::string& id, const std::string& dir, const std::string& exe, const std::string& ticket) {
  return start(id, dir, exe, launchEnv(inherited(), &ticket));
}

Err Runner::StartOffline(const std::string& id, const std::string& dir, const std::string& exe) {
  return start(id, dir, exe, launchEnv(inherited(), nullptr));
}

Err Runner::start(const std::string& id, const std::string& dir, const std::string& exe, std::vector<std::string> env) {
  const std::string program = JoinPath(dir, exe);
  // The game's mark, before the last entry (the ticket or the offline
  // mark); one the launcher inherited is not the game's.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("VELMORINE_GAME="); });
  env.insert(env.end() - 1, gameMark(id));
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};

  auto run = std::make_shared<Run>();
  run->id = id;
  run->mark = gameMark(id);
  run->started = true;
  run->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wake) return Wrap(Errno(errno), fmt::format("eventfd: {}", Text(Errno(errno))));

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of the launcher's (sockets, files) leaks into the game.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa.fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The game gets default signal handling and its own process group, so a
  // terminal's Ctrl-C aimed at the launcher does not reach it.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa.fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return PathErr("fork/exec", program, rc);

  // Not reaped yet, the child keeps its number: its pidfd and start are
  // its own.
  Fd fd = PidfdOpen(pid);
  if (!fd) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Wrap(Errno(code), fmt::format("pidfd_open: {}", Text(Errno(code))));
  }
  run->root = Proc{pid, StartOf(pid).value_or(0)};
  run->members.push_back({run->root, std::move(fd), true});
  run->groups.insert(pid);  // its own group, made at the spawn
  {
    std::lock_guard lock(s_->mu);
    s_->running[id] = run;
  }
  {
    std::lock_guard lock(s_->callMu);
    if (s_->changed) s_->changed(id, {run->root});
  }
  watch(std::move(run));
  return nullptr;
}

bool Runner::Watch(const std::string& id, const std::vector<Proc>& procs) {
  auto run = std::make_shared<Run>();
  run->id = id;
  run->mark = gameMark(id);
  run->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wake) return false;
  const pid_t self = ::getpid();
  std::vector<ProcEntry> table = Processes();
  for (const Proc& p : procs) {
    auto fd = gameProc(p, id);
    if (!fd) continue;
    // A launcher that replaced itself in place (an update) is still the
    // parent of what it started.
    bool child = false;
    for (const ProcEntry& e : table) {
      if (e.proc != p) continue;
      child = e.ppid == self;
      run->groups.insert(e.pgrp);
    }
    run->members.push_back({p, std::move(*fd), child});
  }
  if (run->members.empty()) return false;
  {
    std::lock_guard lock(s_->mu);
    s_->running[id] = run;
  }
  watch(std::move(run));
  return true;
}

void Runner::watch(std::shared_ptr<Run> r) {
  std::thread([s = s_, run = std::move(r), every = ScanEvery] {
    const pid_t self = ::getpid();
    auto reported = [&] {
      std::vector<Proc> procs;
      for (const auto& m : run->members) procs.push_back(m.proc);
      return procs;
    };
    std::vector<Proc> told = reported();
    auto signalTree = [&](int sig, const std::vector<ProcEntry>& table) {
      const std::vector<pid_t> lineage = SelfAndAncestors();
      auto mine = [&](pid_t pid) { return std::find(lineage.begin(), lineage.end(), pid) != lineage.end(); };
      for (const auto& m : run->members) {
        if (!mine(m.proc.pid)) (void)PidfdSignal(m.fd, sig);
      }
      std::vector<pid_t> roots;
      for (const auto& m : run->members) roots.push_back(m.proc.pid);
      // Each through a pidfd opened for the very process seen: one whose
      // number went to another process meanwhile is not reached.
      for (const Proc& p : descendants(table, roots)) {
        if (mine(p.pid)) continue;
        if (auto fd = OpenProc(p)) (void)PidfdSignal(*fd, sig);
      }
    };
    for (;;) {
      // Members that ended, reaped when ours. A member's children come to
      // the launcher before its end shows, so the table read next holds
      // them.
      std::erase_if(run->members, [&](Run::Member& m) {
        if (!Ended(m.fd)) return false;
        if (m.child) {
          const std::optional<siginfo_t> info = reap(m.fd);
          if (info && run->started && m.proc == run->root) run->exit = exitError(*info);
        }
        return true;
      });
      const std::vector<ProcEntry> table = Processes();
      // What came to the launcher: the game's when it was seen below the
      // game's processes, or carries the game's mark. Any other child is
      // someone else's, and never touched.
      bool pending = false;
      std::vector<Proc> ended;
      std::set<Proc> children;
      for (const ProcEntry& e : table) {
        if (e.ppid != self) continue;
        children.insert(e.proc);
        if (run->foreign.contains(e.proc)) continue;
        bool member = false;
        for (const auto& m : run->members) member = member || m.proc == e.proc;
        if (member) continue;
        if (e.state == 'Z') {
          // It ended before it was told apart (its environment is gone):
          // the game's when it was seen below the game, or ended in a
          // process group of the game's. Another part of the launcher
          // starts its children in the launcher's own group, never in a
          // game's, so what it waits for is never taken from it. Those
          // known by their group alone wait for the game's end (the game
          // may be waiting on them itself), unless they pile up.
          if (run->known.contains(e.proc)) {
            if (auto fd = OpenProc(e.proc, true)) reap(*fd);
          } else if (e.pgrp != ::getpgrp() && run->groups.contains(e.pgrp)) {
            ended.push_back(e.proc);
          }
          continue;
        }
        bool ours = run->known.contains(e.proc);
        if (!ours) {
          const std::optional<bool> marked = HasEnv(e.proc.pid, run->mark);
          if (!marked) {
            // Its environment cannot be read for now (an execve under
            // way): looked at again soon, for a while.
            auto [it, fresh] = run->undecided.try_emplace(e.proc, 40);
            if (--it->second > 0) {
              pending = true;
              continue;
            }
          }
          run->undecided.erase(e.proc);
          ours = marked.value_or(false);
        }
        if (!ours) {
          run->foreign.insert(e.proc);
        } else if (auto fd = OpenProc(e.proc, true)) {
          run->groups.insert(e.pgrp);
          if (Ended(*fd)) {
            // What it forked before it ended may not be in this look.
            reap(*fd);
            pending = true;
          } else {
            run->members.push_back({e.proc, std::move(*fd), true});
          }
        }
      }
      // What is no longer there is forgotten.
      std::erase_if(run->foreign, [&](const Proc& p) { return !children.contains(p); });
      std::erase_if(run->undecided, [&](const auto& u) { return !children.contains(u.first); });
      std::vector<pid_t> roots;
      for (const auto& m : run->members) roots.push_back(m.proc.pid);
      run->known = descendants(table, roots);
      for (const ProcEntry& e : table) {
        if (e.state == 'Z') continue;
        const bool member = std::any_of(run->members.begin(), run->members.end(), [&](const auto& m) { return m.proc == e.proc; });
        if (member || run->known.contains(e.proc)) run->groups.insert(e.pgrp);
      }
      bool reaped = false;
      if (run->members.empty() || ended.size() > 64) {
        for (const Proc& p : ended) {
          if (auto fd = OpenProc(p, true)) reaped = reap(*fd).has_value() || reaped;
        }
      }
      // What ended during the look may have forked what the look passed
      // over: looked at again.
      if (reaped) pending = true;
      if (run->members.empty() && !pending) {
        // A process that forks and ends in turn may have been read below
        // its parent that ended right after: the game is over only when a
        // fresh look finds none of its processes come to the launcher or
        // on the way there.
        if (!hopping(run->mark, run->foreign, run->groups, self)) break;
        pending = true;  // looked at again soon
      }
      if (std::vector<Proc> now = reported(); now != told) {
        told = std::move(now);
        std::lock_guard lock(s->callMu);
        if (s->changed) s->changed(run->id, told);
      }

      bool term = false, kill = false;
      std::optional<std::chrono::steady_clock::time_point> killAt;
      {
        std::lock_guard lock(s->mu);
        term = std::exchange(run->term, false);
        killAt = run->killAt;
      }
      const auto now = std::chrono::steady_clock::now();
      kill = killAt && now >= *killAt;
      if (term || kill) signalTree(kill ? SIGKILL : SIGTERM, table);
      if (kill) {
        std::lock_guard lock(s->mu);
        ++run->kills;
        s->killed.notify_all();
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(every);
      // Once the grace is over, what is left (and what it still starts) is
      // killed at every look.
      if (killAt && !kill) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*killAt - now));
      if (kill) wait = std::min(wait, std::chrono::milliseconds(50));
      if (pending) wait = std::min(wait, std::chrono::milliseconds(10));
      std::vector<pollfd> fds;
      fds.push_back({run->wake.get(), POLLIN, 0});
      for (const auto& m : run->members) fds.push_back({m.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 1))) > 0 && fds[0].revents != 0) {
        uint64_t n = 0;
        (void)!::read(run->wake.get(), &n, sizeof n);
      }
    }
    {
      std::lock_guard lock(s->mu);
      if (auto it = s->running.find(run->id); it != s->running.end() && it->second == run) s->running.erase(it);
      run->over = true;
      s->killed.notify_all();
    }
    std::lock_guard lock(s->callMu);
    if (s->exited) s->exited(run->id, run->exit);
  }).detach();  // it owns what it uses; a game may outlive the launcher
}

bool Runner::Running(const std::string& id) const {
  std::lock_guard lock(s_->mu);
  return s_->running.contains(id);
}

bool Runner::Stop(const std::string& id, std::chrono::nanoseconds grace) {
  std::lock_guard lock(s_->mu);
  const auto it = s_->running.find(id);
  if (it == s_->running.end()) return false;
  Run& run = *it->second;
  run.term = true;
  const auto at = std::chrono::steady_clock::now() + grace;
  if (!run.killAt || at < *run.killAt) run.killAt = at;
  const uint64_t one = 1;
  (void)!::write(run.wake.get(), &one, sizeof one);
  return true;
}

void Runner::FinishStops(std::chrono::nanoseconds bound) {
  std::unique_lock lock(s_->mu);
  std::vector<std::pair<std::shared_ptr<Run>, uint64_t>> stopping;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, run] : s_->running) {
    if (!run->killAt) continue;
    run->killAt = now;
    stopping.emplace_back(run, run->kills);
    const uint64_t one = 1;
    (void)!::write(run->wake.get(), &one, sizeof one);
  }
  s_->killed.wait_for(lock, bound, [&] {
    return std::all_of(stopping.begin(), stopping.end(), [](const auto& r) { return r.first->over || r.first->kills > r.second; });
  });
}

}  // namespace velmorine::play
