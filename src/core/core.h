// The state behind the window, behind one lock: start-up, the account flow,
// the library of games and the per-game actions. Public operations return at
// once and do their network and disk work on tasks of their own.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/state.h"
#include "manifest/manifest.h"
#include "play/runner.h"

namespace velmorine::core {

inline const Err ErrMissingCredentials = NewError("core: email or password missing");
inline const Err ErrGameRemoved = NewError("core: game no longer in the catalog");
inline const Err ErrFolderNotAbsolute = NewError("core: game folder is not an absolute path");
inline const Err ErrFolderMissing = NewError("core: game folder does not exist");
inline const Err ErrFolderNotWritable = NewError("core: game folder is not writable");
inline const Err ErrFolderListed = NewError("core: game folder already listed");
inline const Err ErrFolderNested = NewError("core: game folder inside another one or holding one");
// A new installation finds the default folder missing (its disk unplugged).
inline const Err ErrDefaultFolderMissing = NewError("core: default game folder does not exist");
inline const Err ErrBadLimit = NewError("core: download limit is not a number of MiB per second");

// The cause an action ends with when the player cancels it.
inline const Err ErrCancelled = NewError("core: action cancelled");

// One catalogue entry as the library keeps it.
struct game {
  manifest::Entry entry;
  manifest::Game latest;
  store::Receipt receipt;
  bool installed = false;
  bool broken = false;
  core::Phase phase = Phase::Idle;
  core::Progress progress;
  // When an action last learnt what is on disk (receipt, broken), in the
  // core's count of such moments: a reload that read the disk before then
  // keeps what the action learnt.
  uint64_t learnt = 0;
  CancelFunc cancel;  // ends the running action, if any
  Err err;            // the last action's failure, shown on the card
  bool removalFailed = false;  // err is an uninstall's: trying again removes
  int64_t kept = 0;   // see Card::Kept
  std::string cover;  // see Card::Cover
  uint64_t coverCopy = 0;  // see Card::CoverCopy
};

// The limit typed in MiB per second ("20", "2,5", "0.5"), in bytes per
// second; empty or "0" for none.
Result<int64_t> ParseLimit(std::string_view text);
// Whether a limit in bytes per second is one ParseLimit can give.
bool LimitInRange(int64_t bytesPerSecond);
// An absolute, cleaned folder the player may put games in: it exists, is a
// folder and takes a new file.
Result<std::string> CheckFolder(std::string_view text);

bool needsInstall(const game& g, const std::string& platform);
Action nextAction(const game& g, bool running, const std::string& platform);
// Bytes of b's files in dir: whole files of the right size, and the side
// files (".part") of those still downloading. Reads the disk only.
int64_t keptBytes(const std::string& dir, const manifest::Build& b);

class Core {
 public:
  Core(Deps deps, std::function<void()> notify);
  // Cancels what the core's tasks wait for and joins them.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  core::State State() const;
  // The state as of the last change the window was told of. It is built
  // once per change, on the thread that made the change, so that a frame
  // only takes a pointer.
  std::shared_ptr<const core::State> Snapshot() const;
  // How many changes the window has been told of. A snapshot taken after
  // reading n shows at least the first n changes, so a reader may keep its
  // snapshot for as long as the count stays the same.
  uint64_t Changes() const { return changes_.load(); }

  void Start();
  void Retry();
  void SignIn(const std::string& email, const std::string& password);
  void Register(const std::string& email, const std::string& password);
  void SignOut();
  void BackToSignIn();
  // Runs the action the game's card offers (install, update, repair, play).
  void Act(const std::string& id);
  // Stops the game's installation or check: transfers end, what arrived
  // stays for the next attempt, no error is shown.
  void Cancel(const std::string& id);
  // Removes an installed game that is idle and not running: its receipt
  // first, then its whole directory. For a game not installed, removes what
  // an interrupted download kept.
  void Uninstall(const std::string& id);

  // Settings: each change is checked and saved on a task; a refusal shows
  // in State().Settings.Err.
  void AddFolder(const std::string& path);
  void RemoveFolder(const std::string& path);
  void SetDefaultFolder(const std::string& path);
  void SetDownloadLimit(const std::string& text);
  // Looks at every folder again (present, free space) and at what the games
  // not busy have there, so that a disk plugged back in shows its games.
  void RefreshFolders();

  // The window could not decode copy `copy` of the picture at path, as it
  // was no longer the bytes its name stands for: it is removed and fetched
  // again, once a run for each picture; refused again, it leaves its cards
  // until the next run.
  void CoverRefused(const std::string& path, uint64_t copy);

 private:
  using Games = std::map<std::string, std::shared_ptr<game>>;

  core::State build() const;  // with mu_ held
  void update(const std::function<void(core::State&)>& change);
  void fail(Err err, std::function<void()> retry);
  void setPhase(const std::string& id, Phase phase);
  void setProgress(const std::string& id, const Progress& progress);
  // A game action's failure: shown on its card, the library stays.
  void failGame(const std::string& id, Err err);
  // The end of a game's action: back to Idle, with what it left on disk.
  void settle(const std::string& id);

  void startup();
  bool beginSubmit(const std::string& email, const std::string& password);
  void endSubmit(const Err& err);
  void apiFailed(const Err& err, std::function<void()> retry);
  void signedOut(const Err& err);

  void loadLibrary();
  void retryLibrary();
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
  };
  Result<Fetched> fetchGame(const Context& ctx, const std::string& id) const;
  Err readReceipt(game& g) const;
  // keptBytes of the game's directory, none while its folder is not there.
  int64_t keptOf(const std::string& id, const manifest::Build& b) const;

  void run(const std::string& id, Action action, const Context& ctx);
  // Where a new installation of the game goes: its folder when something of
  // it is there already, else the default folder, recorded.
  Err place(const std::string& id);
  void loadSettings();
  // Applies change to the saved settings and saves them; err refuses.
  void changeSettings(const std::function<Err(store::Settings&)>& change);
  core::Settings describe(const store::Settings& s) const;
  void uninstall(const std::string& id);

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
  store::Settings settings_;  // what was saved; guarded by settingsMu_

  mutable std::mutex mu_;  // guards what follows, and every game record
  core::State state_;
  api::Session session_;
  Games games_;
  std::vector<std::string> order_;
  uint64_t learnt_ = 0;  // moments at which an action learnt what is on disk
  std::function<void()> retry_;
  mutable std::shared_ptr<const core::State> published_;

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
  std::mutex tasksMu_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
};

}  // namespace velmorine::core
