// The installer's patching: a file with a chunk index whose old copy lies
// beside it is built from that copy's chunks plus the bytes it lacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "durable/side.h"
#include "install/installer.h"

namespace velmorine::install {
namespace {

// Passes counts on and remembers their sum, to take them back when the
// patch gives way to a whole download.
class Tally : public fetch::Counter {
 public:
  explicit Tally(fetch::Counter& to) : to_(to) {}
  void Found(int64_t n) override {
    sum_ += n;
    to_.Found(n);
  }
  void Transferred(int64_t n) override {
    sum_ += n;
    due_ -= n;
    to_.Transferred(n);
  }
  void Planned(int64_t n) override {
    due_ += n;
    to_.Planned(n);
  }
  // Takes back from the meter what was counted so far, and the bytes it
  // was told of that never came.
  void TakeBack() {
    to_.Found(-sum_.exchange(0));
    to_.Planned(-due_.exchange(0));
  }

 private:
  fetch::Counter& to_;
  std::atomic<int64_t> sum_{0};
  std::atomic<int64_t> due_{0};  // planned, not yet received
};

// Bytes fetched by a patch that knows them only as it goes join the line's
// total as they are planned, and its done as they come.
class Joined : public fetch::Counter {
 public:
  explicit Joined(fetch::Meter& m) : m_(m) {}
  void Found(int64_t) override {}
  void Transferred(int64_t n) override { m_.Transferred(n); }
  void Planned(int64_t n) override { m_.Grow(n); }

 private:
  fetch::Meter& m_;
};

// The copy holds none of the new bytes, or cannot be read whole: the file
// comes whole, as it would have without an index.
const Err ErrNothingToReuse = NewError("install: nothing of the old copy to reuse");

// A regular file of one link that we may write.
bool ownCopy(const std::string& old) {
  struct stat st{};
  // A copy the player made read-only is still read: built beside it.
  return ::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, old.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<Plans> Installer::plan(const Context& ctx, const std::string& dir, const manifest::Build& b,
                              const ProgressFunc& progress, const StageFunc& stage) const {
  std::vector<size_t> olds;
  std::vector<int64_t> sizes;  // of their old copies
  int64_t total = 0;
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
  }
  Plans plans;
  if (olds.empty()) return plans;
  // Cutting and hashing the old copies is checking what is there.
  if (stage) stage(Stage::Checking);
  std::mutex mu;
  // The growth of copies patched in place right now, under mu: the free
  // space the file system tells does not show it yet.
  uint64_t growing = 0;
  RETURN_IF_ERROR(checkAll(ctx, total, olds.size(), progress, [&](const Context& gctx, fetch::Meter& meter, size_t k) -> Err {
    const manifest::File& f = b.Files[olds[k]];
    const std::string old = localPath(dir, f.Path) + std::string(kOldSuffix);
    auto broke = [](const Err& e) { return As<fetch::NetError>(e) != nullptr || Is(e, fetch::ErrStalled); };
    auto whole = [&old]() -> Err {
      if (::unlink(old.c_str()) != 0 && errno != ENOENT) return PathErr("remove", old, errno);
      return nullptr;
    };
    Err broken;  // the index's transfer broke off
    auto idx = [&]() -> Result<chunk::Index> {
      ASSIGN_OR_RETURN(boost::urls::url url, source_->URL(b.Base + f.Chunks.URL));
      auto data = source_->Fetch.Bytes(gctx, url, f.Chunks.Size);
      if (!data) {
        if (broke(data.error())) broken = data.error();
        return Fail(data.error());
      }
      return chunk::Open(*data, f.Chunks.Size, f.Chunks.SHA256, f.Size);
    }();
    if (Err e = gctx.Error()) return e;
    // A broken transfer says nothing about the index: the update fails as
    // for any file, and the old copy waits for the next run (the whole file
    // from the same server would likely break too, and cost far more).
    if (broken) return broken;
    // No index: the file comes whole, as without one.
    if (!idx) return whole();
    // Bytes that stayed where they were (overwrites, a damage, a new end)
    // are patched in the one pass that checks them, when there is room for
    // the new end before the install counts what it needs.
    const int64_t growth = f.Size - sizes[k];
    auto roomy = [&] {
      auto free = FreeSpace(dir);
      std::lock_guard lock(mu);
      if (!free || *free < growing + static_cast<uint64_t>(growth) + kReserve) return false;
      growing += static_cast<uint64_t>(growth);
      return true;
    };
    if (ownCopy(old) && (growth <= 0 || roomy())) {
      ASSIGN_OR_RETURN(const fetch::Target t, target(dir, f, b));
      Joined fetched(meter);
      dev_t dev = 0;
      int64_t seen = 0;
      Err e = chunk::Overwrite(gctx, source_->Fetch, fetched, t, *idx, old, dev, [&](int64_t n) {
        seen += n;
        meter.Found(n);
      });
      if (growth > 0) {
        std::lock_guard lock(mu);
        growing -= static_cast<uint64_t>(growth);
      }
      if (!e) {
        meter.Found(sizes[k] - seen);  // the tail of a copy that shrank was not read
        chunk::Plan ready;
        ready.Ready = true;
        std::lock_guard lock(mu);
        plans.emplace(olds[k], std::move(ready));
        return nullptr;
      }
      if (Err c = gctx.Error()) return c;
      if (!Is(e, chunk::ErrNotInPlace)) {
        // Nothing a failed flush covered is kept, and the file system is
        // flushed once more, as a download's batch does, so that the error
        // the kernel still holds does not end the next attempt too.
        if (chunk::Fallback(e) || Is(e, ErrFlush)) RETURN_IF_ERROR(whole());
        if (Is(e, ErrFlush)) durable::Batch().Fail(e, DirName(old));
        return chunk::Fallback(e) ? nullptr : e;
      }
      meter.Found(sizes[k] - seen);
    } else {
      meter.Found(sizes[k]);
    }
    // Anything else is built beside the copy, following its bytes where
    // they went, with no cut of the whole copy before.
    chunk::Plan follow;
    follow.New = std::move(*idx);
    std::lock_guard lock(mu);
    plans.emplace(olds[k], std::move(follow));
    return nullptr;
  }));
  return plans;
}

Err Installer::patch(const Context& ctx, const fetch::Target& t, const manifest::File& f, const chunk::Plan& p,
                     fetch::Meter& meter, durable::Batch& batch) const {
  const std::string partial = t.Path + ".part";
  const std::string old = t.Path + std::string(kOldSuffix);
  if (p.Ready) {
    struct stat st{};
    if (::lstat(old.c_str(), &st) != 0) return PathErr("stat", old, errno);
    RETURN_IF_ERROR(durable::Place(old, t.Path, t.Mode, st.st_dev, &batch));
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return PathErr("remove", partial, errno);
    return nullptr;
  }
  // The bytes to fetch are known only as the build goes: they join the
  // line's total as they are asked for.
  Joined joined(meter);
  Tally tally(joined);
  dev_t dev = 0;
  // Built beside the old copy, in order. A side file left by an earlier run
  // goes on by the plan of a cut: the bytes following may fetch that the
  // copy holds far away are allowed once a run, and a run broken off again
  // and again would spend them each time.
  auto beside = [&]() -> Err {
    if (partSize(t.Path, t.Size) == 0) {
      Err e = chunk::Follow(ctx, source_->Fetch, tally, t, p.New, old, dev);
      if (!Is(e, chunk::ErrLost)) return e;
    }
    // The old bytes went far, or the new ones are many: a cut of the whole
    // copy finds what is left to reuse, and the side file goes on.
    auto made = chunk::Prepare(ctx, p.New, old);
    if (Err c = ctx.Error()) return c;
    if (!made || made->Fetch >= f.Size) return ErrNothingToReuse;
    return chunk::Build(ctx, source_->Fetch, tally, t, *made, old, dev);
  };
  const bool resumed = partSize(t.Path, t.Size) > 0;
  Err err = beside();
  if (err && resumed && Is(err, chunk::ErrMismatch)) {
    // A side file that was no prefix of the file (its bytes changed on the
    // disk since): patched again from the start, as a resumed download is
    // fetched again, before the whole file is.
    tally.TakeBack();
    err = beside();
  }
  if (err && Is(err, ErrFlush)) {
    // As for any download: nothing a failed flush covered is kept.
    batch.Fail(err, DirName(partial));
    ::unlink(partial.c_str());
    return err;
  }
  if (err && (chunk::Fallback(err) || Is(err, ErrNothingToReuse))) {
    // Once, whole, as if there had been no index; the progress line takes
    // the file's full size from now on.
    tally.TakeBack();
    meter.Grow(f.Size - p.Fetch);
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return PathErr("remove", old, errno);
    return source_->Fetch.File(ctx, meter, t, &batch);
  }
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(durable::Place(partial, t.Path, t.Mode, dev, &batch));
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) return PathErr("remove", old, errno);
  return nullptr;
}

}  // namespace velmorine::install
