#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/group.h"
#include "durable/sha256.h"

namespace velmorine::install {
namespace {

using namespace std::chrono_literals;

constexpr auto kReport = 250ms;
constexpr int kParallel = 4;

}  // namespace

std::string digestOf(std::string_view bytes) {
  durable::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

DiskSpaceError::DiskSpaceError(uint64_t need, uint64_t free)
    : Error(fmt::format("install: need {} bytes, {} free", need, free)), Need(need), Free(free) {}

MismatchError::MismatchError(std::string path)
    : Error(fmt::format("install: {} does not match the manifest", path)), Path(std::move(path)) {}

Installer::Installer(store::Store store, std::shared_ptr<const remote::Source> source, std::string platform)
    : FreeSpace(freeSpace),
      Now([] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }),
      store_(std::move(store)),
      source_(std::move(source)),
      platform_(std::move(platform)) {}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathErr("statfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

std::string localPath(const std::string& dir, std::string_view rel) { return JoinPath(dir, rel); }

bool complete(const std::string& path, int64_t size) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

int64_t partSize(const std::string& path, int64_t size) {
  struct stat st{};
  const std::string part = path + ".part";
  if (::stat(part.c_str(), &st) != 0 || st.st_size > size) return 0;
  return st.st_size;
}

Result<fetch::Target> Installer::target(const std::string& dir, const manifest::File& f,
                                        const manifest::Build& b) const {
  ASSIGN_OR_RETURN(boost::urls::url url, source_->URL(b.Base + f.Path));
  return fetch::Target{std::move(url), localPath(dir, f.Path), f.Size, f.SHA256, static_cast<mode_t>(f.Exec ? 0755 : 0644)};
}

namespace {

// The files of b with a chunk index that the installed build (its signed
// copy raw) had with other bytes: they are not hashed whole before they are
// patched, which would only confirm it; the patch proves what it builds.
std::unordered_set<std::string_view> changedFiles(std::string_view raw, const std::string& id,
                                                  const std::string& platform, const manifest::Build& b) {
  std::unordered_set<std::string_view> changed;
  if (std::none_of(b.Files.begin(), b.Files.end(), [](const manifest::File& f) { return f.HasChunks(); })) return changed;
  auto was = manifest::ParseGame(raw, id);
  if (!was) return changed;
  auto ob = was->Platforms.find(platform);
  if (ob == was->Platforms.end()) return changed;
  std::unordered_map<std::string_view, std::string_view> digests;
  for (const manifest::File& f : ob->second.Files) digests.emplace(f.Path, f.SHA256);
  for (const manifest::File& f : b.Files) {
    auto d = digests.find(f.Path);
    if (f.HasChunks() && d != digests.end() && d->second != f.SHA256) changed.insert(f.Path);
  }
  return changed;
}

}  // namespace

Proven::Knows Proven::Of(std::string_view rel, const manifest::File& f, const store::Identity& id) const {
  auto j = at.find(rel);
  if (j == at.end() || !checks.Proven(j->second, id)) return Knows::Nothing;
  return build->Files[j->second].SHA256 == f.SHA256 ? Knows::Same : Knows::Other;
}

namespace {

// What the record of the installed build (its copy raw, on platform)
// proves, when it has one.
std::optional<Proven> provenOf(const store::GamePlace& place, const std::string& raw, const std::string& platform) {
  auto was = manifest::ParseGame(raw, place.ID);
  if (!was) return std::nullopt;
  auto ob = was->Platforms.find(platform);
  if (ob == was->Platforms.end()) return std::nullopt;
  auto checks = store::ReadChecks(place, digestOf(raw), ob->second.Files.size());
  if (!checks || !*checks) return std::nullopt;
  std::optional<Proven> p(std::in_place);
  p->was = std::move(*was);
  p->checks = std::move(**checks);
  p->build = &p->was.Platforms.at(platform);
  p->at.reserve(p->build->Files.size());
  for (size_t i = 0; i < p->build->Files.size(); ++i) p->at.emplace(p->build->Files[i].Path, i);
  return p;
}

}  // namespace

Result<bool> Installer::prepare(const Context& ctx, const store::GamePlace& place, std::string_view raw,
                                const manifest::Build& b, const ProgressFunc& progress, const StageFunc& stage,
                                Prepared& out) const {
  ASSIGN_OR_RETURN(auto receipt, store_.Receipt(place));
  ASSIGN_OR_RETURN(auto copy, store_.Manifest(place));
  const bool resume = !receipt && copy && *copy == raw;  // the same installation, unfinished
  out.resumed = resume;
  // What the installed build's record proves is read, then the record goes
  // before anything changes: from here on files are replaced, and only
  // this installation's own proofs count.
  std::optional<Proven> proven;
  if (!resume && receipt && copy) proven = provenOf(place, *copy, receipt->Platform);
  RETURN_IF_ERROR(store::RemoveChecks(place));
  const std::unordered_set<std::string_view> changed =
      resume || !receipt || !copy ? std::unordered_set<std::string_view>{}
                                  : changedFiles(*copy, place.ID, receipt->Platform, b);
  // The old copy goes first, before the receipt and before any file
  // changes, and the new one comes only once nothing but matching files is
  // left: a run started again in between finds no copy, and checks every
  // file again, where a copy would let it take files by their size alone
  // (a repair's damaged file among them). A receipt left without its copy
  // is a damage the check reports.
  if (!resume) RETURN_IF_ERROR(store_.RemoveManifest(place));
  RETURN_IF_ERROR(store_.RemoveReceipt(place));
  // From here on the game counts as not installed until its receipt is
  // written again.
  // A resumed installation hashes nothing again, but its folder is swept
  // all the same: a link, a folder where a file goes or the reverse would
  // otherwise lead its writes elsewhere or stop it for good.
  if (resume) {
    RETURN_IF_ERROR(ErrorOf(keepMatching(ctx, place.Dir, b, progress, stage, true, {})));
    return false;
  }
  std::atomic<size_t> vouched{0};
  ASSIGN_OR_RETURN(const bool clean,
                   keepMatching(ctx, place.Dir, b, progress, stage, false, changed, proven ? &*proven : nullptr, &vouched));
  if (vouched > 0) out.fullAt = proven->checks.FullAt;
  RETURN_IF_ERROR(store_.WriteManifest(place, raw));
  return clean;
}

Result<bool> Installer::keepMatching(const Context& ctx, const std::string& dir, const manifest::Build& b,
                                     const ProgressFunc& progress, const StageFunc& stage, bool resume,
                                     const std::unordered_set<std::string_view>& changed, const Proven* proven,
                                     std::atomic<size_t>* vouched) const {
  namespace fs = std::filesystem;
  ASSIGN_OR_RETURN(const std::optional<dev_t> root, gameFolder(dir));
  if (!root) return true;
  std::error_code ec;
  std::unordered_map<std::string_view, const manifest::File*> wanted;
  std::unordered_set<std::string_view> folders;  // every folder a file of b lies in
  wanted.reserve(b.Files.size());
  for (const manifest::File& f : b.Files) {
    wanted.emplace(f.Path, &f);
    const std::string_view p = f.Path;
    for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
      folders.insert(p.substr(0, slash));
    }
  }
  // Regular files of b's size are checked; everything else goes: other
  // files and folders, side files, links, whatever else sits there. A
  // resumed installation keeps its own files as they are: files of b's size
  // (taken by their size: they were renamed into place after a flush), side
  // files, and its manifest copy.
  std::vector<std::pair<std::string, const manifest::File*>> candidates;
  std::vector<std::string> doomed;
  std::vector<std::string> owned;  // the build's paths (and side files): removed wherever they lie
  auto sideOf = [&wanted](std::string_view rel) {
    return rel.ends_with(".part") && wanted.contains(rel.substr(0, rel.size() - 5));
  };
  // An old copy of a file with a chunk index is a source of its chunks,
  // whatever it holds: the new file is proved by its own digest.
  auto oldOf = [&wanted](std::string_view rel) {
    if (!rel.ends_with(kOldSuffix)) return false;
    auto f = wanted.find(rel.substr(0, rel.size() - kOldSuffix.size()));
    return f != wanted.end() && f->second->HasChunks();
  };
  // An old copy set aside is something kept too: the directory is not empty.
  std::atomic<size_t> kept{0};
  auto setAside = [&kept](const std::string& path) -> Err {
    const std::string old = path + std::string(kOldSuffix);
    // rename() between two links of one file does nothing: the file would
    // stay in place, and a file of the right size there counts as done.
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return PathErr("remove", old, errno);
    if (::rename(path.c_str(), old.c_str()) != 0) return PathErr("rename", path, errno);
    ++kept;
    return nullptr;
  };
  std::vector<std::string> aside;  // files of the build with other bytes, kept as old copies
  int64_t total = 0;
  int64_t toBuild = 0;  // the new bytes of the files with old copies
  const size_t prefix = dir.size() + 1;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string path = e.path().string();
    const std::string_view rel = std::string_view(path).substr(std::min(prefix, path.size()));
    const fs::file_type type = e.symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory) {
      if (folders.contains(rel)) continue;
      it.disable_recursion_pending();
    } else if (type == fs::file_type::regular) {
      auto f = wanted.find(rel);
      struct stat fst{};
      if (f != wanted.end() && ::lstat(path.c_str(), &fst) == 0 && fst.st_size == f->second->Size &&
          (!resume || fst.st_nlink == 1)) {
        if (!resume && changed.contains(rel)) {
          toBuild += f->second->Size;
          aside.push_back(std::move(path));
          continue;
        }
        total += f->second->Size;
        if (!resume) candidates.emplace_back(std::move(path), f->second);
        continue;
      }
      if (resume && (sideOf(rel) || rel == "manifest.json")) continue;
      if (oldOf(rel)) {
        toBuild += wanted.at(rel.substr(0, rel.size() - kOldSuffix.size()))->Size;
        ++kept;
        continue;
      }
      if (f != wanted.end() && f->second->HasChunks()) {
        toBuild += f->second->Size;
        aside.push_back(std::move(path));
        continue;
      }
      if (f != wanted.end() || sideOf(rel)) {
        owned.push_back(std::move(path));
        continue;
      }
    }
    doomed.push_back(std::move(path));
  }
  if (ec) return Fail(PathErr("read", dir, ec.value()));
  // The build's own files go wherever they lie (a folder of the game on a
  // disk of its own); anything else never takes another file system with it.
  for (const std::string& p : owned) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(PathErr("remove", p, errno));
  }
  for (const std::string& p : doomed) RETURN_IF_ERROR(RemoveTree(p, *root));
  for (const std::string& p : aside) RETURN_IF_ERROR(setAside(p));
  if (candidates.empty()) return kept.load() == 0;

  // A file the installed build's record proves, with the same digest in
  // the new build, is kept as it is; any other is read.
  auto known = [&](int fd, const std::string& path, const manifest::File& f) {
    store::FileStat sx;
    if (proven == nullptr || store::StatFd(fd, sx) != 0) return Proven::Knows::Nothing;
    const Proven::Knows k = proven->Of(std::string_view(path).substr(prefix), f, sx.ID);
    if (k == Proven::Knows::Same && vouched) ++*vouched;
    return k;
  };
  auto reading = [&](const manifest::File& f) {
    if (Reading) Reading(static_cast<size_t>(&f - b.Files.data()));
  };
  // Each kept file is proved by its digest, and takes the new build's mode.
  if (stage) stage(Stage::Checking);
  RETURN_IF_ERROR(checkAll(ctx, total, candidates.size(), progress,
                           [&](const Context& gctx, fetch::Meter& meter, size_t i) -> Err {
                             const auto& [path, f] = candidates[i];
                             const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
                             struct stat fst{};
                             // A file with another link (a hard link to a file outside
                             // the folder) is not kept: its mode would change there too.
                             // Nor is one whose mode cannot be set (another user's).
                             const mode_t mode = f->Exec ? 0755 : 0644;
                             Err e = !fd                                   ? std::make_shared<MismatchError>(f->Path)
                                     : ::fstat(fd.get(), &fst) != 0        ? PathErr("stat", path, errno)
                                     : !S_ISREG(fst.st_mode) || fst.st_size != f->Size || fst.st_nlink != 1
                                         ? std::make_shared<MismatchError>(f->Path)
                                         : nullptr;
                             // The record may tell without a read: the installed
                             // bytes, which the new build keeps or replaces.
                             if (!e) {
                               switch (known(fd.get(), path, *f)) {
                                 // Not read: none of the check's time.
                                 case Proven::Knows::Same: meter.Grow(-f->Size); break;
                                 case Proven::Knows::Other: e = std::make_shared<MismatchError>(f->Path); break;
                                 case Proven::Knows::Nothing:
                                   reading(*f);
                                   e = matchContent(gctx, fd.get(), path, meter, *f);
                               }
                             }
                             if (!e && (fst.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
                               e = std::make_shared<MismatchError>(f->Path);
                             }
                             if (e && As<MismatchError>(e) == nullptr) return e;
                             if (e && f->HasChunks() && fd) return setAside(path);
                             if (e) {
                               if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
                               return nullptr;
                             }
                             ++kept;
                             return nullptr;
                           }, toBuild));
  return kept.load() == 0;
}

Err Installer::Install(const Context& ctx, const manifest::Game& game, std::string_view raw,
                       const ProgressFunc& progress, const StageFunc& stage) const {
  auto build = game.Platforms.find(platform_);
  if (build == game.Platforms.end()) return ErrNotAvailable;
  const manifest::Build& b = build->second;
  // Where the game lies is read once for the whole installation.
  const store::GamePlace place = store_.Locate(game.ID);
  RETURN_IF_ERROR(store_.CheckPlace(place));
  const std::string& dir = place.Dir;
  // The record's moment comes before anything is proven: a file changed
  // while the installation runs (a kept file after its check, a file
  // written after its rename) has a later change time, and is read at the
  // next check instead of being taken for what was proven.
  const std::optional<store::Moment> moment = store::TakeMoment(place);
  Prepared prepared;
  ASSIGN_OR_RETURN(const bool clean, prepare(ctx, place, raw, b, progress, stage, prepared));
  Plans plans;
  if (!clean) {
    ASSIGN_OR_RETURN(plans, plan(ctx, dir, b, progress, stage));
  }
  if (stage) stage(Stage::Downloading);

  // What is still to fetch, as positions in the build's list: a game of
  // tens of thousands of files keeps no second list of paths and URLs. An
  // emptied directory holds nothing to look for.
  // A patched file counts what it fetches, not its size: its fetches join
  // the total as they are asked for.
  int64_t reused = 0;
  for (const auto& [i, p] : plans) reused += b.Files[i].Size;
  fetch::Meter meter(b.TotalSize() - reused);
  std::vector<size_t> todo;
  todo.reserve(b.Files.size());
  uint64_t needed = 0;
  for (size_t i = 0; i < b.Files.size(); ++i) {
    const manifest::File& f = b.Files[i];
    if (clean) {
      needed += static_cast<uint64_t>(f.Size);
      todo.push_back(i);
      continue;
    }
    const std::string path = localPath(dir, f.Path);
    if (complete(path, f.Size)) {
      meter.Found(f.Size);
    } else if (auto p = plans.find(i); p != plans.end() && std::holds_alternative<chunk::Patched>(p->second)) {
      // Patched in its old copy already: only renamed.
      todo.push_back(i);
    } else {
      needed += static_cast<uint64_t>(f.Size - partSize(path, f.Size));
      todo.push_back(i);
    }
  }
  ASSIGN_OR_RETURN(const uint64_t free, FreeSpace(dir));
  // Files that only wait for their rename need no room, nor the reserve.
  if (needed > 0 && free < needed + kReserve) {
    // Whole, files may fit where built beside their old copies they do not.
    ASSIGN_OR_RETURN(const uint64_t freed, wholeInstead(dir, b, plans, needed + kReserve - free, meter));
    if (freed == 0) return std::make_shared<DiskSpaceError>(needed + kReserve, free);
  }

  // A file built from its old copy writes the new bytes its side file
  // lacks, however few it fetches: time the progress line shows too.
  for (const auto& [i, p] : plans) {
    if (std::holds_alternative<chunk::Patched>(p)) continue;
    const manifest::File& f = b.Files[i];
    meter.Build(buildWork(localPath(dir, f.Path), f.Size));
  }
  fetch::StopFunc stop = meter.Report(kReport, progress);
  Err err = download(ctx, dir, b, todo, meter, plans);
  stop();
  RETURN_IF_ERROR(err);
  for (const manifest::File& f : b.Files) {
    if (f.HasChunks()) ::unlink((localPath(dir, f.Path) + std::string(kOldSuffix)).c_str());
  }
  store_.RemoveLeftovers(place);  // of a run killed while writing its own files
  if (moment) record(place, *moment, raw, b, prepared.resumed ? &todo : nullptr, prepared.fullAt);
  const store::Receipt r{game.Version, platform_, b.Exe,
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  return store_.WriteReceipt(place, r);
}

void Installer::record(const store::GamePlace& place, const store::Moment& moment, std::string_view raw,
                       const manifest::Build& b, const std::vector<size_t>* only, std::optional<Time> fullAt) const {
  // Every file is proven by now and flushed (the last flush came after its
  // rename): downloaded or patched, each by the digest of what was
  // written, and those kept by reading them or by their recorded identity.
  // A resumed installation took
  // the files an earlier run left by their size: only what it wrote counts.
  // The record's moment is the one taken before the installation began.
  auto w = store::ChecksWriter::Begin(place, moment);
  if (!w) return;  // no record: the next check reads every file
  store::Checks c;
  c.For = digestOf(raw);
  // Files kept by their identity carry the last full check's date.
  c.FullAt = fullAt.value_or(Now());
  c.Files.assign(b.Files.size(), store::Identity{});
  auto look = [&](size_t i) {
    const manifest::File& f = b.Files[i];
    store::FileStat st;
    if (store::StatPath(localPath(place.Dir, f.Path), st) == 0 && S_ISREG(st.Mode) && st.ID.Size == f.Size) {
      c.Files[i] = st.ID;
    }
  };
  if (only) {
    for (size_t i : *only) look(i);
  } else {
    for (size_t i = 0; i < b.Files.size(); ++i) look(i);
  }
  // The record from before was removed as the installation began: one that
  // cannot be written leaves none.
  if (w->Commit(std::move(c))) (void)store::RemoveChecks(place);
}

Err Installer::download(const Context& ctx, const std::string& dir, const manifest::Build& b,
                        const std::vector<size_t>& todo, fetch::Meter& meter, const Plans& plans) const {
  // Each folder is made once, before the transfers, not once per file.
  std::unordered_set<std::string_view> folders;
  for (size_t i : todo) {
    const std::string_view rel = b.Files[i].Path;
    const size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos) folders.insert(rel.substr(0, slash));
  }
  RETURN_IF_ERROR(MkdirAll(dir, 0755));
  for (std::string_view rel : folders) RETURN_IF_ERROR(MkdirAll(localPath(dir, rel), 0755));

  // Small files are flushed a few hundred at a time; the last flush also
  // puts every rename on stable storage before the receipt is written. Every
  // file system the build's folders lie on is watched before the first
  // write: it is flushed at the end (an earlier run's renames there too),
  // and a failed writeback from now on is heard whoever hears it first.
  durable::Batch batch;
  RETURN_IF_ERROR(watchFolders(batch, dir, b));
  // Small files go many at once, as streams of the client's shared
  // connection (each costs a round trip more than its bytes); the others a
  // few at a time, each on a connection of its own (they are bound by the
  // bandwidth, and each holds buffers of its own). Both lanes run together,
  // and the first failure in either ends both.
  auto [dctx, cancel] = WithCancel(ctx);
  CancelOnExit over(cancel);
  std::mutex mu;
  Err first;
  TaskGroup small(dctx, fetch::kStreams), large(dctx, kParallel);
  for (size_t i : todo) {
    const bool patched = plans.contains(i);
    TaskGroup& lane = !patched && b.Files[i].Size < fetch::kSmallFile ? small : large;
    lane.Go([this, &dir, &b, i, &meter, &batch, &plans, &mu, &first, cancel = cancel](const Context& gctx) -> Err {
      Err e = [&]() -> Err {
        ASSIGN_OR_RETURN(const fetch::Target t, target(dir, b.Files[i], b));
        if (auto p = plans.find(i); p != plans.end()) return patch(gctx, t, b.Files[i], p->second, meter, batch);
        return source_->Fetch.File(gctx, meter, t, &batch);
      }();
      if (e) {
        {
          std::lock_guard lock(mu);
          if (!first) first = e;
        }
        cancel();
      }
      return e;
    });
  }
  const Err smallErr = small.Wait();
  const Err largeErr = large.Wait();
  Err err = first ? first : smallErr ? smallErr : largeErr;
  if (!err) err = batch.Finish(dir);
  if (batch.Failed()) {
    // A flush failed: the side files still being written lay under it too,
    // and their bytes may not be on the disk either.
    for (size_t i : todo) ::unlink((localPath(dir, b.Files[i].Path) + ".part").c_str());
  }
  return err;
}

Err Installer::Uninstall(const std::string& id) const {
  // Whatever a placement names, nothing is removed outside a game folder.
  const store::GamePlace place = store_.Locate(id);
  RETURN_IF_ERROR(store_.CheckPlace(place));
  RETURN_IF_ERROR(store_.RemoveReceipt(place));
  const std::string& dir = place.Dir;
  struct stat st{};
  // A link to a folder that is gone (a disk unplugged for good) or to no
  // folder at all: the link is all there is to remove.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return PathErr("remove", dir, errno);
    return nullptr;
  }
  ASSIGN_OR_RETURN(const std::optional<dev_t> root, gameFolder(dir));
  if (!root) return nullptr;
  RETURN_IF_ERROR(RemoveContents(dir, *root));
  // The folder itself, or the link that stood for it (the folder it led
  // to, now empty, is the player's; so is a disk mounted as the folder).
  if (::unlink(dir.c_str()) == 0 || errno == ENOENT) return nullptr;
  if ((errno == EISDIR || errno == EPERM) &&
      (::rmdir(dir.c_str()) == 0 || errno == ENOENT || errno == EBUSY)) {
    return nullptr;
  }
  return PathErr("remove", dir, errno);
}

Err watchFolders(durable::Batch& batch, const std::string& dir, const manifest::Build& b) {
  std::unordered_set<std::string_view> folders{""};
  for (const manifest::File& f : b.Files) {
    const size_t slash = f.Path.rfind('/');
    if (slash != std::string::npos) folders.insert(std::string_view(f.Path).substr(0, slash));
  }
  std::unordered_set<dev_t> seen;
  for (std::string_view rel : folders) {
    const std::string folder = rel.empty() ? dir : localPath(dir, rel);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !seen.insert(st.st_dev).second) continue;
    RETURN_IF_ERROR(batch.Watch(st.st_dev, folder));
  }
  return nullptr;
}

Result<std::optional<dev_t>> gameFolder(const std::string& dir) {
  // A game folder may be a link to a folder elsewhere (a game moved to
  // another disk): the link is followed here, and only here.
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::optional<dev_t>(st.st_dev);
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<dev_t>();
    return Fail(PathErr("stat", dir, errno));
  }
  // A link that leads nowhere may stand for a disk not plugged in: it is
  // left for the player, not replaced by a folder here.
  if (S_ISLNK(st.st_mode)) return Fail(PathErr("open", dir, ENOENT));
  if (::unlink(dir.c_str()) != 0) return Fail(PathErr("remove", dir, errno));
  return std::optional<dev_t>();
}

}  // namespace velmorine::install
