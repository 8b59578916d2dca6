// The core as the window uses it: snapshots of the state and the player's
// operations. Core implements it; tests of the window implement it with a
// fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/state.h"

namespace velmorine::core {

// Every operation may be called from any thread and returns at once.
class Ops {
 public:
  virtual ~Ops() = default;

  virtual core::State State() const = 0;
  // The state as of the last change the window was told of, shared.
  virtual std::shared_ptr<const core::State> Snapshot() const = 0;
  // How many changes the window has been told of. A snapshot taken after
  // reading n shows at least the first n changes, so a reader may keep its
  // snapshot for as long as the count stays the same.
  virtual uint64_t Changes() const = 0;

  virtual void Start() = 0;
  virtual void Retry() = 0;
  virtual void SignIn(const std::string& email, const std::string& password) = 0;
  // A new account: refused on the spot (State().Notice) for an address
  // that is none, a password too short, or a confirmation that differs.
  virtual void Register(const std::string& email, const std::string& password, const std::string& confirm) = 0;
  virtual void SignOut() = 0;
  virtual void BackToSignIn() = 0;
  // Runs the action the game's card offers (install, update, repair, play).
  virtual void Act(const std::string& id) = 0;
  // Installs in the default folder a game whose folder's disk is not there,
  // while its card offers it: its placement there is forgotten only now.
  virtual void InstallElsewhere(const std::string& id) = 0;
  // Stops the game's running action while its card offers it: transfers
  // end, what arrived stays for the next attempt, no error is shown.
  virtual void Cancel(const std::string& id) = 0;
  // Ends the running game while its card offers it ("Arrêter"): asked to
  // end, it is killed if it has not after 10 s.
  virtual void StopGame(const std::string& id) = 0;
  // Removes an installed game that is idle and not running: its receipt
  // first, then its whole directory. For a game not installed, removes what
  // an interrupted download kept.
  virtual void Uninstall(const std::string& id) = 0;
  // Reads every byte of an installed game at rest ("Vérifier les
  // fichiers"); damage makes its card offer the repair.
  virtual void CheckFiles(const std::string& id) { (void)id; }

  // Settings: each change is checked and saved on a task; a refusal shows
  // in State().Settings.Err.
  virtual void AddFolder(const std::string& path) = 0;
  // Lists the folders inside path ("~" for the home folder, empty for it)
  // into State().Browse.
  virtual void Browse(const std::string& path) = 0;
  // Opens the desktop's folder chooser at the folder the text names (when
  // it exists), titled title, into State().Pick; without one on the
  // desktop, Pick falls back at once. Ignored while one is open.
  virtual void PickFolder(const std::string& from, const std::string& title) = 0;
  // Closes the chooser while it is open: Pick goes back to None.
  virtual void ClosePicker() = 0;
  // Makes the folder (and its missing parents), then adds it.
  virtual void CreateFolder(const std::string& path) = 0;
  virtual void RemoveFolder(const std::string& path) = 0;
  virtual void SetDefaultFolder(const std::string& path) = 0;
  virtual void SetDownloadLimit(const std::string& text) = 0;
  // Looks at every folder again (present, free space) and at what the games
  // not busy have there, so that a disk plugged back in shows its games.
  virtual void RefreshFolders() = 0;

  // The window could not decode copy `copy` of the picture at path, as it
  // was no longer the bytes its name stands for: it is removed and fetched
  // again, once a run for each picture; refused again, it leaves its cards
  // until the next run.
  virtual void CoverRefused(const std::string& path, uint64_t copy) = 0;

  // The process ends now, without tearing anything down (the window
  // closed): what must outlive it is saved, such as the time of the games
  // being played so far. They keep running.
  virtual void Quit() {}

  // The window gained (true) or lost its focus: back after a while, the
  // player is told of what changed meanwhile (new versions).
  virtual void Focused(bool /*focused*/) {}
};

}  // namespace velmorine::core
