// Starts installed games with their launch ticket and knows which run: a
// game runs while any process of its tree does, whatever process group or
// session those processes moved to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "play/proc.h"

namespace velmorine::play {

// Safe for use from any thread; each game's processes are watched on a task
// of their own.
//
// A runner makes its process a child subreaper: what a game's processes
// leave behind when they end (a launch script that started the real game
// with setsid, a double fork) comes to the launcher rather than to init,
// and stays the game's. Such a process is known for the game's when it was
// seen below the game's processes, or when it carries the game's mark
// (VELMORINE_GAME=id) in its environment; any other child of the launcher
// is left alone, never signalled nor reaped.
class Runner {
 public:
  using ExitedFunc = std::function<void(const std::string& id, const Err& exit)>;
  // The processes a game is known by changed (the first is the one started
  // or named first); called on the game's task.
  using ChangedFunc = std::function<void(const std::string& id, const std::vector<Proc>& procs)>;

  Runner();
  // Later exits call nothing; running games are left alone.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Called once per started or watched game after the last process of its
  // tree ended (on that game's task), with the exit of the process started
  // first: null for exit status 0, and for a game only watched. Set it
  // before the first Start, and clear it before what it reaches goes.
  // Setting it waits for a call in progress: once it returns, the function
  // it replaced is called no more.
  void SetExited(ExitedFunc f);
  // The same for the processes a game is known by, which Start reports
  // before it returns.
  void SetChanged(ChangedFunc f);

  // Starts dir/exe with dir as working directory, null standard streams and
  // the launcher's environment plus the game's mark and
  // VELMORINE_TICKET=ticket as last entry. Returns without waiting for the
  // game.
  [[nodiscard]] Err Start(const std::string& id, const std::string& dir, const std::string& exe, const std::string& ticket);
  // The same without the server: no launch ticket (none inherited either),
  // and VELMORINE_OFFLINE=1 as last entry, so that the game knows.
  [[nodiscard]] Err StartOffline(const std::string& id, const std::string& dir, const std::string& exe);
  // Follows a game another launcher started, by the processes it was known
  // by: false when none of them lives any more under its number and start.
  // Not this launcher's children, what they leave behind goes to their own
  // reaper (init, or a subreaper above): only what still runs below them is
  // the game's then. A process that left the tree while no launcher looked
  // is, to the kernel, like any other of the user's: it is not followed,
  // nor reached by Stop. Only a process that carries the game's mark is
  // taken: a record naming another (the launcher itself, pid 1, a number
  // given again) names no game.
  bool Watch(const std::string& id, const std::vector<Proc>& procs);
  bool Running(const std::string& id) const;
  // Asks every process of the running game's tree to end, and kills those
  // that have not after grace. False when it was not running.
  bool Stop(const std::string& id, std::chrono::nanoseconds grace = std::chrono::seconds(10));
  // For the launcher's exit: what is left of the games Stop was asked for
  // is killed now rather than after their grace, which would never come.
  // Returns once each was sent the kill or ended, or after bound.
  void FinishStops(std::chrono::nanoseconds bound = std::chrono::seconds(5));

  // How often a running game's tree is looked at for processes it started
  // or left behind; its processes' ends are seen at once.
  std::chrono::nanoseconds ScanEvery = std::chrono::milliseconds(500);

 private:
  [[nodiscard]] Err start(const std::string& id, const std::string& dir, const std::string& exe, std::vector<std::string> env);
  struct Run;
  struct State;
  void watch(std::shared_ptr<Run> run);
  std::shared_ptr<State> s_;
};

// The environment without entries that begin with "VELMORINE_TICKET=".
std::vector<std::string> withoutTicket(const std::vector<std::string>& env);
// The environment a game starts with: env without a ticket or an offline
// mark of its own, then the ticket when there is one, else the offline mark.
std::vector<std::string> launchEnv(const std::vector<std::string>& env, const std::string* ticket);
// The entry of the environment that marks a game's processes.
std::string gameMark(const std::string& id);
// Whether p still lives under its number and start and carries the mark of
// game id; never the launcher, nor a process it runs under.
bool IsGame(const Proc& p, const std::string& id);
// The same, with a pidfd of it.
std::optional<Fd> gameProc(const Proc& p, const std::string& id);

}  // namespace velmorine::play
