// The update of a file with a chunk index whose old copy lies beside it:
// built from that copy's bytes plus those it lacks, step by step.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/fs.h"
#include "chunk/build.h"
#include "chunk/follow.h"
#include "chunk/overwrite.h"
#include "chunk/plan.h"
#include "durable/side.h"
#include "install/installer.h"

namespace velmorine::install {
namespace {

// How a patch's bytes reach the progress line: those it fetches, known only
// as it goes, join the total as they are asked for and its done as they
// come; the old copy's bytes it reads were counted by the check. Bytes
// asked for that never came leave the total when the patch gives way.
// What it builds (toBuild, as the download counted it before it began)
// is done as it is written; a build past that (a side file built again
// from its start, a cut of the whole copy) joins the total as it is
// known, and what was not built leaves it when the file comes whole.
class Patching : public fetch::Counter {
 public:
  explicit Patching(fetch::Meter& m, int64_t toBuild = 0) : m_(m), building_(toBuild) {}
  void Found(int64_t) override {}
  void Built(int64_t n) override {
    if (const int64_t due = building_.fetch_sub(n); due < n) m_.Build(n - std::max<int64_t>(due, 0));
    m_.Built(n);
  }
  // n more bytes to build, between two builds (none runs meanwhile).
  void Building(int64_t n) {
    building_ = std::max<int64_t>(building_, 0) + n;
    m_.Build(n);
  }
  // What is left to build leaves the total: the file is built, or comes
  // whole.
  void BuildNoMore() { m_.Build(-std::max<int64_t>(building_.exchange(0), 0)); }
  void Transferred(int64_t n) override {
    due_ -= n;
    received_ += n;
    m_.Transferred(n);
  }
  void Planned(int64_t n) override {
    due_ += n;
    m_.Grow(n);
  }
  void Retrying(int n) override { m_.Retrying(n); }
  void TakeBack() { m_.Grow(-due_.exchange(0)); }
  // Bytes that came, in all.
  int64_t received() const { return received_.load(); }

 private:
  fetch::Meter& m_;
  std::atomic<int64_t> due_{0};  // asked for, not yet received
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> building_;  // to build, not yet built; below 0, built past it
};

// The copy holds none of the new bytes, or cannot be read whole: the file
// comes whole, as it would have without an index.
const Err ErrNothingToReuse = NewError("install: nothing of the old copy to reuse");

// How a patch failed, as far as it tells of the server's answers to its
// ranges: a status, a break, a stall, a reset. Empty for what says nothing
// of them (the network down, the disk, a cancel).
std::string failure(const Err& e) {
  if (const auto* s = As<fetch::StatusError>(e)) return fmt::format("HTTP {}", s->Code);
  if (Is(e, fetch::ErrStalled)) return "stalled";
  if (Is(e, fetch::ErrInterrupted)) return "interrupted";
  if (const auto* n = As<fetch::NetError>(e); n != nullptr && n->curlCode() != 0) {
    // Nothing reached: no word on the patch.
    if (n->curlCode() == 6 || n->curlCode() == 7) return "";
    return fmt::format("network {}", n->curlCode());
  }
  return "";
}

// How the last run's patch failed is kept with the old copy, which the
// patch needs and which goes once the file is whole.
constexpr const char* kFailedAttr = "user.velmorine.patch-failed";

std::string lastFailure(const std::string& old) {
  char buf[64];
  const ssize_t n = ::lgetxattr(old.c_str(), kFailedAttr, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A file system without extended attributes forgets it: each run patches.
void remember(const std::string& old, const std::string& how) {
  if (how.empty()) {
    (void)::lremovexattr(old.c_str(), kFailedAttr);
  } else {
    (void)::lsetxattr(old.c_str(), kFailedAttr, how.data(), how.size(), 0);
  }
}

// A regular file of one link that we may write.
bool ownCopy(const std::string& old) {
  struct stat st{};
  // A copy the player made read-only is still read: built beside it.
  return ::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, old.c_str(), W_OK, AT_EACCESS) == 0;
}

Err removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return nullptr;
}

// Removing a big file takes time of its own: its blocks are freed, and on
// a file system mounted with discard each is trimmed (1 GiB took 0.3 to
// 0.4 s here, where building it took 1.3 s). An old copy that goes once
// the new file took its place is cut down a step at a time, each step
// heard by freed, and counts for a quarter of its bytes as built.
constexpr int64_t kFreeStep = int64_t{64} << 20;
constexpr int64_t kFreedPerBuilt = 4;

Err removeCopy(const std::string& old, const std::function<void(int64_t)>& freed) {
  const Fd fd(::open(old.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  // A copy with another link is not cut: the other name keeps its bytes.
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    for (int64_t size = st.st_size; size > 0;) {
      const int64_t to = std::max<int64_t>(size - kFreeStep, 0);
      if (::ftruncate(fd.get(), to) != 0) break;
      freed(size - to);
      size = to;
    }
  }
  return removeFile(old);
}

// The room copies patched in place take as they grow, shared by the checks
// that run at once: the free space the file system tells does not show it
// yet.
class Room {
 public:
  explicit Room(std::function<Result<uint64_t>()> free) : free_(std::move(free)) {}
  // Takes n bytes for a copy that grows by n; false when they and the
  // reserve do not fit.
  bool Take(uint64_t n) {
    auto free = free_();
    std::lock_guard lock(mu_);
    if (!free || *free < growing_ + n + kReserve) return false;
    growing_ += n;
    return true;
  }
  void Give(uint64_t n) {
    std::lock_guard lock(mu_);
    growing_ -= n;
  }

 private:
  std::function<Result<uint64_t>()> free_;
  std::mutex mu_;
  uint64_t growing_ = 0;
};

// Where a big file's update stands: one of chunk's plans, or one of the
// installer's own steps: its index not fetched yet, its index not yet tried
// in place (both the check's), and the whole download.
struct Unindexed {};
struct Unchecked {
  chunk::Index New;
};
struct Whole {};
using Step = std::variant<Unindexed, Unchecked, chunk::Patched, chunk::ToFollow, chunk::CutPieces, Whole>;

// What a walk works with besides its step.
struct Walk {
  const manifest::File& f;
  const fetch::Target& t;
  std::string_view base;  // the build's, which f's index lies under
  // The check's meter (the old copy's bytes), or the download's.
  fetch::Meter& meter;
  // In the check: the old copy's length and the room shared with the other
  // checks. In the download: the batch the file is placed with.
  int64_t oldSize = 0;
  Room* room = nullptr;
  durable::Batch* batch = nullptr;
};

// Walks a big file's update from step at on. The steps, in the order they
// are tried:
//   index:    the file's chunk index fetched and checked;
//   in place: the old copy patched where it lies, in the one pass of the
//             check that compares its bytes anyway, when they stayed in
//             place (overwrites, a damage, a new end);
//   follow:   built beside the copy, following its bytes where they went;
//   cut:      built beside it from the pieces a cut of the whole copy finds;
//   whole:    fetched whole, as it would have been without an index.
// Each step ends the file or gives way to the next, and every rule of
// giving way is here. The check (no batch) walks the first two only: it
// stops before any step that writes beside the copy or fetches the file,
// with at on that step, for the download to walk on from once it counted
// the room it needs.
Err walk(const Context& ctx, const remote::Source& source, Step& at, const Walk& w) {
  const std::string partial = w.t.Path + ".part";
  const std::string old = w.t.Path + std::string(kOldSuffix);
  const bool checking = w.batch == nullptr;
  const bool builds = !checking && !std::holds_alternative<chunk::Patched>(at);
  Patching patching(w.meter, builds ? buildWork(w.t.Path, w.t.Size) : 0);
  const bool resumed = builds && partSize(w.t.Path, w.t.Size) > 0;
  bool again = false;
  Patching fetched(w.meter);  // what the patch in place fetches
  // After a step failed of e: null when it gives way to another (at), else
  // the error the file fails of.
  auto giveWay = [&](Err e, const chunk::Index* idx) -> Err {
    if (resumed && !again && idx != nullptr && Is(e, chunk::ErrMismatch)) {
      // A side file that was no prefix of the file (its bytes changed on
      // the disk since): patched again from the start, as a resumed
      // download is fetched again, before the whole file is.
      again = true;
      patching.TakeBack();
      patching.BuildNoMore();
      patching.Building(w.t.Size);
      at = chunk::ToFollow{*idx};
      return nullptr;
    }
    if (Is(e, ErrFlush)) {
      // Nothing a failed flush covered is kept (the copy patched in place,
      // or the side file), and the file system is flushed once more, as a
      // download's batch does, so that the error the kernel still holds
      // does not end the next attempt too.
      (void)removeFile(checking ? old : partial);
      if (checking) {
        durable::Batch().Fail(e, DirName(old));
      } else {
        w.batch->Fail(e, DirName(partial));
      }
      return e;
    }
    if (chunk::Fallback(e) || Is(e, ErrNothingToReuse)) {
      at = Whole{};
      return nullptr;
    }
    // A patch that fails the same way as in the last run, getting nothing
    // this time, fails of its server's answers to ranges, which a whole
    // download does without (the old copy keeps the last run's way: it is
    // there for each attempt). A run that got bytes was getting somewhere.
    if (const std::string how = failure(e); !how.empty() && !ctx.Error()) {
      if (lastFailure(old) == how && patching.received() + fetched.received() == 0) {
        at = Whole{};
        return nullptr;
      }
      remember(old, how);
    }
    return e;
  };
  // A file built beside its copy takes its place, and the copy goes; what
  // the line was told it would build is then all built.
  auto placeBuilt = [&](dev_t dev) -> Err {
    RETURN_IF_ERROR(durable::Place(partial, w.t.Path, w.t.Mode, dev, w.batch));
    int64_t freed = 0;
    Err e = removeCopy(old, [&](int64_t n) {
      patching.Built((freed + n) / kFreedPerBuilt - freed / kFreedPerBuilt);
      freed += n;
    });
    patching.BuildNoMore();
    return e;
  };
  for (;;) {
    if (std::holds_alternative<Unindexed>(at)) {
      bool broken = false;  // the index's transfer broke off
      auto idx = [&]() -> Result<chunk::Index> {
        ASSIGN_OR_RETURN(boost::urls::url url, source.URL(std::string(w.base) + w.f.Chunks.URL));
        // Fetched again after a network failure, as any transfer is.
        Result<std::string> data;
        (void)source.Fetch.Retry(ctx, &w.meter, [&](bool&) -> Err {
          data = source.Fetch.Bytes(ctx, url, w.f.Chunks.Size);
          return ErrorOf(data);
        });
        if (!data) {
          // A server's trouble (a 503, a 429 once the retries are spent)
          // is network trouble as much as a break is.
          broken = As<fetch::NetError>(data.error()) != nullptr || fetch::Transient(data.error());
          return Fail(data.error());
        }
        return chunk::Open(*data, w.f.Chunks.Size, w.f.Chunks.SHA256, w.f.Size);
      }();
      RETURN_IF_ERROR(ctx.Error());
      // A broken transfer says nothing about the index: the update fails as
      // for any file, and the old copy waits for the next run (the whole
      // file from the same server would likely break too, and cost far
      // more). No index: the file comes whole, as without one.
      if (!idx && broken) return idx.error();
      at = idx ? Step(Unchecked{std::move(*idx)}) : Step(Whole{});
      continue;
    }
    if (auto* u = std::get_if<Unchecked>(&at)) {
      // Patched in place when there is room for a new end before the
      // install counts what it needs.
      const int64_t growth = w.f.Size - w.oldSize;
      if (!ownCopy(old) || (growth > 0 && !w.room->Take(static_cast<uint64_t>(growth)))) {
        // Not read here: the build reads it.
        w.meter.Grow(-w.oldSize);
        at = chunk::ToFollow{std::move(u->New)};
        continue;
      }
      dev_t dev = 0;
      int64_t seen = 0;
      Err e = chunk::Overwrite(ctx, source.Fetch, fetched, w.t, u->New, old, dev, [&](int64_t n) {
        seen += n;
        w.meter.Found(n);
      });
      if (growth > 0) w.room->Give(static_cast<uint64_t>(growth));
      if (!e) {
        w.meter.Grow(-(w.oldSize - seen));  // the tail of a copy that shrank was not read
        at = chunk::Patched{};
        continue;
      }
      RETURN_IF_ERROR(ctx.Error());
      if (Is(e, chunk::ErrNotInPlace)) {
        // Anything else is built beside the copy, following its bytes where
        // they went, with no cut of the whole copy before: the check reads
        // no more of it.
        w.meter.Grow(-(w.oldSize - seen));
        at = chunk::ToFollow{std::move(u->New)};
        continue;
      }
      RETURN_IF_ERROR(giveWay(e, nullptr));
      continue;
    }
    // The check ends here: the rest writes beside the copy, or fetches it.
    if (checking) return std::holds_alternative<Whole>(at) ? removeFile(old) : nullptr;
    if (std::holds_alternative<chunk::Patched>(at)) {
      struct stat st{};
      if (::lstat(old.c_str(), &st) != 0) return PathErr("stat", old, errno);
      remember(old, "");  // the copy becomes the file
      RETURN_IF_ERROR(durable::Place(old, w.t.Path, w.t.Mode, st.st_dev, w.batch));
      return removeFile(partial);
    }
    if (auto* follow = std::get_if<chunk::ToFollow>(&at)) {
      dev_t dev = 0;
      // A side file left by an earlier run goes on by the plan of a cut:
      // the bytes following may fetch that the copy holds far away are
      // allowed once a run, and a run broken off again and again would
      // spend them each time.
      if (partSize(w.t.Path, w.t.Size) == 0) {
        Err e = chunk::Follow(ctx, source.Fetch, patching, w.t, follow->New, old, dev);
        if (!e) return placeBuilt(dev);
        if (!Is(e, chunk::ErrLost)) {
          RETURN_IF_ERROR(giveWay(e, &follow->New));
          continue;
        }
      }
      // The old bytes went far, or the new ones are many: a cut of the
      // whole copy finds what is left to reuse, and the side file goes on.
      // The cut reads the copy through, as a check would: part of the
      // build's time.
      if (struct stat st{}; ::lstat(old.c_str(), &st) == 0) patching.Building(st.st_size);
      auto made = chunk::Prepare(ctx, follow->New, old, [&patching](int64_t n) { patching.Built(n); });
      RETURN_IF_ERROR(ctx.Error());
      if (!made || made->Fetch >= w.f.Size) {
        RETURN_IF_ERROR(giveWay(ErrNothingToReuse, nullptr));
        continue;
      }
      at = std::move(*made);
      continue;
    }
    if (auto* cut = std::get_if<chunk::CutPieces>(&at)) {
      dev_t dev = 0;
      Err e = chunk::Build(ctx, source.Fetch, patching, w.t, *cut, old, dev);
      if (!e) return placeBuilt(dev);
      RETURN_IF_ERROR(giveWay(e, &cut->New));
      continue;
    }
    // Once, whole, as if there had been no index; the progress line takes
    // the file's full size from now on, and builds nothing more of it.
    patching.TakeBack();
    patching.BuildNoMore();
    w.meter.Grow(w.f.Size);
    RETURN_IF_ERROR(removeFile(old));
    return source.Fetch.File(ctx, w.meter, w.t, w.batch);
  }
}

}  // namespace

int64_t buildWork(const std::string& path, int64_t size) {
  struct stat st{};
  const std::string old = path + std::string(kOldSuffix);
  const int64_t copy = ::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  return size - partSize(path, size) + copy / kFreedPerBuilt;
}

Result<uint64_t> wholeInstead(const std::string& dir, const manifest::Build& b, Plans& plans, uint64_t bytes,
                              fetch::Meter& meter) {
  struct Copy {
    size_t file;
    std::string path;
    uint64_t size;  // on the disk
  };
  std::vector<Copy> copies;
  for (const auto& [i, p] : plans) {
    if (std::holds_alternative<chunk::Patched>(p)) continue;  // only renamed
    const std::string old = localPath(dir, b.Files[i].Path) + std::string(kOldSuffix);
    struct stat st{};
    // A copy with another name (a hard link) keeps its blocks when this
    // name goes: it frees nothing, and is kept for the patch. (A copy that
    // shares its blocks by reflink frees nothing either, but looks like one
    // of its own here: nothing cheap tells it.)
    if (::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      copies.push_back({i, old, static_cast<uint64_t>(st.st_blocks) * 512});
    }
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& c) { return a.size > c.size; });
  uint64_t all = 0;
  for (const Copy& c : copies) all += c.size;
  if (all < bytes) return uint64_t{0};
  uint64_t freed = 0;
  for (const Copy& c : copies) {
    if (freed >= bytes) break;
    RETURN_IF_ERROR(removeFile(c.path));
    plans.erase(c.file);
    meter.Grow(b.Files[c.file].Size);
    freed += c.size;
  }
  return freed;
}

Result<Plans> Installer::plan(const Context& ctx, const std::string& dir, const manifest::Build& b,
                              const ProgressFunc& progress, const StageFunc& stage) const {
  std::vector<size_t> olds;
  std::vector<int64_t> sizes;  // of their old copies
  int64_t total = 0;
  int64_t toBuild = 0;  // their new bytes: built beside, unless patched in place
  for (size_t i = 0; i < b.Files.size(); ++i) {
    const manifest::File& f = b.Files[i];
    if (!f.HasChunks()) continue;
    const std::string path = localPath(dir, f.Path);
    struct stat st{};
    if (complete(path, f.Size) || ::lstat((path + std::string(kOldSuffix)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    olds.push_back(i);
    sizes.push_back(st.st_size);
    total += st.st_size;
    toBuild += f.Size;
  }
  Plans plans;
  if (olds.empty()) return plans;
  // Cutting and hashing the old copies is checking what is there.
  if (stage) stage(Stage::Checking);
  std::mutex mu;  // over plans
  Room room([&] { return FreeSpace(dir); });
  RETURN_IF_ERROR(checkAll(ctx, total, olds.size(), progress, [&](const Context& gctx, fetch::Meter& meter, size_t k) -> Err {
    const manifest::File& f = b.Files[olds[k]];
    ASSIGN_OR_RETURN(const fetch::Target t, target(dir, f, b));
    Step at = Unindexed{};
    RETURN_IF_ERROR(walk(gctx, *source_, at, {f, t, b.Base, meter, sizes[k], &room, nullptr}));
    std::lock_guard lock(mu);
    if (auto* p = std::get_if<chunk::Patched>(&at)) plans.emplace(olds[k], *p);
    if (auto* p = std::get_if<chunk::ToFollow>(&at)) plans.emplace(olds[k], std::move(*p));
    return nullptr;
  }, toBuild));
  return plans;
}

Err Installer::patch(const Context& ctx, const fetch::Target& t, const manifest::File& f, const chunk::Plan& p,
                     fetch::Meter& meter, durable::Batch& batch) const {
  Step at = std::visit([](const auto& plan) { return Step(plan); }, p);
  return walk(ctx, *source_, at, {f, t, "", meter, 0, nullptr, &batch});
}

}  // namespace velmorine::install
