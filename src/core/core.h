// The state behind the window, behind one lock: start-up, the account flow
// (account.cpp), the library of games (library.cpp, covers.cpp), the
// per-game actions (actions.cpp), the settings (settings.cpp), and the
// tasks and snapshots they share (core.cpp). Public operations return at
// once and do their network and disk work on tasks of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/game.h"
#include "core/ops.h"
#include "core/state.h"
#include "manifest/manifest.h"
#include "play/runner.h"
#include "store/played.h"
#include "store/running.h"
#include "remote/kept.h"

namespace velmorine::core {

inline const Err ErrMissingCredentials = NewError("core: email or password missing");
// Registration refusals made before asking the service.
inline const Err ErrBadEmail = NewError("core: not an e-mail address");
inline const Err ErrShortPassword = NewError("core: password shorter than 4 characters");
inline const Err ErrPasswordsDiffer = NewError("core: password and confirmation differ");
inline const Err ErrGameRemoved = NewError("core: game no longer in the catalog");
inline const Err ErrFolderNotAbsolute = NewError("core: game folder is not an absolute path");
inline const Err ErrFolderMissing = NewError("core: game folder does not exist");
inline const Err ErrFolderNotWritable = NewError("core: game folder is not writable");
inline const Err ErrFolderListed = NewError("core: game folder already listed");
inline const Err ErrFolderNested = NewError("core: game folder inside another one or holding one");
// A new installation finds the default folder missing (its disk unplugged).
inline const Err ErrDefaultFolderMissing = NewError("core: default game folder does not exist");
inline const Err ErrBadLimit = NewError("core: download limit is not a number of MiB per second");

// What a card offers without the server needs it after all (the kept
// documents changed under it).
inline const Err ErrNeedsConnection = NewError("core: the server is needed for this");

// The cause an action ends with when the player stops it: the core's own
// ending (ErrCanceled of its context, at destruction) is no such stop.
inline const Err ErrStoppedByPlayer = NewError("core: action stopped by the player");

// No answer at all came (the network, a server down, a time-out): not a
// refusal, which comes as an answer of any HTTP status.
bool unreachable(const Err& err);

// The limit typed in MiB per second ("20", "2,5", "0.5"), in bytes per
// second; empty or "0" for none.
[[nodiscard]] Result<int64_t> ParseLimit(std::string_view text);
// Whether a limit in bytes per second is one ParseLimit can give.
bool LimitInRange(int64_t bytesPerSecond);
// The text trimmed, a leading "~" standing for the home folder.
std::string ExpandHome(std::string_view text);
// The folders inside a folder ("~" and empty for the home folder): their
// names in order, hidden ones and files left out, at most a thousand.
Listing ListFolders(std::string_view text);
// An absolute, cleaned folder the player may put games in: it exists, is a
// folder and takes a new file. "~/Jeux" is the home folder's.
[[nodiscard]] Result<std::string> CheckFolder(std::string_view text);

// Bytes of b's files in dir: whole files of the right size, and the side
// files (".part") of those still downloading. Reads the disk only.
int64_t keptBytes(const std::string& dir, const manifest::Build& b);
// What updating to build b fetches as far as the documents tell: the bytes
// of b's files that the installed document's build for platform lacks (new
// paths, or other bytes at the same path), each whole. Without a readable
// installed document, all of b.
int64_t updateBytes(std::string_view installedDoc, std::string_view id, const std::string& platform,
                    const manifest::Build& b);

// Safe for use from any thread: every operation takes the core's lock for
// as long as it reads or changes the state, never while it waits.
class Core final : public Ops {
 public:
  Core(Deps deps, std::function<void()> notify);
  // Stops the runner's exit calls, cancels what the core's tasks wait for
  // and joins them.
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  core::State State() const override;
  // Built once per change, on the thread that made the change, so that a
  // frame only takes a pointer.
  std::shared_ptr<const core::State> Snapshot() const override;
  uint64_t Changes() const override { return changes_.load(); }

  void Start() override;
  void Retry() override;
  void SignIn(const std::string& email, const std::string& password) override;
  void Register(const std::string& email, const std::string& password, const std::string& confirm) override;
  void SignOut() override;
  void BackToSignIn() override;
  void Act(const std::string& id) override;
  void InstallElsewhere(const std::string& id) override;
  void Cancel(const std::string& id) override;
  void StopGame(const std::string& id) override;
  void Uninstall(const std::string& id) override;
  void CheckFiles(const std::string& id) override;
  void AddFolder(const std::string& path) override;
  void CreateFolder(const std::string& path) override;
  void Browse(const std::string& path) override;
  void PickFolder(const std::string& from, const std::string& title) override;
  void ClosePicker() override;
  void RemoveFolder(const std::string& path) override;
  void SetDefaultFolder(const std::string& path) override;
  void SetDownloadLimit(const std::string& text) override;
  void RefreshFolders() override;
  void CoverRefused(const std::string& path, uint64_t copy) override;
  void Focused(bool focused) override;
  // The games the player stopped are killed now if they have not ended:
  // their grace would end after the launcher.
  void Quit() override {
    runner_.FinishStops();
    countRunning();
  }

  // How often the catalogue and the installed games' documents are looked
  // at again while the library shows, and how long the window must have
  // been away for its return to look too. Set before Start.
  std::chrono::nanoseconds RecheckEvery = std::chrono::minutes(15);
  std::chrono::nanoseconds RecheckAway = std::chrono::minutes(5);
  // How often a library shown without the server tries it again, quietly.
  // Set before Start.
  std::chrono::nanoseconds ReconnectEvery = std::chrono::seconds(30);
  // How often a running game's time is counted and saved, so that a
  // launcher that ends without a word (a crash, a power cut) loses at most
  // that much of it. Set before Start.
  std::chrono::nanoseconds CheckpointEvery = std::chrono::minutes(1);

 private:
  using Games = std::map<std::string, Game>;

  core::State build() const;  // with mu_ held
  bool anyBusy() const;       // with mu_ held
  // The game's process runs, or has ended but its time is not counted yet:
  // its card leaves "En jeu" with its new count. With mu_ held.
  bool playing(const std::string& id) const;
  void update(const std::function<void(core::State&)>& change);
  void fail(Err err, std::function<void()> retry);
  // Applies change to the game's record while the library lists it, then
  // tells the window.
  void onGame(const std::string& id, const std::function<void(Game&)>& change);
  // The end of a game's action: back to Idle, with what it left on disk.
  void settle(const std::string& id);

  void startup();
  bool beginSubmit(const std::string& email, const std::string& password);
  static std::string signInPair(const std::string& email, const std::string& password);
  void endSubmit(const Err& err);
  void apiFailed(const Err& err, std::function<void()> retry);
  void signedOut(const Err& err);

  // The library from the documents kept the last time the server answered,
  // when it cannot be reached and a session is saved: false when there is
  // no usable kept catalogue (the caller then fails as before).
  bool openOffline(const api::Session& saved);
  // A load that failed with err: a library shown without the server stays
  // so (true), and one about to show opens without it when the server was
  // not reached (true); false, the load fails as before.
  bool offlineAfter(const Err& err);
  // The documents kept for offline use (remote::Kept in the data directory).
  remote::Kept kept() const;
  // Keeps a game's verified document, unless it would put out the one its
  // installed version was checked against (an update not installed yet):
  // the installed game stays playable without the server.
  void keepGame(const std::string& id, const remote::GameDoc& doc, const std::optional<store::Receipt>& receipt) const;
  // While offline: the server tried again every ReconnectEvery, and at once
  // when asked ("Réessayer"). Started once, by the first offline library.
  void startReconnects();
  void reconnects();
  void reconnect();

  // Every document at once; a game whose document fails shows that on its
  // card. Quiet, it is a look again while the library shows: only the
  // documents that may bring news, and what fails changes nothing.
  void loadLibrary(bool quiet = false);
  void retryLibrary();
  // The quiet looks: every RecheckEvery, and at once when asked (the window
  // back after a while, a game ended). Started once, by the first library.
  void startRechecks();
  void rechecks();
  void recheckSoon();
  // Removes the pictures no game of a load's catalogue names any more, then
  // brings the others to disk in the background, a few at a time, and onto
  // the cards as each arrives. A later load's round replaces it.
  void fetchCovers(std::vector<manifest::Entry> entries, uint64_t round);
  // Fetches again the picture the window refused, for the cards showing it.
  void refetchCover(const manifest::Cover& c);
  struct Fetched {
    manifest::Entry entry;
    manifest::Game latest;
    std::string raw;
    std::string sig;
  };
  [[nodiscard]] Result<Fetched> fetchGame(const Context& ctx, const std::string& id) const;
  // The same from the kept copies, checked again, for a game played
  // without the server.
  [[nodiscard]] Result<Fetched> keptGameDoc(const std::string& id) const;
  // What the disk holds of the game: its receipt, and for a game not
  // installed the bytes of build b already there. Reads without the lock.
  [[nodiscard]] Result<Look> look(const std::string& id, uint64_t since, const manifest::Build* b) const;
  // keptBytes of the game's directory, none while its folder is not there.
  int64_t keptOf(const std::string& id, const manifest::Build& b) const;
  // updateBytes from the installed copy of the game's document; 0 when
  // latest is what receipt records.
  int64_t updateOf(const std::string& id, const store::Receipt& receipt, const manifest::Game& latest) const;

  // offline: the action was accepted while the library showed without the
  // server.
  void run(const std::string& id, Action action, const Context& ctx, bool offline);
  // Where a new installation of the game goes: its folder when something of
  // it is there already, else the default folder, recorded.
  [[nodiscard]] Err place(const std::string& id);
  // Adds a folder, made first when create is set.
  void AddFolder(const std::string& path, bool create);
  void loadSettings();
  // Applies change to the saved settings and saves them; err refuses.
  void changeSettings(const std::function<Err(store::Settings&)>& change);
  core::Settings describe(const store::Settings& s) const;
  void uninstall(const std::string& id);
  void checkFiles(const std::string& id, const Context& ctx);
  // What an action found on disk after it changed it: the receipt, or the
  // disk of the game's folder gone.
  void learnDisk(const std::string& id, std::optional<store::Receipt> receipt);
  // The time games are played (played.cpp).
  // A run begins: its time counts from now, and start starts its process;
  // an error of start is returned and nothing is counted.
  [[nodiscard]] Err launch(const std::string& id, const std::function<Err()>& start);
  // The games a launcher before this one left running, taken from their
  // records: those still running are followed, the others' records go.
  void resume();
  // The game's record, read again now, names a process of the game that
  // this core does not follow: another launcher on the same data plays it.
  // Nothing that changes its files or starts it again may go ahead. Reads
  // the disk; without mu_ held.
  bool playedElsewhere(const std::string& id) const;
  // Counts the run's time up to now into played.json; final, the run ended
  // and its record goes, else the record keeps up with the count.
  void count(const std::string& id, bool final);
  // count for every game being played; their records stay.
  void countRunning();
  // The processes the game is known by changed: its record names them.
  void known(const std::string& id, const std::vector<play::Proc>& procs);
  // Every CheckpointEvery while games run; started once, by the first run.
  void startCheckpoints();
  void checkpoints();

  // Runs fn on a task of the core's own, joined at destruction.
  void spawn(std::function<void()> fn);
  // The window's redraw request; quiet once the core is being destroyed.
  void notify() const;

  const Deps deps_;
  const std::function<void()> notify_;
  play::Runner runner_;

  // Taken around a whole change of the settings (check, save), never with
  // mu_ held.
  std::mutex settingsMu_;
  // Taken around a whole count of play time (update, save), never with mu_
  // held: saves are made in the order of the counts.
  std::mutex playedMu_;
  store::Settings settings_;  // what was saved; guarded by settingsMu_
  // Taken around the keeping of a catalogue, never with mu_ held: two
  // loads at once would each raise the record from what they read, and the
  // later write could bring it down.
  std::mutex keepMu_;

  mutable std::mutex mu_;  // guards what follows, and every game record
  core::State state_;
  api::Session session_;
  // Closes the folder chooser open (the Pick asking).
  CancelFunc closePick_;
  // The address and password the service last refused (signInPair), and
  // its answer; an account made since may take them.
  std::string refused_;
  Err refusedErr_;
  Games games_;
  std::vector<std::string> order_;
  std::function<void()> retry_;
  mutable std::shared_ptr<const core::State> published_;
  // When and how long each game was played, and the record of each
  // running game: its processes, and up to when (on the steady clock) its
  // time is in played_.
  store::PlayLog played_;
  std::map<std::string, store::Running> runs_;

  // The context every task's network work runs under: never cancelled while
  // the core lives.
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> coverRound_{0};
  std::mutex coversMu_;  // one round at a time touches the pictures' folder
  // How often the window refused each picture (by digest) this run; guarded
  // by mu_.
  std::map<std::string, int> coverRefusals_;
  mutable std::atomic<uint64_t> changes_{0};
  // The quiet looks' wake-ups; never taken with mu_ held.
  std::mutex recheckMu_;
  std::condition_variable recheckCv_;
  bool recheckAsked_ = false;
  bool rechecking_ = false;
  bool reconnectAsked_ = false;
  bool reconnecting_ = false;
  bool checkpointing_ = false;
  std::optional<Clock::time_point> awaySince_;  // the window lost its focus
  std::mutex tasksMu_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
};

}  // namespace velmorine::core
