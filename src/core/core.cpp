#include "core/core.h"

#include <optional>

#include "base/text.h"
#include "install/installer.h"
#include "selfupdate/updater.h"

namespace velmorine::core {

bool needsInstall(const game& g, const std::string& platform) {
  return !g.installed || g.receipt.Version != g.latest.Version || g.receipt.Platform != platform;
}

Action nextAction(const game& g, bool running, const std::string& platform) {
  if (g.phase != Phase::Idle) return Action::Busy;
  if (running) return Action::Running;
  if (!g.latest.Platforms.contains(platform)) return Action::Unavailable;
  if (!g.installed) return Action::Install;
  if (needsInstall(g, platform)) return Action::Update;
  if (g.broken) return Action::Repair;
  return Action::Play;
}

Core::Core(Deps deps, std::function<void()> notify) : deps_(std::move(deps)), notify_(std::move(notify)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  runner_.SetExited([this](const std::string&, const Err&) { this->notify(); });
}

Core::~Core() {
  closing_ = true;
  cancel_();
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
    const game& g = *games_.at(id);
    Card c;
    c.ID = g.entry.ID;
    c.Name = g.entry.Name;
    c.Tagline = g.entry.Tagline;
    c.Installed = g.installed ? g.receipt.Version : std::string();
    c.Available = g.latest.Version;
    if (auto b = g.latest.Platforms.find(deps_.Platform); b != g.latest.Platforms.end()) c.Size = b->second.TotalSize();
    c.Action = nextAction(g, runner_.Running(id), deps_.Platform);
    c.Phase = g.phase;
    c.Progress = g.progress;
    c.Err = g.err;
    c.Kept = g.kept;
    c.Cover = g.cover;
    c.CoverCopy = g.coverCopy;
    s.Games.push_back(std::move(c));
  }
  return s;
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

void Core::setPhase(const std::string& id, Phase phase) {
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) {
      it->second->phase = phase;
      it->second->progress = Progress{};
      if (phase == Phase::Idle) it->second->cancel = CancelFunc();
    }
  }
  notify();
}

void Core::setProgress(const std::string& id, const Progress& progress) {
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) it->second->progress = progress;
  }
  notify();
}

void Core::failGame(const std::string& id, Err err) {
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) it->second->err = std::move(err);
  }
  notify();
}

void Core::settle(const std::string& id) {
  std::optional<manifest::Build> build;
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end() && !it->second->installed) {
      const auto& platforms = it->second->latest.Platforms;
      if (auto b = platforms.find(deps_.Platform); b != platforms.end()) build = b->second;
    }
  }
  // The disk is read without the lock; a game installed meanwhile keeps
  // nothing to resume.
  const int64_t kept = build ? keptOf(id, *build) : 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) {
      game& g = *it->second;
      g.kept = g.installed ? 0 : kept;
      g.phase = Phase::Idle;
      g.progress = Progress{};
      g.cancel = CancelFunc();
    }
  }
  notify();
}

// --- Start-up and account flow ---

void Core::Start() {
  update([](core::State& s) { s = core::State{}; });
  spawn([this] { startup(); });
}

void Core::startup() {
  // Before anything is downloaded: the cap holds for the launcher's own
  // update too.
  loadSettings();
  if (deps_.Updater) {
    auto found = deps_.Updater->Check(ctx_);
    if (!found) {
      fail(found.error(), [this] { Start(); });
      return;
    }
    if (found->Newer) {
      update([&](core::State& s) {
        s.Screen = Screen::Updating;
        s.UpdateVersion = found->Version;
      });
      Err err = deps_.Updater->Apply(
          ctx_, [this](const Progress& p) { update([&p](core::State& s) { s.Update = p; }); }, found->Artifact);
      if (!err && deps_.Restart) err = deps_.Restart(deps_.Updater->Exe);
      fail(err, [this] { Start(); });
      return;
    }
  }
  const auto saved = deps_.Store.LoadSession();
  if (!saved) {
    update([](core::State& s) { s.Screen = Screen::SignInForm; });
    return;
  }
  auto me = deps_.API->Me(ctx_, saved->Token);
  if (!me) {
    apiFailed(me.error(), [this] { Start(); });
    return;
  }
  {
    std::lock_guard lock(mu_);
    session_ = *saved;
    state_.Email = me->Email;
  }
  loadLibrary();
}

void Core::Retry() {
  std::function<void()> fn;
  Screen screen;
  {
    std::lock_guard lock(mu_);
    fn = std::move(retry_);
    retry_ = nullptr;
    screen = state_.Screen;
  }
  if (screen == Screen::Failed && fn) fn();
}

void Core::SignIn(const std::string& email, const std::string& password) {
  const std::string trimmed(TrimSpace(email));
  if (!beginSubmit(trimmed, password)) return;
  spawn([this, trimmed, password] {
    auto session = deps_.API->Login(ctx_, trimmed, password, deps_.Device);
    Err err = session ? deps_.Store.SaveSession(*session) : session.error();
    if (err) {
      endSubmit(err);
      return;
    }
    {
      std::lock_guard lock(mu_);
      session_ = *session;
      state_ = core::State{};
      state_.Email = session->Email;
    }
    notify();
    loadLibrary();
  });
}

void Core::Register(const std::string& email, const std::string& password) {
  const std::string trimmed(TrimSpace(email));
  if (!beginSubmit(trimmed, password)) return;
  spawn([this, trimmed, password] {
    if (Err err = deps_.API->Register(ctx_, trimmed, password)) {
      endSubmit(err);
      return;
    }
    update([](core::State& s) {
      s = core::State{};
      s.Screen = Screen::Registered;
    });
  });
}

bool Core::beginSubmit(const std::string& email, const std::string& password) {
  bool accepted;
  {
    std::lock_guard lock(mu_);
    if (state_.Submitting) return false;
    accepted = !email.empty() && !password.empty();
    state_.Submitting = accepted;
    state_.Notice = accepted ? nullptr : ErrMissingCredentials;
    state_.Refused = false;
  }
  notify();
  return accepted;
}

void Core::endSubmit(const Err& err) {
  if (Is(err, api::ErrLauncherOutdated)) {
    update([](core::State& s) { s.Submitting = false; });
    fail(err, [this] { Start(); });
    return;
  }
  update([&err](core::State& s) {
    s.Submitting = false;
    s.Notice = err;
    const auto* refusal = As<api::Error>(err);
    s.Refused = refusal != nullptr && refusal->Status == 401;
  });
}

void Core::apiFailed(const Err& err, std::function<void()> retry) {
  if (Is(err, api::ErrUnauthorized) || Is(err, api::ErrPendingOrBanned)) {
    signedOut(err);
    return;
  }
  fail(err, std::move(retry));
}

void Core::signedOut(const Err& err) {
  (void)deps_.Store.ClearSession();
  {
    std::lock_guard lock(mu_);
    session_ = api::Session{};
    state_ = core::State{};
    state_.Screen = Screen::SignInForm;
    state_.Notice = err;
  }
  notify();
}

void Core::SignOut() {
  bool busy = false;
  std::string token;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, g] : games_) busy = busy || g->phase != Phase::Idle;
    token = session_.Token;
  }
  if (busy) return;
  signedOut(nullptr);
  if (!token.empty()) {
    spawn([this, token] { (void)deps_.API->Logout(ctx_, token); });
  }
}

void Core::BackToSignIn() {
  update([](core::State& s) {
    s = core::State{};
    s.Screen = Screen::SignInForm;
  });
}

// --- Library loading ---

void Core::loadLibrary() {
  uint64_t since;
  {
    std::lock_guard lock(mu_);
    since = learnt_;  // receipts are read after this moment
  }
  auto catalog = deps_.Source->Catalog(ctx_);
  if (!catalog) {
    fail(catalog.error(), [this] { retryLibrary(); });
    return;
  }
  Games fresh;
  std::vector<std::string> order;
  order.reserve(catalog->Games.size());
  for (const manifest::Entry& entry : catalog->Games) {
    auto doc = deps_.Source->Game(ctx_, entry);
    if (!doc) {
      fail(doc.error(), [this] { retryLibrary(); });
      return;
    }
    auto g = std::make_shared<game>();
    g->entry = entry;
    g->latest = std::move(doc->Game);
    if (Err err = readReceipt(*g)) {
      fail(err, [this] { retryLibrary(); });
      return;
    }
    // What a cancelled, failed or cut-short download left, to resume.
    if (auto b = g->latest.Platforms.find(deps_.Platform); !g->installed && b != g->latest.Platforms.end()) {
      g->kept = keptOf(entry.ID, b->second);
    }
    fresh[entry.ID] = std::move(g);
    order.push_back(entry.ID);
  }
  {
    std::lock_guard lock(mu_);
    // A game whose action task still runs keeps its phase, progress and
    // receipt, so that no second action can start on it meanwhile; and what
    // an action learnt of the disk after the receipts above were read wins
    // over them, even when that action has finished since.
    for (auto& [id, g] : fresh) {
      auto old = games_.find(id);
      if (old == games_.end()) continue;
      const game& o = *old->second;
      if (o.phase != Phase::Idle || o.learnt > since) {
        g->receipt = o.receipt;
        g->installed = o.installed;
        g->broken = o.broken;
        g->learnt = o.learnt;
      }
      // The same picture stays on the card while the new round checks it.
      if (o.entry.Cover == g->entry.Cover) {
        g->cover = o.cover;
        g->coverCopy = o.coverCopy;
      }
      if (o.phase != Phase::Idle) {
        g->phase = o.phase;
        g->progress = o.progress;
        g->cancel = o.cancel;
      }
    }
    games_ = std::move(fresh);
    order_ = std::move(order);
    state_.Screen = Screen::Library;
    state_.Err = nullptr;
  }
  notify();
  // The library shows first; its pictures follow.
  const uint64_t round = ++coverRound_;
  spawn([this, entries = std::move(catalog->Games), round]() mutable { fetchCovers(std::move(entries), round); });
}

void Core::retryLibrary() {
  update([](core::State& s) { s.Screen = Screen::Checking; });
  spawn([this] { loadLibrary(); });
}

Result<Core::Fetched> Core::fetchGame(const Context& ctx, const std::string& id) const {
  ASSIGN_OR_RETURN(manifest::Catalog catalog, deps_.Source->Catalog(ctx));
  for (const manifest::Entry& entry : catalog.Games) {
    if (entry.ID != id) continue;
    ASSIGN_OR_RETURN(remote::GameDoc doc, deps_.Source->Game(ctx, entry));
    return Fetched{entry, std::move(doc.Game), std::move(doc.Raw)};
  }
  return Fail(ErrGameRemoved);
}

Err Core::readReceipt(game& g) const {
  auto r = deps_.Store.Receipt(g.entry.ID);
  if (!r) {
    g.receipt = store::Receipt{};
    g.installed = false;
    return r.error();
  }
  g.receipt = r->value_or(store::Receipt{});
  g.installed = r->has_value();
  return nullptr;
}

// --- Game actions ---

void Core::Act(const std::string& id) {
  Action action;
  bool removing = false;
  // The action's own context, so that the player can stop this one only.
  auto [actx, acancel] = WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end()) return;
    game& g = *it->second;
    action = nextAction(g, runner_.Running(id), deps_.Platform);
    if (action != Action::Install && action != Action::Update && action != Action::Play && action != Action::Repair) {
      return;
    }
    // After a failed removal, trying again removes what is left, as the
    // player asked; the card's own action comes back once it is gone.
    removing = std::exchange(g.removalFailed, false);
    g.phase = removing ? Phase::Uninstalling : Phase::Preparing;
    g.progress = Progress{};
    g.err = nullptr;
    if (!removing) g.cancel = acancel;
  }
  notify();
  if (removing) {
    spawn([this, id] { uninstall(id); });
  } else {
    spawn([this, id, action, actx = actx] { run(id, action, actx); });
  }
}

void Core::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = games_.find(id);
  if (it == games_.end()) return;
  const game& g = *it->second;
  if (g.phase == Phase::Installing || g.phase == Phase::Verifying || g.phase == Phase::Preparing) g.cancel(ErrCancelled);
}

void Core::Uninstall(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end()) return;
    game& g = *it->second;
    const Action a = nextAction(g, runner_.Running(id), deps_.Platform);
    // Only an installed game at rest: not while an action of it runs, nor
    // while it is being played; or the leftovers of a download at rest.
    const bool leftovers = !g.installed && g.kept > 0 && a == Action::Install;
    if (!leftovers && (!g.installed || (a != Action::Play && a != Action::Update && a != Action::Repair))) return;
    g.phase = Phase::Uninstalling;
    g.progress = Progress{};
    // What failed before is no longer the card's news.
    g.err = nullptr;
    g.removalFailed = false;
  }
  notify();
  spawn([this, id] { uninstall(id); });
}

void Core::uninstall(const std::string& id) {
  struct BackToIdle {
    Core* core;
    const std::string& id;
    ~BackToIdle() { core->settle(id); }
  } idle{this, id};
  Err err = deps_.Installer->Uninstall(id);
  // Gone, the game no longer belongs to a folder: its next installation
  // goes to the default one.
  if (!err) err = deps_.Store.Place(id, deps_.Store.GamesFolder());
  Err readErr;
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) {
      game& g = *it->second;
      g.broken = false;
      readErr = readReceipt(g);
      g.learnt = ++learnt_;
    }
  }
  // A failure stays on the game's card, which tries the removal again.
  if (err || readErr) {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) {
      it->second->err = err ? err : readErr;
      it->second->removalFailed = true;
    }
  }
}

void Core::run(const std::string& id, Action action, const Context& ctx) {
  // Every way out returns the game to Idle.
  struct BackToIdle {
    Core* core;
    const std::string& id;
    ~BackToIdle() { core->settle(id); }
  } idle{this, id};
  auto progress = [this, id](const Progress& p) { setProgress(id, p); };
  // A cancelled action ends quietly: the card offers what the disk allows.
  auto cancelled = [&ctx] { return Is(ctx.Cause(), ErrCancelled); };

  auto fetched = fetchGame(ctx, id);
  if (!fetched) {
    if (cancelled()) return;
    if (Is(fetched.error(), ErrGameRemoved)) {
      fail(fetched.error(), [this] { retryLibrary(); });
    } else {
      failGame(id, fetched.error());
    }
    return;
  }
  std::shared_ptr<game> rec;
  bool installing, fresh;
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end()) return;
    rec = it->second;
    rec->latest = fetched->latest;
    installing = action == Action::Repair || needsInstall(*rec, deps_.Platform);
    fresh = !rec->installed;
  }
  // The record a reload may have put in place of rec meanwhile learns the
  // same, so that the card shows what is on disk.
  auto mirror = [this, &id, &rec] {
    rec->learnt = ++learnt_;
    auto it = games_.find(id);
    if (it == games_.end() || it->second == rec) return;
    it->second->receipt = rec->receipt;
    it->second->installed = rec->installed;
    it->second->broken = rec->broken;
    it->second->learnt = rec->learnt;
  };
  if (installing) {
    // A new installation goes to the default folder; an installed game is
    // updated and repaired where it is.
    if (fresh) {
      if (Err err = place(id)) {
        failGame(id, err);
        return;
      }
    }
    setPhase(id, Phase::Installing);
    // An update or a repair first checks the files it keeps ("Vérification…"),
    // then downloads the rest.
    Err err = deps_.Installer->Install(ctx, fetched->latest, fetched->raw, progress, [this, &id](install::Stage st) {
      setPhase(id, st == install::Stage::Checking ? Phase::Verifying : Phase::Installing);
    });
    Err readErr;
    {
      std::lock_guard lock(mu_);
      rec->broken = false;
      readErr = readReceipt(*rec);
      mirror();
    }
    if (err && cancelled()) return;
    if (err || readErr) {
      failGame(id, err ? err : readErr);
      return;
    }
  }
  if (action != Action::Play) return;

  setPhase(id, Phase::Verifying);
  if (Err err = deps_.Installer->Verify(ctx, id, progress)) {
    if (cancelled()) return;
    if (As<install::MismatchError>(err) != nullptr) {
      std::lock_guard lock(mu_);
      rec->broken = true;
      mirror();
    } else {
      failGame(id, err);
    }
    return;
  }

  setPhase(id, Phase::Launching);
  std::string token, exe;
  {
    std::lock_guard lock(mu_);
    token = session_.Token;
    exe = rec->receipt.Exe;
  }
  auto ticket = deps_.API->Launch(ctx, token, id, fetched->latest.Version);
  if (!ticket) {
    // A refused account ends the session for every game; anything else
    // stays on this game's card.
    const Err& err = ticket.error();
    if (Is(err, api::ErrUnauthorized) || Is(err, api::ErrPendingOrBanned)) {
      signedOut(err);
    } else {
      failGame(id, err);
    }
    return;
  }
  if (Err err = runner_.Start(id, deps_.Store.GameDir(id), exe, *ticket)) failGame(id, err);
}

}  // namespace velmorine::core
