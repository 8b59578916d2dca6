// Real programs started by a test (nginx, a proxy), stopped and reaped when
// the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmorine::testing {

class Peer {
 public:
  // Starts argv[0] (looked up in PATH) with its output going to logFile.
  Peer(std::vector<std::string> argv, const std::string& logFile);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the program to end; its exit status, or -1.
  int Wait();

 private:
  pid_t pid_ = -1;
};

// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs = 10000);
// A loopback port that was free a moment ago.
int FreePort();
// Polls done every 50 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));
// A whole file's bytes; empty when it cannot be read.
std::string Slurp(const std::string& path);
// Runs a shell command; true when it exits 0.
bool Shell(const std::string& command);
// A fresh directory under /tmp, removed by the destructor.
class TempDir {
 public:
  // A new folder under parent (/tmp unless told).
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmorine::testing
