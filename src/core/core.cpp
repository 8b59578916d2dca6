// The core's tasks and the snapshots the window draws from.
#include "core/core.h"

#include <algorithm>

namespace velmorine::core {

Core::Core(Deps deps, std::function<void()> notify) : deps_(std::move(deps)), notify_(std::move(notify)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  played_ = store::LoadPlayed(deps_.Store);
  // A game that ended may have been updated meanwhile: its card is told.
  runner_.SetExited([this](const std::string& id, const Err&) {
    count(id, true);
    this->notify();
    recheckSoon();
  });
  runner_.SetChanged([this](const std::string& id, const std::vector<play::Proc>& procs) { known(id, procs); });
  resume();
}

Core::~Core() {
  closing_ = true;
  // A game that exits from here on calls nothing: the call reaches members
  // destroyed before the runner. This waits for a call in progress.
  runner_.SetExited(nullptr);
  runner_.SetChanged(nullptr);
  // The games still running go on: their time so far is counted, and
  // their records stay for the next launcher.
  countRunning();
  cancel_();
  {
    // Seen by the looks' wait, which tests closing_ under this lock.
    std::lock_guard lock(recheckMu_);
  }
  recheckCv_.notify_all();
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(tasksMu_);
      running.swap(tasks_);
    }
    if (running.empty()) break;
    running.clear();  // joins
  }
}

void Core::notify() const {
  // Built under the lock, so that a later change never publishes before an
  // earlier one; the older snapshot is freed outside it.
  std::shared_ptr<const core::State> older;
  {
    std::lock_guard lock(mu_);
    older = std::exchange(published_, std::make_shared<const core::State>(build()));
  }
  older.reset();
  changes_.fetch_add(1);
  if (!closing_ && notify_) notify_();
}

void Core::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.remove_if([](const Task& t) { return t.done->load(); });  // finished: joins at once
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

std::shared_ptr<const core::State> Core::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!published_) published_ = std::make_shared<const core::State>(build());
  return published_;
}

core::State Core::State() const {
  std::lock_guard lock(mu_);
  return build();
}

core::State Core::build() const {
  core::State s = state_;
  s.Games.reserve(order_.size());
  for (const std::string& id : order_) {
    Card c = games_.at(id).Card(playing(id));
    if (const auto p = played_.find(id); p != played_.end()) {
      c.LastPlayed = p->second.Last;
      c.Played = p->second.Total;
    }
    s.Games.push_back(std::move(c));
  }
  s.CanSignOut = !anyBusy() && !state_.Offline;
  return s;
}

bool Core::playing(const std::string& id) const { return runs_.contains(id) || runner_.Running(id); }

bool Core::anyBusy() const {
  return std::any_of(games_.begin(), games_.end(), [](const auto& g) { return !g.second.Idle(); });
}

void Core::update(const std::function<void(core::State&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(state_);
  }
  notify();
}

void Core::fail(Err err, std::function<void()> retry) {
  {
    std::lock_guard lock(mu_);
    state_.Screen = Screen::Failed;
    state_.Err = std::move(err);
    retry_ = std::move(retry);
  }
  notify();
}

void Core::onGame(const std::string& id, const std::function<void(Game&)>& change) {
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) change(it->second);
  }
  notify();
}

}  // namespace velmorine::core
