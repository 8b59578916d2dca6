// The check of an installed game: before a start, only what changed since
// it was proven; on demand and every 30 days, every byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/group.h"
#include "durable/sha256.h"
#include "install/installer.h"

namespace velmorine::install {
namespace {

using namespace std::chrono_literals;

constexpr auto kReport = 250ms;
constexpr int kParallel = 4;
constexpr size_t kReadChunk = 32768;

// A full check is due when the last one is kFullEvery old, or dated after
// now (a clock set back would put it off for as long).
bool fullDue(Time last, Time now) { return now < last || now - last >= kFullEvery; }

// Whatever keeps the path from being read as the file (nothing there, a
// link that leads nowhere, a folder on the way replaced by a file, no
// right to read it) is the file's fault, which a repair puts right.
bool fault(int code) {
  return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EACCES || code == EPERM || code == ENXIO ||
         code == ENAMETOOLONG;
}

// What a check that reads files writes afterwards: the identities of the
// files it proved. Its record is begun before the first file is read, and
// the file systems of the game are watched from then on, so that a
// writeback that fails while files are read (their bytes in the page cache
// are not what the disk holds) keeps the record from being written.
class Recorder {
 public:
  Recorder(const store::GamePlace& place, const manifest::Build& b) : place_(place), b_(b) {}

  // Called before a file is read; false when no record can be written.
  bool Begin() {
    std::lock_guard lock(mu_);
    if (!begun_) {
      begun_ = true;
      auto w = store::ChecksWriter::Begin(place_);
      if (w && !watchFolders(batch_, place_.Dir, b_)) writer_.emplace(std::move(*w));
    }
    return writer_.has_value();
  }
  bool Begun() const { return writer_.has_value(); }
  // Writes c once every file system was flushed without a failed writeback;
  // after one, the record goes: what was read may not be what the disk holds.
  void Commit(store::Checks c) {
    if (!writer_) return;
    // A record that cannot be removed either is the one from before this
    // check: it vouches only for what was proven then, by its own moment.
    if (batch_.Finish(place_.Dir)) {
      (void)store::RemoveChecks(place_);
      return;
    }
    // A record that cannot be written leaves the files to be read next time.
    if (writer_->Commit(std::move(c))) (void)store::RemoveChecks(place_);
  }

 private:
  const store::GamePlace& place_;
  const manifest::Build& b_;
  std::mutex mu_;
  bool begun_ = false;
  std::optional<store::ChecksWriter> writer_;
  durable::Batch batch_;
};

}  // namespace

Err Installer::Verify(const Context& ctx, const std::string& id, const ProgressFunc& progress, Depth depth) const {
  const store::GamePlace place = store_.Locate(id);
  RETURN_IF_ERROR(store_.CheckPlace(place));
  ASSIGN_OR_RETURN(auto receipt, store_.Receipt(place));
  ASSIGN_OR_RETURN(auto copy, store_.Manifest(place));
  if (!receipt) return ErrNotInstalled;
  // A receipt without its copy: an update or repair stopped between the
  // two, which a repair puts right.
  if (!copy) return std::make_shared<MismatchError>("manifest.json");
  auto game = manifest::ParseGame(*copy, id);
  if (!game) return std::make_shared<MismatchError>("manifest.json");
  auto build = game->Platforms.find(receipt->Platform);
  if (build == game->Platforms.end() || game->Version != receipt->Version || build->second.Exe != receipt->Exe) {
    return std::make_shared<MismatchError>("installed.json");
  }
  const manifest::Build& b = build->second;
  const std::string& dir = place.Dir;
  const size_t n = b.Files.size();

  // The record of the last proofs, for this very manifest copy. One that
  // cannot be read is no record: every file is read.
  const Time now = Now();
  store::Checks checks;
  checks.For = digestOf(*copy);
  auto found = store::ReadChecks(place, checks.For, n);
  const bool full = depth == Depth::Full || !found || !*found || fullDue((*found)->FullAt, now);
  if (found && *found && !full) {
    checks = std::move(**found);
  } else {
    checks.Files.assign(n, store::Identity{});
    checks.FullAt = now;
  }
  found = std::optional<store::Checks>();  // its identities live in checks now
  Recorder recorder(place, b);
  std::atomic<bool> changed{full};

  Err err = checkAll(ctx, b.TotalSize(), n, progress, [&](const Context& gctx, fetch::Meter& meter, size_t i) -> Err {
    const manifest::File& f = b.Files[i];
    const std::string path = localPath(dir, f.Path);
    auto mismatch = [&f] { return std::make_shared<MismatchError>(f.Path); };
    // What is there is looked at before it is opened: opening a FIFO or a
    // device can block or act. One look is all a file proven and unchanged
    // since costs.
    store::FileStat st;
    if (int code = store::StatPath(path, st)) {
      if (fault(code)) return mismatch();
      return PathErr("stat", path, code);
    }
    if (!S_ISREG(st.Mode) || st.ID.Size != f.Size) return mismatch();
    if (f.Exec && (st.Mode & 0111) == 0) return mismatch();
    if (!full && checks.Proven(i, st.ID)) {
      // Not read: it takes none of the check's time, nor of its bar.
      meter.Grow(-f.Size);
      return nullptr;
    }
    // Read: its identity is taken before its first byte and again after
    // its last, both after the record's moment, and kept only when the two
    // agree (a write in between shows in the change time).
    store::Identity& slot = checks.Files[i];
    if (!slot.Empty()) {
      slot = store::Identity{};
      changed = true;
    }
    const bool recording = recorder.Begin();
    if (Reading) Reading(i);
    // The open does not block, and the open file is looked at again, in
    // case the path changed in between.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      const int code = errno;
      if (fault(code)) return mismatch();
      return PathErr("open", path, code);
    }
    store::FileStat before, after;
    if (int code = store::StatFd(fd.get(), before)) return PathErr("stat", path, code);
    if (!S_ISREG(before.Mode) || before.ID.Size != f.Size) return mismatch();
    if (f.Exec && (before.Mode & 0111) == 0) return mismatch();
    RETURN_IF_ERROR(matchContent(gctx, fd.get(), path, meter, f));
    if (int code = store::StatFd(fd.get(), after)) return PathErr("stat", path, code);
    // Changed while it was read: the digest proved bytes that may no longer
    // be there (those behind the read went unseen).
    if (before.ID != after.ID) return mismatch();
    if (recording && (!f.Exec || (after.Mode & 0111) != 0)) {
      slot = after.ID;
      changed = true;
    }
    return nullptr;
  });
  if (err) {
    // Damage found by reading every byte lies under an identity that looks
    // unchanged (a disk that lost it): nothing recorded is to be believed.
    // One that cannot be removed is removed by the repair first, which
    // fails if it cannot be.
    if (full && As<MismatchError>(err) != nullptr) (void)store::RemoveChecks(place);
    return err;
  }
  // Nothing read, nothing to write: an unchanged game costs a look at each
  // file and no write.
  if (changed && recorder.Begun()) recorder.Commit(std::move(checks));
  return nullptr;
}

Err checkAll(const Context& ctx, int64_t total, size_t n, const ProgressFunc& progress,
             const std::function<Err(const Context&, fetch::Meter&, size_t)>& check, int64_t toBuild) {
  fetch::Meter meter(total);
  meter.Build(toBuild);
  fetch::StopFunc stop = meter.Report(kReport, progress);
  TaskGroup group(ctx, kParallel);
  for (size_t i = 0; i < n; ++i) {
    group.Go([&check, &meter, i](const Context& gctx) { return check(gctx, meter, i); });
  }
  Err err = group.Wait();
  stop();
  return err;
}

Err verifyFile(const Context& ctx, const std::string& path, fetch::Meter& meter, const manifest::File& f) {
  auto mismatch = [&f] { return std::make_shared<MismatchError>(f.Path); };
  // What is there is looked at before it is opened: opening a FIFO or a
  // device can block or act. The open does not block either, and the open
  // file is looked at again, in case the path changed in between.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (fault(code)) return mismatch();
    return PathErr("stat", path, code);
  }
  if (!S_ISREG(st.st_mode) || st.st_size != f.Size) return mismatch();
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    if (fault(code)) return mismatch();
    return PathErr("open", path, code);
  }
  if (::fstat(fd.get(), &st) != 0) return PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != f.Size) return mismatch();
  if (f.Exec && (st.st_mode & 0111) == 0) return mismatch();
  return matchContent(ctx, fd.get(), path, meter, f);
}

Err matchContent(const Context& ctx, int fd, const std::string& path, fetch::Meter& meter, const manifest::File& f) {
  auto mismatch = [&f] { return std::make_shared<MismatchError>(f.Path); };
  // The whole file goes to the hasher in 32 KiB reads, each counted as
  // found bytes and each preceded by a look at the context.
  durable::Sha256 hasher;
  char buf[kReadChunk];
  int64_t total = 0;
  for (;;) {
    if (Err e = ctx.Error()) return e;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    total += n;
    if (total > f.Size) return mismatch();  // it grew while being read
    meter.Found(n);
    hasher.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (total != f.Size || hasher.HexDigest() != f.SHA256) return mismatch();
  return nullptr;
}

}  // namespace velmorine::install
