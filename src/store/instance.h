// One launcher per data directory: the first holds an exclusive lock on
// "launcher.lock" for as long as it runs, and listens on "launcher.sock"
// for a launcher started after it (the desktop entry clicked twice), which
// asks it to come forward and goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "store/store.h"

namespace velmorine::store {

inline const Err ErrInUse = NewError("store: data directory in use by another launcher");

class Instance {
 public:
  // Stops listening; the lock goes with the process's last copy of it.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // What to do when a later launcher asks this one to come forward; called
  // on the listening task. Asks that came before are told at once. Null:
  // this launcher is going; it stops listening, so that a later one waits
  // for the data directory rather than go, told it came forward.
  void SetWoken(std::function<void()> f);

 private:
  friend Result<std::unique_ptr<Instance>> Claim(const Store& s, bool inherited);
  Instance() = default;
  void listen();
  // Ends the listening task and removes the socket.
  void stopListening();

  std::string dir_;  // the data directory, where the socket lies
  Fd lock_;
  Fd sock_;
  Fd stop_;  // an eventfd: the destructor ends the listening task
  std::mutex mu_;
  std::function<void()> woken_;
  bool asked_ = false;
  bool going_ = false;  // the window is going: asks get no answer
  std::jthread thread_;
};

// Takes the data directory for this process, or ErrInUse while another
// launcher holds it. A data directory whose file system has no locks, or
// where the lock file cannot be opened, is taken without one: the launcher
// still runs (no lock is better than no launcher), unguarded against a
// second one. The lock's descriptor is kept across exec (a restart
// into the installed or updated copy stays the same process): with
// inherited set, a descriptor of the lock file this process already has,
// as an exec leaves it, is taken up again rather than waited for.
[[nodiscard]] Result<std::unique_ptr<Instance>> Claim(const Store& s, bool inherited = false);
// Asks the launcher holding the data directory to come forward: false when
// none answers within a few seconds (never waits longer, even on an owner
// that is stopped and whose socket's queue is full).
bool WakeOwner(const Store& s);

}  // namespace velmorine::store
