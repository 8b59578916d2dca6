// The games' actions: install, update, repair, play, cancel, uninstall, and
// the check of every byte the player asks for.
// Each runs on a task of its own and changes its game's record only through
// the record's transitions.
#include <optional>

#include "core/core.h"
#include "install/installer.h"

namespace velmorine::core {

void Core::Act(const std::string& id) {
  if (playedElsewhere(id)) return;
  std::optional<Game::Begun> begun;
  bool offline = false;
  // The action's own context, so that the player can stop this one only.
  auto [actx, acancel] = WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end()) return;
    begun = it->second.Begin(playing(id), acancel);
    if (!begun) return;
    offline = state_.Offline;
  }
  notify();
  if (begun->removal) {
    spawn([this, id] { uninstall(id); });
  } else {
    spawn([this, id, action = begun->action, actx = actx, offline] { run(id, action, actx, offline); });
  }
}

void Core::InstallElsewhere(const std::string& id) {
  if (playedElsewhere(id)) return;
  auto [actx, acancel] = WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end() || !it->second.BeginElsewhere(playing(id), acancel)) return;
  }
  notify();
  // A new installation of a game whose folder is not present goes to the
  // default folder (place), which forgets the old placement.
  spawn([this, id, actx = actx] { run(id, Action::Install, actx, false); });
}

void Core::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = games_.find(id); it != games_.end()) it->second.Cancel(ErrStoppedByPlayer);
}

void Core::StopGame(const std::string& id) {
  bool offered = false;
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    offered = it != games_.end() && it->second.Card(playing(id)).CanStop;
  }
  if (offered) runner_.Stop(id);
}

void Core::Uninstall(const std::string& id) {
  if (playedElsewhere(id)) return;
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end() || !it->second.BeginUninstall(playing(id))) return;
  }
  notify();
  spawn([this, id] { uninstall(id); });
}

void Core::CheckFiles(const std::string& id) {
  auto [actx, acancel] = WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end() || !it->second.BeginCheck(playing(id), acancel)) return;
  }
  notify();
  spawn([this, id, actx = actx] { checkFiles(id, actx); });
}

void Core::settle(const std::string& id) {
  std::optional<manifest::Build> build;
  {
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end() && !it->second.Installed() && it->second.Build() != nullptr) {
      build = *it->second.Build();
    }
  }
  // The disk is read without the lock; a game installed meanwhile keeps
  // nothing to resume.
  const int64_t kept = build ? keptOf(id, *build) : 0;
  onGame(id, [kept](Game& g) { g.Settle(kept); });
}

namespace {

// Returns the game to Idle on every way out of its action.
struct BackToIdle {
  std::function<void()> settle;
  ~BackToIdle() { settle(); }
};

}  // namespace

void Core::uninstall(const std::string& id) {
  BackToIdle idle{[this, &id] { settle(id); }};
  Err err = deps_.Installer->Uninstall(id);
  // Gone, the game no longer belongs to a folder: its next installation
  // goes to the default one.
  if (!err) err = deps_.Store.Place(id, deps_.Store.GamesFolder());
  auto receipt = deps_.Store.Receipt(id);
  if (!err && !receipt) err = receipt.error();
  learnDisk(id, receipt ? *receipt : std::nullopt);
  // A failure stays on the game's card, which tries the removal again.
  if (err) onGame(id, [&err](Game& g) { g.FailRemoval(err); });
}

void Core::learnDisk(const std::string& id, std::optional<store::Receipt> receipt) {
  // A disk unplugged meanwhile leaves the game where it was: its card says
  // so rather than offering to install it again elsewhere.
  const std::string folder = deps_.Store.Folder(id);
  const bool unplugged = !deps_.Store.FolderPresent(folder);
  std::lock_guard lock(mu_);
  if (auto it = games_.find(id); it != games_.end()) {
    if (unplugged) {
      it->second.Unplugged(folder);
    } else {
      it->second.Learn(std::move(receipt));
    }
  }
}

void Core::checkFiles(const std::string& id, const Context& ctx) {
  BackToIdle idle{[this, &id] { settle(id); }};
  auto progress = [this, id](const Progress& p) { onGame(id, [&p](Game& g) { g.Advance(p); }); };
  Err err = deps_.Installer->Verify(ctx, id, progress, install::Depth::Full);
  if (!err || Is(ctx.Cause(), ErrStoppedByPlayer)) return;
  if (As<install::MismatchError>(err) != nullptr) {
    onGame(id, [](Game& g) { g.Damaged(); });
  } else {
    onGame(id, [&err](Game& g) { g.Fail(std::move(err)); });
  }
}

void Core::run(const std::string& id, Action action, const Context& ctx, bool offline) {
  BackToIdle idle{[this, &id] { settle(id); }};
  auto progress = [this, id](const Progress& p) { onGame(id, [&p](Game& g) { g.Advance(p); }); };
  auto stage = [this, &id](Phase phase) { onGame(id, [phase](Game& g) { g.Stage(phase); }); };
  auto failGame = [this, &id](Err err) { onGame(id, [&err](Game& g) { g.Fail(std::move(err)); }); };
  // A stopped action ends quietly: the card offers what the disk allows.
  auto stopped = [&ctx] { return Is(ctx.Cause(), ErrStoppedByPlayer); };

  // The session the action starts in: an offline start is for it alone.
  std::string startedWith;
  {
    std::lock_guard lock(mu_);
    startedWith = session_.Token;
  }
  // Without the server, the kept documents, checked again: a copy damaged
  // since the library opened is refused.
  auto fetched = offline ? keptGameDoc(id) : fetchGame(ctx, id);
  if (!fetched) {
    if (stopped()) return;
    if (Is(fetched.error(), ErrGameRemoved) && !offline) {
      fail(fetched.error(), [this] { retryLibrary(); });
    } else {
      failGame(fetched.error());
    }
    return;
  }
  if (action == Action::Reload) {
    // The document the load could not have: from here on the card offers
    // what it allows. Busy, the game keeps what it knows of its disk, which
    // its settling looks at again.
    Look l;
    if (auto r = deps_.Store.Receipt(id); r && *r) l.update = updateOf(id, **r, fetched->latest);
    std::lock_guard lock(mu_);
    if (auto it = games_.find(id); it != games_.end()) {
      l.since = it->second.Stamp();
      it->second.Recheck(fetched->entry, fetched->latest, l);
    }
    return;
  }
  bool installing, fresh;
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end()) return;
    it->second.Fetched(fetched->latest);
    installing = action == Action::Repair || it->second.NeedsInstall();
    fresh = !it->second.Installed();
    if (installing && offline) {
      it->second.Fail(ErrNeedsConnection);
      return;
    }
    // An installed game that "Jouer" finds out of date is updated first,
    // and its card says so.
    if (installing && !fresh && action == Action::Play) it->second.UpdateFirst();
  }
  if (installing) {
    // A new installation goes to the default folder; an installed game is
    // updated and repaired where it is.
    if (fresh) {
      if (Err err = place(id)) {
        failGame(err);
        return;
      }
    }
    stage(Phase::Installing);
    // An update or a repair first checks the files it keeps ("Vérification…"),
    // then downloads the rest.
    Err err = deps_.Installer->Install(ctx, fetched->latest, fetched->raw, progress, [&stage](install::Stage st) {
      stage(st == install::Stage::Checking ? Phase::Verifying : Phase::Installing);
    });
    auto receipt = deps_.Store.Receipt(id);
    learnDisk(id, receipt ? *receipt : std::nullopt);
    if (err && stopped()) return;
    if (err || !receipt) {
      failGame(err ? err : receipt.error());
      return;
    }
    // The document the installation now matches, kept for a start without
    // the server.
    (void)kept().KeepGame(id, fetched->raw, fetched->sig);
  }
  if (action != Action::Play) return;

  stage(Phase::Verifying);
  Err checked = nullptr;
  if (offline) {
    // The files are checked against the installation's copy of the
    // document: without the server, it must be the very document whose
    // signature the kept copy carries, or the game is not vouched for.
    auto copy = deps_.Store.Manifest(id);
    if (!copy) {
      checked = copy.error();
    } else if (!*copy || **copy != fetched->raw) {
      checked = std::make_shared<install::MismatchError>("manifest.json");
    }
  }
  if (!checked) checked = deps_.Installer->Verify(ctx, id, progress);
  if (Err err = checked) {
    if (stopped()) return;
    if (As<install::MismatchError>(err) != nullptr) {
      std::lock_guard lock(mu_);
      if (auto it = games_.find(id); it != games_.end()) it->second.Damaged();
    } else {
      failGame(err);
    }
    return;
  }
  // A stop that came as the check ended is the player's, not an error of
  // the launch that would follow.
  if (stopped()) return;

  stage(Phase::Launching);
  if (offline) {
    // No ticket without the server: the game knows it plays offline and
    // decides what it allows.
    // Only what the kept catalogue read now allows, and only while the
    // library is still the offline one of the session it started in: a
    // look that went online meanwhile (a ban learnt, a sign-out, a new
    // catalogue) has the last word, not the one read when it opened.
    std::string exe;
    bool allowed = false;
    {
      std::lock_guard lock(mu_);
      auto it = games_.find(id);
      if (it == games_.end()) return;
      exe = it->second.Exe();
      allowed = fetched->entry.Offline && state_.Offline && state_.Screen == Screen::Library &&
                !session_.Token.empty() && session_.Token == startedWith;
    }
    if (!allowed) {
      failGame(ErrNeedsConnection);
      return;
    }
    const std::string dir = deps_.Store.GameDir(id);
    if (Err err = launch(id, [&] { return runner_.StartOffline(id, dir, exe); })) failGame(err);
    return;
  }
  std::string token, exe;
  {
    std::lock_guard lock(mu_);
    auto it = games_.find(id);
    if (it == games_.end()) return;
    token = session_.Token;
    exe = it->second.Exe();
  }
  auto ticket = deps_.API->Launch(ctx, token, id, fetched->latest.Version);
  if (!ticket) {
    // A refused account ends the session for every game; anything else
    // stays on this game's card.
    const Err& err = ticket.error();
    if (Is(err, api::ErrUnauthorized) || Is(err, api::ErrPendingOrBanned)) {
      signedOut(err);
    } else {
      failGame(err);
    }
    return;
  }
  // Started meanwhile by another launcher on the same data: not twice.
  if (playedElsewhere(id)) return;
  const std::string dir = deps_.Store.GameDir(id);
  if (Err err = launch(id, [&] { return runner_.Start(id, dir, exe, *ticket); })) failGame(err);
}

}  // namespace velmorine::core
