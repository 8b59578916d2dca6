/*
 * Spawns a program with exactly the environment it is given and gathers its standard output,
 * standard error and exit status into an Outcome. The child writes through two pipes, and the
 * parent drains both with poll, so a child that fills one pipe while the parent waits on the other
 * cannot stall. Once both pipes reach end of file, or nothing arrives for 10 seconds, the parent
 * closes what is left and waits for the child.
 */
#include "tests/e2e/process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace velmorine::testing {

Outcome RunProgram(const std::string& path, const std::vector<std::string>& env, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets the write ends as fds 1 and 2 and closes its copies of the read ends, so only
  // the parent reads.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The child sees only these variables; an empty vector starts it with no environment at all.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Once the parent drops its write ends, end of file arrives when the child exits; if they stayed
  // open, the loop below would end only by the 10 s timeout.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + path);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    // A poll error, or 10 seconds with no output, ends collection with whatever was read so far.
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable so that a closed pipe is read, returns 0 and gets closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // 0 is end of file and a negative count is a read error; either one ends that stream.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // After a signal, status keeps its default of -1.
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  return o;
}

}  // namespace velmorine::testing
