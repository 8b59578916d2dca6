// Puts one game's build on disk from a signed manifest, and proves before
// every start that what lies there is exactly what the manifest describes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "chunk/plan.h"
#include "durable/batch.h"
#include "fetch/client.h"
#include "fetch/meter.h"
#include "manifest/manifest.h"
#include "remote/source.h"
#include "store/checks.h"
#include "store/store.h"

namespace velmorine::install {

inline const Err ErrNotAvailable = NewError("install: game not available on this platform");
inline const Err ErrNotInstalled = NewError("install: game not installed");

// Not enough room: Need already holds the 64 MiB reserve.
class DiskSpaceError : public Error {
 public:
  DiskSpaceError(uint64_t need, uint64_t free);
  const uint64_t Need;
  const uint64_t Free;
};

// A file of the installed game differs from the manifest: a file's path as
// written there, "manifest.json" or "installed.json".
class MismatchError : public Error {
 public:
  explicit MismatchError(std::string path);
  const std::string Path;
};

using ProgressFunc = std::function<void(const fetch::Progress&)>;

// What an installation is busy with: checking the files it keeps from what
// was there, then downloading the rest.
enum class Stage { Checking, Downloading };
using StageFunc = std::function<void(Stage)>;

// What the check decided for the files with an index and an old copy, by
// position in the build: patched in place already, or to follow the old
// copy's bytes (the others come whole).
using Plans = std::unordered_map<size_t, chunk::Plan>;

// How much a check reads. Start: only files whose identity is not the one
// recorded when they were proven, unless the last check that read every
// byte is kFullEvery old; Full: every byte of every file.
enum class Depth { Start, Full };
inline constexpr std::chrono::hours kFullEvery{24 * 30};

// What an installation learned before it changed anything: whether it
// resumes, and what the installed build's record proves.
struct Prepared {
  bool resumed = false;
  // When some files were kept by their recorded identity: the last full
  // check of the installed build, which they carry.
  std::optional<Time> fullAt;
};

// The installed build's files that its record proves, by path, so that an
// update or a repair keeps them without reading them again.
struct Proven {
  manifest::Game was;
  store::Checks checks;
  std::unordered_map<std::string_view, size_t> at;  // into was's build
  const manifest::Build* build = nullptr;
  // What the record tells of the file at rel, wanted with f's digest and
  // found with identity id: nothing, that it holds those bytes, or that it
  // holds the installed build's other bytes.
  enum class Knows { Nothing, Same, Other };
  Knows Of(std::string_view rel, const manifest::File& f, const store::Identity& id) const;
};

// Room for an installation that does not fit as planned, short by bytes:
// files of b to be built beside their old copies (in dir) come whole
// instead once their copies are removed (the largest first), when that
// makes it fit; meter's total takes their size. The bytes freed, or 0 and
// nothing removed when even that would not fit.
// What building the file at path (of size bytes) beside its old copy counts
// for on the progress line: the new bytes its side file lacks, and a share
// of the copy's for its removal.
int64_t buildWork(const std::string& path, int64_t size);

[[nodiscard]] Result<uint64_t> wholeInstead(const std::string& dir, const manifest::Build& b, Plans& plans, uint64_t bytes,
                              fetch::Meter& meter);

// Its methods may run on several threads at once (one game installed while
// another is verified): it keeps no state between calls; two actions on one
// game at once are for the caller to prevent.
class Installer {
 public:
  Installer(store::Store store, std::shared_ptr<const remote::Source> source, std::string platform);

  // Installs game (whose signed bytes are raw) into its directory; resumes
  // an unfinished installation of the same bytes. Otherwise (an update, a
  // repair, another version's leftovers) the files already there that match
  // the new build are kept, proved by their digests, everything else goes,
  // and only the rest is fetched. stage, when set, hears each stage begin.
  [[nodiscard]] Err Install(const Context& ctx, const manifest::Game& game, std::string_view raw, const ProgressFunc& progress,
              const StageFunc& stage = nullptr) const;
  // Removes the game: its receipt first (from then on it counts as not
  // installed), then its whole directory.
  [[nodiscard]] Err Uninstall(const std::string& id) const;
  // Null when every file of the installed build is intact. Records the
  // identities of the files it read and found intact.
  [[nodiscard]] Err Verify(const Context& ctx, const std::string& id, const ProgressFunc& progress,
             Depth depth = Depth::Start) const;

  // Free bytes for unprivileged users on the file system of a path; tests
  // replace it.
  std::function<Result<uint64_t>(const std::string& path)> FreeSpace;
  // The time a full check is dated by and compared with; tests replace it.
  std::function<Time()> Now;
  // Hears the position of each file of the build whose bytes a check, or
  // the check of the files an update or a repair keeps, is about to read
  // (tests count them).
  std::function<void(size_t)> Reading;

 private:
  // Resumes, or keeps what matches b and removes the rest; true when no
  // file was kept.
  [[nodiscard]] Result<bool> prepare(const Context& ctx, const store::GamePlace& place, std::string_view raw,
                       const manifest::Build& b, const ProgressFunc& progress, const StageFunc& stage,
                       Prepared& out) const;
  // Records the identities of b's files (of those at positions only, when
  // given) once the installation has proven and flushed them all.
  void record(const store::GamePlace& place, const store::Moment& moment, std::string_view raw,
              const manifest::Build& b, const std::vector<size_t>* only, std::optional<Time> fullAt) const;
  [[nodiscard]] Result<bool> keepMatching(const Context& ctx, const std::string& dir, const manifest::Build& b,
                            const ProgressFunc& progress, const StageFunc& stage, bool resume,
                            const std::unordered_set<std::string_view>& changed, const Proven* proven = nullptr,
                            std::atomic<size_t>* vouched = nullptr) const;
  [[nodiscard]] Result<fetch::Target> target(const std::string& dir, const manifest::File& f, const manifest::Build& b) const;
  // Fetches the build's files at the positions todo: those shorter than
  // fetch::kSmallFile up to fetch::kStreams at once, the others four at a
  // time; those with a plan are patched from their old copies.
  [[nodiscard]] Err download(const Context& ctx, const std::string& dir, const manifest::Build& b, const std::vector<size_t>& todo,
               fetch::Meter& meter, const Plans& plans = {}) const;
  // For each file of b still to fetch that has a chunk index and an old copy
  // beside it: its index fetched and checked, and the old copy patched in
  // one pass when its bytes stayed in place. A file whose index fails goes
  // whole, and its old copy goes.
  [[nodiscard]] Result<Plans> plan(const Context& ctx, const std::string& dir, const manifest::Build& b,
                     const ProgressFunc& progress, const StageFunc& stage) const;
  // Walks one file's update on from what the check decided: built from its
  // old copy, or downloaded whole when the patch cannot be made.
  [[nodiscard]] Err patch(const Context& ctx, const fetch::Target& t, const manifest::File& f, const chunk::Plan& p,
            fetch::Meter& meter, durable::Batch& batch) const;

  store::Store store_;
  std::shared_ptr<const remote::Source> source_;
  std::string platform_;
};

[[nodiscard]] Result<uint64_t> freeSpace(const std::string& path);
// Watches the file system of dir and of every folder of b there.
[[nodiscard]] Err watchFolders(durable::Batch& batch, const std::string& dir, const manifest::Build& b);
// The file system of the game folder dir (followed when it is a link to a
// folder), or no value when there is none; a file in its place is removed.
[[nodiscard]] Result<std::optional<dev_t>> gameFolder(const std::string& dir);
// Room an install leaves free on the disk, past what it writes.
inline constexpr uint64_t kReserve = 67108864;
// A regular file of exactly size bytes at path (links followed).
bool complete(const std::string& path, int64_t size);
// The length of path + ".part" when it is not longer than size, else 0.
int64_t partSize(const std::string& path, int64_t size);
std::string localPath(const std::string& dir, std::string_view rel);
// Beside a file with a chunk index, its old bytes wait under this suffix
// while its new ones are built: no file of a build ends in ".part", so no
// file of it, nor its side file, can have this name.
inline constexpr std::string_view kOldSuffix = ".part.part";
[[nodiscard]] Err verifyFile(const Context& ctx, const std::string& path, fetch::Meter& meter, const manifest::File& f);
// The SHA-256 of bytes, as 64 lowercase hexadecimal digits: what a record
// of proven files names its manifest copy by.
std::string digestOf(std::string_view bytes);
// Reads the open file fd to its end into the meter: a MismatchError unless
// it holds exactly f's bytes; a read error as it comes.
[[nodiscard]] Err matchContent(const Context& ctx, int fd, const std::string& path, fetch::Meter& meter, const manifest::File& f);
// Runs check(ctx, meter, i) for i below n, four at a time, with one meter of
// total bytes reporting to progress; the first error, the others cancelled.
// toBuild: what the download after it builds from old copies, as far as
// the check knows, reported with its bytes so that the bar gives it its
// share before it begins.
[[nodiscard]] Err checkAll(const Context& ctx, int64_t total, size_t n, const ProgressFunc& progress,
             const std::function<Err(const Context&, fetch::Meter&, size_t)>& check, int64_t toBuild = 0);

}  // namespace velmorine::install
