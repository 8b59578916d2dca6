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
    to_.Transferred(n);
  }
  // Takes back from the meter what was counted so far.
  void TakeBack() { to_.Found(-sum_.exchange(0)); }

 private:
  fetch::Counter& to_;
  std::atomic<int64_t> sum_{0};
};

}  // namespace

bool patchesInPlace(const std::string& path, const chunk::Plan& p) {
  const std::string old = path + std::string(kOldSuffix);
  struct stat st{};
  // A copy the player made read-only is still read: built beside it.
  return chunk::InPlace(p) && ::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, old.c_str(), W_OK, AT_EACCESS) == 0;
}

Result<Plans> Installer::plan(const Context& ctx, const std::string& dir, const manifest::Build& b,
                              const ProgressFunc& progress, const StageFunc& stage) const {
  std::vector<size_t> olds;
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
    total += st.st_size;
  }
  Plans plans;
  if (olds.empty()) return plans;
  // Cutting and hashing the old copies is checking what is there.
  if (stage) stage(Stage::Checking);
  std::mutex mu;
  RETURN_IF_ERROR(checkAll(ctx, total, olds.size(), progress, [&](const Context& gctx, fetch::Meter& meter, size_t k) -> Err {
    const manifest::File& f = b.Files[olds[k]];
    const std::string old = localPath(dir, f.Path) + std::string(kOldSuffix);
    Err broken;  // the index's transfer broke off
    auto made = [&]() -> Result<chunk::Plan> {
      ASSIGN_OR_RETURN(boost::urls::url url, source_->URL(b.Base + f.Chunks.URL));
      auto data = source_->Fetch.Bytes(gctx, url, f.Chunks.Size);
      if (!data) {
        if (As<fetch::NetError>(data.error()) != nullptr || Is(data.error(), fetch::ErrStalled)) broken = data.error();
        return Fail(data.error());
      }
      ASSIGN_OR_RETURN(chunk::Index idx, chunk::Open(*data, f.Chunks.Size, f.Chunks.SHA256, f.Size));
      return chunk::Prepare(gctx, std::move(idx), old, [&meter](int64_t n) { meter.Found(n); });
    }();
    if (Err e = gctx.Error()) return e;
    // A broken transfer says nothing about the index: the update fails as
    // for any file, and the old copy waits for the next run (the whole file
    // from the same server would likely break too, and cost far more).
    if (broken) return broken;
    // No index, or nothing to reuse: the file comes whole, as without one.
    if (!made || made->Fetch >= f.Size) {
      if (::unlink(old.c_str()) != 0 && errno != ENOENT) return PathErr("remove", old, errno);
      return nullptr;
    }
    std::lock_guard lock(mu);
    plans.emplace(olds[k], std::move(*made));
    return nullptr;
  }));
  return plans;
}

Err Installer::patch(const Context& ctx, const fetch::Target& t, const manifest::File& f, const chunk::Plan& p,
                     fetch::Meter& meter, fetch::Batch& batch) const {
  const std::string partial = t.Path + ".part";
  const std::string old = t.Path + std::string(kOldSuffix);
  Tally tally(meter);
  dev_t dev = 0;
  // Overwrites and repairs write only the fetched bytes into the old copy,
  // when it is ours alone; anything else builds the side file in order.
  const bool inPlace = patchesInPlace(t.Path, p);
  const std::string& built = inPlace ? old : partial;
  const bool resumed = !inPlace && partSize(t.Path, t.Size) > 0;
  Err err = inPlace ? chunk::Patch(ctx, source_->Fetch, tally, t, p, old, dev)
                    : chunk::Build(ctx, source_->Fetch, tally, t, p, old, dev);
  if (err && resumed && Is(err, chunk::ErrMismatch)) {
    // A side file that was no prefix of the file (its bytes changed on the
    // disk since): patched again from the start, as a resumed download is
    // fetched again, before the whole file is.
    tally.TakeBack();
    err = chunk::Build(ctx, source_->Fetch, tally, t, p, old, dev);
  }
  if (err && Is(err, ErrFlush)) {
    // As for any download: nothing a failed flush covered is kept.
    batch.Fail(err, DirName(built));
    ::unlink(built.c_str());
    return err;
  }
  if (err && chunk::Fallback(err)) {
    // Once, whole, as if there had been no index; the progress line takes
    // the file's full size from now on.
    tally.TakeBack();
    meter.Grow(f.Size - p.Fetch);
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return PathErr("remove", old, errno);
    return source_->Fetch.File(ctx, meter, t, &batch);
  }
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(fetch::placeFile(built, t, dev, &batch));
  // What the other road would have used, left by an earlier run.
  const std::string& other = inPlace ? partial : old;
  if (::unlink(other.c_str()) != 0 && errno != ENOENT) return PathErr("remove", other, errno);
  return nullptr;
}

}  // namespace velmorine::install
