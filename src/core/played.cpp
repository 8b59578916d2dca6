// The time games are played: counted while they run, kept in played.json,
// with a record per running game (store::Running) that lets a launcher
// started again find the game the last one left running.
//
// A run's time is counted at its end, every CheckpointEvery, and when the
// launcher closes. Each count writes the game's record first, then
// played.json: a launcher killed between the two loses that stretch
// rather than counting it twice, since the record says it is counted.
#include "core/core.h"

#include <algorithm>

namespace velmorine::core {
namespace {

Time wallNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::chrono::nanoseconds steadyNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

}  // namespace

Err Core::launch(const std::string& id, const std::function<Err()>& start) {
  // The run counts from before its process is there, so that an exit that
  // comes at once still finds it.
  {
    std::lock_guard lock(mu_);
    runs_[id] = store::Running{play::BootID(), {}, wallNow(), steadyNow()};
  }
  startCheckpoints();
  Err err = start();
  if (err) {
    std::lock_guard lock(mu_);
    runs_.erase(id);
  }
  return err;
}

void Core::resume() {
  const std::string boot = play::BootID();
  bool any = false;
  for (auto& [id, rec] : store::LoadRunning(deps_.Store)) {
    std::vector<play::Proc> procs;
    // Numbers and starts of another boot name nothing that runs now.
    if (!boot.empty() && rec.Boot == boot) {
      for (const store::RunningProc& p : rec.Procs) procs.push_back({p.Pid, p.Start});
    }
    rec.Counted = std::min(rec.Counted, steadyNow());
    {
      std::lock_guard lock(mu_);
      runs_[id] = rec;
    }
    // Its end is counted from here (count, through the runner's exit).
    if (runner_.Watch(id, procs)) {
      any = true;
      continue;
    }
    // Gone while no launcher looked: its time is counted up to the last
    // count; when it ended after that, nobody can tell.
    {
      std::lock_guard lock(mu_);
      runs_.erase(id);
    }
    (void)store::RemoveRunning(deps_.Store, id);
  }
  if (any) startCheckpoints();
}

bool Core::playedElsewhere(const std::string& id) const {
  {
    std::lock_guard lock(mu_);
    if (playing(id)) return false;
  }
  const auto rec = store::RunningOf(deps_.Store, id);
  if (!rec || rec->Boot != play::BootID()) return false;
  return std::any_of(rec->Procs.begin(), rec->Procs.end(),
                     [&](const store::RunningProc& p) { return play::IsGame({p.Pid, p.Start}, id); });
}

void Core::count(const std::string& id, bool final) {
  std::lock_guard saving(playedMu_);
  store::PlayLog log;
  store::Running rec;
  {
    std::lock_guard lock(mu_);
    const auto it = runs_.find(id);
    if (it == runs_.end()) return;
    const std::chrono::nanoseconds now = steadyNow();
    store::Played& p = played_[id];
    if (now > it->second.Counted) p.Total += now - it->second.Counted;
    p.Last = wallNow();
    it->second.Counted = now;
    log = played_;
    rec = it->second;
  }
  if (final) {
    // A record left behind names a process that ended: the next launcher
    // drops it without counting.
    (void)store::RemoveRunning(deps_.Store, id);
  } else if (!rec.Procs.empty()) {
    // Unless the record says this stretch is counted, played.json must not
    // have it: a next launcher would count it again. It is saved with the
    // next count that gets through.
    if (store::SaveRunning(deps_.Store, id, rec)) return;
  }
  // A count that cannot be saved is shown all the same, and saved with the
  // next one. The card leaves "En jeu" once the count is on disk.
  (void)store::SavePlayed(deps_.Store, log);
  if (final) {
    std::lock_guard lock(mu_);
    runs_.erase(id);
  }
}

void Core::countRunning() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, run] : runs_) ids.push_back(id);
  }
  for (const std::string& id : ids) count(id, false);
}

void Core::known(const std::string& id, const std::vector<play::Proc>& procs) {
  std::lock_guard saving(playedMu_);
  store::Running rec;
  {
    std::lock_guard lock(mu_);
    const auto it = runs_.find(id);
    if (it == runs_.end()) return;
    it->second.Procs.clear();
    for (const play::Proc& p : procs) it->second.Procs.push_back({p.pid, p.start});
    rec = it->second;
  }
  if (rec.Procs.empty()) return;
  // Written under playedMu_ like the counts, so that the record on disk is
  // the last one made; a failed write leaves the one before, whose
  // processes are checked by number and start.
  (void)store::SaveRunning(deps_.Store, id, rec);
}

void Core::startCheckpoints() {
  {
    std::lock_guard lock(recheckMu_);
    if (checkpointing_ || closing_) return;
    checkpointing_ = true;
  }
  spawn([this] { checkpoints(); });
}

void Core::checkpoints() {
  std::unique_lock lock(recheckMu_);
  while (!closing_) {
    recheckCv_.wait_for(lock, CheckpointEvery, [this] { return closing_.load(); });
    if (closing_) break;
    lock.unlock();
    countRunning();
    lock.lock();
  }
}

}  // namespace velmorine::core
