#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/group.h"
#include "fetch/sha256.h"

namespace velmorine::install {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kReserve = 67108864;
constexpr auto kReport = 250ms;
constexpr int kParallel = 4;
constexpr size_t kReadChunk = 32768;

}  // namespace

DiskSpaceError::DiskSpaceError(uint64_t need, uint64_t free)
    : Error(fmt::format("install: need {} bytes, {} free", need, free)), Need(need), Free(free) {}

MismatchError::MismatchError(std::string path)
    : Error(fmt::format("install: {} does not match the manifest", path)), Path(std::move(path)) {}

Installer::Installer(store::Store store, std::shared_ptr<const remote::Source> source, std::string platform)
    : FreeSpace(freeSpace), store_(std::move(store)), source_(std::move(source)), platform_(std::move(platform)) {}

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

Result<bool> Installer::prepare(const std::string& id, std::string_view raw) const {
  ASSIGN_OR_RETURN(auto receipt, store_.Receipt(id));
  RETURN_IF_ERROR(store_.RemoveReceipt(id));
  // From here on the game counts as not installed until its receipt is
  // written again.
  ASSIGN_OR_RETURN(auto copy, store_.Manifest(id));
  if (!receipt && copy && *copy == raw) return false;  // resume the same installation
  const std::string dir = store_.GameDir(id);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(PathErr("remove", dir, ec.value()));
  RETURN_IF_ERROR(store_.WriteManifest(id, raw));
  return true;
}

Err Installer::Install(const Context& ctx, const manifest::Game& game, std::string_view raw,
                       const ProgressFunc& progress) const {
  auto build = game.Platforms.find(platform_);
  if (build == game.Platforms.end()) return ErrNotAvailable;
  const manifest::Build& b = build->second;
  const std::string dir = store_.GameDir(game.ID);
  ASSIGN_OR_RETURN(const bool clean, prepare(game.ID, raw));

  // What is still to fetch, as positions in the build's list: a game of
  // tens of thousands of files keeps no second list of paths and URLs. An
  // emptied directory holds nothing to look for.
  fetch::Meter meter(b.TotalSize());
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
    } else {
      needed += static_cast<uint64_t>(f.Size - partSize(path, f.Size));
      todo.push_back(i);
    }
  }
  ASSIGN_OR_RETURN(const uint64_t free, FreeSpace(dir));
  if (free < needed + kReserve) return std::make_shared<DiskSpaceError>(needed + kReserve, free);

  fetch::StopFunc stop = meter.Report(kReport, progress);
  Err err = download(ctx, dir, b, todo, meter);
  stop();
  RETURN_IF_ERROR(err);
  const store::Receipt r{game.Version, platform_, b.Exe,
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  return store_.WriteReceipt(game.ID, r);
}

Err Installer::download(const Context& ctx, const std::string& dir, const manifest::Build& b,
                        const std::vector<size_t>& todo, fetch::Meter& meter) const {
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
  // puts every rename on stable storage before the receipt is written.
  fetch::Batch batch;
  TaskGroup group(ctx, kParallel);
  for (size_t i : todo) {
    group.Go([this, &dir, &b, i, &meter, &batch](const Context& gctx) -> Err {
      ASSIGN_OR_RETURN(const fetch::Target t, target(dir, b.Files[i], b));
      return source_->Fetch.File(gctx, meter, t, &batch);
    });
  }
  RETURN_IF_ERROR(group.Wait());
  return batch.Finish(dir);
}

Err Installer::Verify(const Context& ctx, const std::string& id, const ProgressFunc& progress) const {
  ASSIGN_OR_RETURN(auto receipt, store_.Receipt(id));
  ASSIGN_OR_RETURN(auto copy, store_.Manifest(id));
  if (!receipt || !copy) return ErrNotInstalled;
  auto game = manifest::ParseGame(*copy, id);
  if (!game) return std::make_shared<MismatchError>("manifest.json");
  auto build = game->Platforms.find(receipt->Platform);
  if (build == game->Platforms.end() || game->Version != receipt->Version || build->second.Exe != receipt->Exe) {
    return std::make_shared<MismatchError>("installed.json");
  }
  const manifest::Build& b = build->second;
  fetch::Meter meter(b.TotalSize());
  fetch::StopFunc stop = meter.Report(kReport, progress);
  const std::string dir = store_.GameDir(id);
  TaskGroup group(ctx, kParallel);
  for (const manifest::File& f : b.Files) {
    group.Go([&dir, &meter, &f](const Context& gctx) { return verifyFile(gctx, localPath(dir, f.Path), meter, f); });
  }
  Err err = group.Wait();
  stop();
  return err;
}

Err verifyFile(const Context& ctx, const std::string& path, fetch::Meter& meter, const manifest::File& f) {
  auto mismatch = [&f] { return std::make_shared<MismatchError>(f.Path); };
  // Whatever keeps the path from being read as the file (nothing there, a
  // link that leads nowhere, a folder on the way replaced by a file, no
  // right to read it) is the file's fault, which a repair puts right.
  auto fault = [](int code) {
    return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EACCES || code == EPERM ||
           code == ENXIO || code == ENAMETOOLONG;
  };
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
  // The whole file goes to the hasher in 32 KiB reads, each counted as
  // found bytes and each preceded by a look at the context.
  fetch::Sha256 hasher;
  char buf[kReadChunk];
  int64_t total = 0;
  for (;;) {
    if (Err e = ctx.Error()) return e;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
