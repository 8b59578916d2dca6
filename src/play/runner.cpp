#include "play/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"

extern char** environ;

namespace velmorine::play {

// Shared with the waiting tasks, which may outlive the runner.
struct Runner::State {
  mutable std::mutex mu;  // guards running
  // Each running game's process, which is its process group's leader. An
  // entry goes only once the process ended and before it is reaped, so
  // that a signal sent while it is listed never reaches another process
  // given the same number.
  std::map<std::string, pid_t> running;
  std::condition_variable ended;  // with mu: an entry went
  std::mutex exitedMu;  // guards exited; held while calling it so that the
                        // runner's destruction waits for a call in progress
  ExitedFunc exited;
};

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

Err exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return nullptr;
    return NewError(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return NewError("signal: " + name);
  }
  return NewError(fmt::format("wait status {}", status));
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

Runner::Runner() : s_(std::make_shared<State>()) {}

Runner::~Runner() {
  std::lock_guard lock(s_->exitedMu);
  s_->exited = nullptr;
}

void Runner::SetExited(ExitedFunc f) {
  std::lock_guard lock(s_->exitedMu);
  s_->exited = std::move(f);
}

namespace {

std::vector<std::string> inherited() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

Err Runner::Start(const std::string& id, const std::string& dir, const std::string& exe, const std::string& ticket) {
  return start(id, dir, exe, launchEnv(inherited(), &ticket));
}

Err Runner::StartOffline(const std::string& id, const std::string& dir, const std::string& exe) {
  return start(id, dir, exe, launchEnv(inherited(), nullptr));
}

Err Runner::start(const std::string& id, const std::string& dir, const std::string& exe, std::vector<std::string> env) {
  const std::string program = JoinPath(dir, exe);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};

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

  {
    std::lock_guard lock(s_->mu);
    s_->running[id] = pid;
  }
  std::thread([s = s_, id, pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(s->mu);
      s->running.erase(id);
    }
    s->ended.notify_all();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(s->exitedMu);
    if (s->exited) s->exited(id, exitError(status));
  }).detach();  // it owns what it uses; a game may outlive the launcher
  return nullptr;
}

bool Runner::Running(const std::string& id) const {
  std::lock_guard lock(s_->mu);
  return s_->running.contains(id);
}

bool Runner::Stop(const std::string& id, std::chrono::nanoseconds grace) {
  pid_t pid = 0;
  {
    std::lock_guard lock(s_->mu);
    const auto it = s_->running.find(id);
    if (it == s_->running.end()) return false;
    pid = it->second;
    ::kill(-pid, SIGTERM);
  }
  // The grace runs on a task of its own, which owns what it uses: the
  // player's click returns at once.
  std::thread([s = s_, id, pid, grace] {
    std::unique_lock lock(s->mu);
    const auto gone = [&] {
      const auto it = s->running.find(id);
      return it == s->running.end() || it->second != pid;
    };
    // The first process may end and leave others of its group playing (a
    // launch script and the game it started): the grace is the group's.
    // While any member lives the group keeps its number, so no other
    // process gets it; once the first process is gone and the group is
    // empty, nothing more is sent.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (gone() && ::kill(-pid, 0) != 0) return;
      s->ended.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    }
    if (!gone() || ::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
  }).detach();
  return true;
}

}  // namespace velmorine::play
