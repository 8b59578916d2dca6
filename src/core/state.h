// What the window draws from: a snapshot of the launcher's state, with one
// card per game and the action its button offers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/errors.h"
#include "base/text.h"
#include "fetch/meter.h"
#include "remote/source.h"
#include "store/store.h"

namespace velmorine::install {
class Installer;
}
namespace velmorine::fetch {
class Limiter;
}
namespace velmorine::selfupdate {
class Updater;
}
namespace velmorine::portal {
class Chooser;
}

namespace velmorine::core {

enum class Screen : int { Checking = 0, Updating = 1, SignInForm = 2, Registered = 3, Library = 4, Failed = 5 };

enum class Phase : int { Idle = 0, Preparing = 1, Installing = 2, Verifying = 3, Launching = 4, Uninstalling = 5 };

// Reload: the game's document could not be had; the button fetches it again.
// Absent: the game's folder is on a disk that is not there; it is played
// once the disk is back, or installed elsewhere when the player says so.
// NeedsConnection: the library shows without the server, and what the card
// would do needs it.
enum class Action : int {
  Install = 0,
  Update = 1,
  Play = 2,
  Repair = 3,
  Running = 4,
  Unavailable = 5,
  Busy = 6,
  Reload = 7,
  Absent = 8,
  NeedsConnection = 9,
};

using fetch::Progress;

struct Card {
  std::string ID;
  std::string Name;
  std::string Tagline;
  std::string Installed;  // empty when not installed
  std::string Available;
  // The offered build's size for this platform (TotalSize); 0 when none.
  int64_t Size = 0;
  core::Action Action = Action::Install;
  core::Phase Phase = Phase::Idle;
  // The current phase's meter.
  core::Progress Progress;
  // The whole action's bar, from 0 to 1, never going back; and what the
  // current phase has left: bytes to fetch while downloading, to build
  // while building, to read while checking.
  float Fraction = 0;
  int64_t Left = 0;
  // The download has mostly files to build from their old copies left:
  // Left is bytes to build.
  bool Building = false;
  // Why the game's last action failed; cleared when it acts again or the
  // library reloads.
  velmorine::Err Err;
  // For an update: what it fetches as far as the documents tell (the
  // offered build's files that the installed build lacks, new or changed,
  // whole); 0 otherwise.
  int64_t UpdateSize = 0;
  // A "Jouer" that found a new version installs it first.
  bool UpdatesFirst = false;
  // Bytes of the offered build already on disk for a game not installed:
  // what an interrupted download left to resume from.
  int64_t Kept = 0;
  // The folder the game was placed in, while its disk is not there.
  std::string AbsentFolder;
  // When the game was last played (zero when never) and for how long in
  // all, as kept in the data directory.
  Time LastPlayed{};
  std::chrono::nanoseconds Played{0};
  // A checked copy of the game's picture on disk, once it is there; empty
  // while it is fetched and for a game without a usable one.
  std::string Cover;
  // Which copy of Cover: it grows when the picture was fetched again after
  // the window refused the copy before, so that the window decodes it anew.
  uint64_t CoverCopy = 0;
  // What the card offers the player, filled by Offer: its button, its
  // "Annuler", its "Désinstaller" (or "Supprimer" for a download kept). The
  // core's Act, Cancel and Uninstall accept exactly these.
  bool Enabled = false;
  bool CanCancel = false;
  bool CanUninstall = false;
  // An installed game at rest: "Vérifier les fichiers" reads every byte.
  bool CanCheck = false;
  // A game not installed whose interrupted download left data to resume
  // from: its button resumes, and removing takes what was kept.
  bool Resumable = false;
  // A game whose disk is not there may be installed again in the default
  // folder, its placement on that disk forgotten (InstallElsewhere).
  bool CanInstallElsewhere = false;
  // A game being played may be ended ("Arrêter").
  bool CanStop = false;
};

// Fills the card's offers from its Action, Phase and Kept: the one rule of
// what a card may do.
void Offer(Card& c);

// One game folder as the settings view shows it.
struct Folder {
  std::string Path;
  bool Default = false;  // where new installations go
  bool Builtin = false;  // the data directory's own, always listed
  bool Present = true;   // false while its disk is not there
  int64_t Free = -1;     // bytes free for the player; -1 when unknown
  // A game was placed there: removing the folder from the list asks first.
  bool HasGames = false;
};

struct Settings {
  std::vector<Folder> Folders;
  // Bytes per second for all downloads together; 0 for none.
  int64_t DownloadLimit = 0;
  // Why the player's last change was refused; cleared by the next one.
  velmorine::Err Err;
  // A change is being checked and saved.
  bool Busy = false;
};

// The folders inside one folder, as the settings' folder browser shows
// them.
struct Listing {
  std::string Path;                  // absolute, cleaned
  std::vector<std::string> Folders;  // names, hidden ones left out, in order
  velmorine::Err Err;                // why it could not be read
  bool Busy = false;                 // being read
};

// Where the desktop's folder chooser that "Parcourir…" opens stands.
enum class PickPhase : int {
  None = 0,      // not asked, or closed before it answered
  Asking = 1,    // shown, waiting for the player
  Answered = 2,  // Path chosen, or empty when the player closed it; or Err
  FellBack = 3,  // the desktop has none: the settings' own browser stands in
};

// The chooser's last question. Each has its round: the view takes each
// answer once.
struct Pick {
  PickPhase Phase = PickPhase::None;
  uint64_t Round = 0;
  std::string Path;
  // Why the answer was refused: a location that is no folder of this
  // computer.
  velmorine::Err Err;
};

struct State {
  core::Screen Screen = Screen::Checking;
  std::string Email;
  bool Submitting = false;
  velmorine::Err Notice;
  std::string UpdateVersion;
  core::Progress Update;
  std::vector<Card> Games;
  // No game's action is running: signing out would leave none behind.
  // Never while Offline: signing out waits for the server.
  bool CanSignOut = true;
  // The library shows from the documents kept from the last time the
  // server answered, which could not be reached since; only games whose
  // publisher allows it can be played.
  bool Offline = false;
  // The player asked to try the server again, and the answer is awaited.
  bool Reconnecting = false;
  velmorine::Err Err;
  core::Settings Settings;
  // The folder the browser last asked for.
  core::Listing Browse;
  core::Pick Pick;
};

// What the core is built on; filled once at start.
struct Deps {
  std::string Platform;
  std::string Device;
  store::Store Store;
  std::shared_ptr<const api::Client> API;
  std::shared_ptr<const remote::Source> Source;
  std::shared_ptr<install::Installer> Installer;
  std::shared_ptr<selfupdate::Updater> Updater;  // absent for an unmanaged launcher
  // The cap every download shares; absent, the setting is kept but caps
  // nothing.
  std::shared_ptr<fetch::Limiter> Limiter;
  // Replaces the running process by the executable at a path.
  std::function<velmorine::Err(const std::string& path)> Restart;
  // The desktop's folder chooser; absent, the settings' browser is used.
  std::shared_ptr<const portal::Chooser> Portal;
  // The window the desktop's dialogs belong to ("x11:" and its XID in
  // hexadecimal); empty when unknown.
  std::string Window;
};

}  // namespace velmorine::core
