// One game of the library as the core keeps it: what the catalogue and the
// disk say of it and what its action is doing. Every change is a named
// transition, and the card the window draws is made here, from the same
// rules the transitions follow (Offer), so that what a card offers is what
// the core accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "core/bar.h"
#include "core/state.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace velmorine::core {

// What a look at the disk found for a game: its receipt (none when not
// installed) and the bytes of the offered build already there. since is the
// game's Stamp() when the look began: what the game learnt after that wins.
struct Look {
  uint64_t since = 0;
  std::optional<store::Receipt> receipt;
  int64_t kept = 0;
  // For an installed game the offered build updates: the bytes of that
  // build's files the installed one lacks (new or changed), as the two
  // documents tell.
  int64_t update = 0;
  // The folder the game's placement names, when its disk is not there.
  std::string absent;
};

// Not safe for concurrent use: the core holds its lock around every call.
class Game {
 public:
  Game(manifest::Entry entry, manifest::Game latest, std::string platform);

  const manifest::Entry& Entry() const { return entry_; }
  const manifest::Game& Latest() const { return latest_; }
  core::Phase Phase() const { return phase_; }
  bool Idle() const { return phase_ == Phase::Idle; }
  bool Installed() const { return installed_; }
  // The game's document was had and checked at least once.
  bool Loaded() const { return loaded_; }
  const std::string& Exe() const { return receipt_.Exe; }
  // The offered build for the platform, if the catalogue has one.
  const manifest::Build* Build() const;
  // The installed files are not the offered version for this platform.
  bool NeedsInstall() const;
  // What the card's button does now, with running telling whether the game
  // is being played.
  core::Action Next(bool running) const;
  // Moves each time the game learns what is on its disk.
  uint64_t Stamp() const { return stamp_; }

  // The card the window draws, with what it offers.
  core::Card Card(bool running) const;

  // --- Transitions ---

  // A reload of the library: the catalogue's entry and the game's document,
  // and what a look at the disk found. A busy game keeps its action and
  // what it knows of the disk; a look older than what the game learnt since
  // is dropped. The last failure is no longer the card's news.
  void Reload(manifest::Entry entry, manifest::Game latest, const Look& look);
  // A load found the catalogue's entry but not a usable document: the card
  // shows the entry and why, and its button fetches the document again. A
  // busy game keeps its action and the document it had.
  void Missing(manifest::Entry entry, Err err, const Look& look);
  // The catalogue and the document looked at again while the library
  // shows: as Reload, but what failed stays on the card.
  void Recheck(manifest::Entry entry, manifest::Game latest, const Look& look);
  // A look at the disk outside a reload (a folder come back): taken by an
  // idle game whose stamp it saw. It clears the last failure, which came of
  // what the game looked like before, but a failed removal of a game still
  // there.
  void Refresh(const Look& look);
  // The library shows from the kept documents (offline) or from the
  // server's again: offline, only the play of an installed game whose
  // publisher allows it is offered; the rest waits for the connection.
  void SetOffline(bool offline) { offline_ = offline; }

  struct Begun {
    core::Action action;
    // A failed removal is tried again instead of the card's own action.
    bool removal = false;
  };
  // The player pressed the card's button: refused (nothing) unless the card
  // offers it. The action runs until Settle; cancel ends it.
  std::optional<Begun> Begin(bool running, CancelFunc cancel);
  // The player chose to install again in the default folder a game whose
  // disk is not there: refused unless the card offers it.
  std::optional<Begun> BeginElsewhere(bool running, CancelFunc cancel);
  // The player asked to uninstall, or to remove what a download kept:
  // false unless the card offers it.
  bool BeginUninstall(bool running);
  // The player asked for a check of every byte: false unless the card
  // offers it. It runs until Settle; cancel ends it.
  bool BeginCheck(bool running, CancelFunc cancel);
  // Ends the running action with cause, if the card offers it.
  bool Cancel(const Err& cause);

  // The running action moved on to phase (Installing, Verifying, Launching);
  // only Settle ends it.
  void Stage(core::Phase phase);
  void Advance(const Progress& progress);
  // The latest document the action fetched.
  void Fetched(manifest::Game latest);
  // The player's "Jouer" found a new version: it is installed first, and
  // the card says so until the action ends.
  void UpdateFirst() { updatingFirst_ = true; }
  // What the action found on disk after it changed it: the receipt (none
  // when not installed); the files are whole again as far as it knows.
  void Learn(std::optional<store::Receipt> receipt);
  // The action found the disk of the game's folder gone: the game is not
  // taken for uninstalled, and its placement stays until the player
  // chooses another folder.
  void Unplugged(std::string folder);
  // A check found the installed files damaged.
  void Damaged();
  void Fail(Err err);
  // A removal failed: trying again removes what is left.
  void FailRemoval(Err err);
  // The action ended: back at rest, with kept the bytes of the offered
  // build on disk (counted only for a game not installed).
  void Settle(int64_t kept);

  // The game's picture on disk, once fetched and checked.
  const std::string& Cover() const { return cover_; }
  uint64_t CoverCopy() const { return coverCopy_; }
  void ShowCover(std::string path) { cover_ = std::move(path); }
  // Fetched again after the window refused it: a new copy (path empty when
  // none could be had).
  void Refetched(std::string path) {
    cover_ = std::move(path);
    ++coverCopy_;
  }

 private:
  // The running action's bar, for action.
  void begin(core::Action action);
  // The running action puts files on disk.
  bool installs() const;
  // Next for a game at rest, not running, whose document was had, as the
  // server allows it.
  core::Action nextOnline() const;
  // What a look found of the installation: its receipt, or none.
  void seen(const std::optional<store::Receipt>& receipt);

  manifest::Entry entry_;
  manifest::Game latest_;
  std::string platform_;
  store::Receipt receipt_;
  bool installed_ = false;
  bool broken_ = false;
  core::Phase phase_ = Phase::Idle;
  Progress progress_;
  core::Action action_ = Action::Busy;  // of the running action
  core::Bar bar_;
  CancelFunc cancel_;
  Err err_;
  bool removalFailed_ = false;
  int64_t kept_ = 0;
  std::string absent_;
  std::string cover_;
  uint64_t coverCopy_ = 0;
  uint64_t stamp_ = 0;
  bool loaded_ = true;
  int64_t update_ = 0;
  bool updatingFirst_ = false;
  bool offline_ = false;
};

}  // namespace velmorine::core
