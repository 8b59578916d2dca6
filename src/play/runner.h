// Starts installed games with their launch ticket and knows which run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"

namespace velmorine::play {

// Safe for use from any thread; each game's exit is waited for on a task of
// its own.
class Runner {
 public:
  using ExitedFunc = std::function<void(const std::string& id, const Err& exit)>;

  Runner();
  // Later exits call nothing; running games are left alone.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Called once per started process after it ended (on that process's
  // waiting task), with null for exit status 0. Set it before the first
  // Start, and clear it before what it reaches goes. Setting it waits for a call in progress: once it returns, the function
  // it replaced is called no more (an owner clears it before what the
  // function reaches goes).
  void SetExited(ExitedFunc f);

  // Starts dir/exe with dir as working directory, null standard streams and
  // the launcher's environment plus VELMORINE_TICKET=ticket as last entry.
  // Returns without waiting for the game.
  [[nodiscard]] Err Start(const std::string& id, const std::string& dir, const std::string& exe, const std::string& ticket);
  // The same without the server: no launch ticket (none inherited either),
  // and VELMORINE_OFFLINE=1 as last entry, so that the game knows.
  [[nodiscard]] Err StartOffline(const std::string& id, const std::string& dir, const std::string& exe);
  bool Running(const std::string& id) const;
  // Asks the running game (its whole process group) to end, and kills it
  // when it has not after grace. False when it was not running.
  bool Stop(const std::string& id, std::chrono::nanoseconds grace = std::chrono::seconds(10));

 private:
  [[nodiscard]] Err start(const std::string& id, const std::string& dir, const std::string& exe, std::vector<std::string> env);
  struct State;
  std::shared_ptr<State> s_;
};

// The environment without entries that begin with "VELMORINE_TICKET=".
std::vector<std::string> withoutTicket(const std::vector<std::string>& env);
// The environment a game starts with: env without a ticket or an offline
// mark of its own, then the ticket when there is one, else the offline mark.
std::vector<std::string> launchEnv(const std::vector<std::string>& env, const std::string* ticket);

}  // namespace velmorine::play
