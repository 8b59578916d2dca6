#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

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

bool complete(const fetch::Target& t) {
  struct stat st{};
  return ::stat(t.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == t.Size;
}

int64_t partSize(const fetch::Target& t) {
  struct stat st{};
  const std::string part = t.Path + ".part";
  if (::stat(part.c_str(), &st) != 0 || st.st_size > t.Size) return 0;
  return st.st_size;
}

Result<fetch::Target> Installer::target(const std::string& dir, const manifest::File& f,
                                        const manifest::Build& b) const {
  ASSIGN_OR_RETURN(boost::urls::url url, source_->URL(b.Base + f.Path));
  return fetch::Target{std::move(url), localPath(dir, f.Path), f.Size, f.SHA256, static_cast<mode_t>(f.Exec ? 0755 : 0644)};
}

Err Installer::prepare(const std::string& id, std::string_view raw) const {
  ASSIGN_OR_RETURN(auto receipt, store_.Receipt(id));
  RETURN_IF_ERROR(store_.RemoveReceipt(id));
  // From here on the game counts as not installed until its receipt is
  // written again.
  ASSIGN_OR_RETURN(auto copy, store_.Manifest(id));
  if (!receipt && copy && *copy == raw) return nullptr;  // resume the same installation
  const std::string dir = store_.GameDir(id);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return PathErr("remove", dir, ec.value());
  return store_.WriteManifest(id, raw);
}

Err Installer::Install(const Context& ctx, const manifest::Game& game, std::string_view raw,
                       const ProgressFunc& progress) const {
  auto build = game.Platforms.find(platform_);
  if (build == game.Platforms.end()) return ErrNotAvailable;
  const manifest::Build& b = build->second;
  const std::string dir = store_.GameDir(game.ID);
  RETURN_IF_ERROR(prepare(game.ID, raw));

  fetch::Meter meter(b.TotalSize());
  std::vector<fetch::Target> todo;
  uint64_t needed = 0;
  for (const manifest::File& f : b.Files) {
    ASSIGN_OR_RETURN(fetch::Target t, target(dir, f, b));
    if (complete(t)) {
      meter.Found(f.Size);
    } else {
      needed += static_cast<uint64_t>(f.Size - partSize(t));
      todo.push_back(std::move(t));
    }
  }
  ASSIGN_OR_RETURN(const uint64_t free, FreeSpace(dir));
  if (free < needed + kReserve) return std::make_shared<DiskSpaceError>(needed + kReserve, free);

  fetch::StopFunc stop = meter.Report(kReport, progress);
  Err err = download(ctx, todo, meter);
  stop();
  RETURN_IF_ERROR(err);
  const store::Receipt r{game.Version, platform_, b.Exe,
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  return store_.WriteReceipt(game.ID, r);
}

Err Installer::download(const Context& ctx, const std::vector<fetch::Target>& targets, fetch::Meter& meter) const {
  TaskGroup group(ctx, kParallel);
  for (const fetch::Target& t : targets) {
    group.Go([this, &t, &meter](const Context& gctx) -> Err {
      RETURN_IF_ERROR(MkdirAll(DirName(t.Path), 0755));
      return source_->Fetch.File(gctx, meter, t);
    });
  }
  return group.Wait();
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
  auto opened = OpenFile(path, O_RDONLY);
  if (!opened) {
    if (Is(opened.error(), ErrNotExist)) return std::make_shared<MismatchError>(f.Path);
    return opened.error();
  }
  const Fd fd = std::move(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != f.Size) return std::make_shared<MismatchError>(f.Path);
  if (f.Exec && (st.st_mode & 0111) == 0) return std::make_shared<MismatchError>(f.Path);
  // The whole file goes to the hasher in 32 KiB reads, each counted as
  // found bytes and each preceded by a look at the context.
  fetch::Sha256 hasher;
  char buf[kReadChunk];
  for (;;) {
    if (Err e = ctx.Error()) return e;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    meter.Found(n);
    hasher.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (hasher.HexDigest() != f.SHA256) return std::make_shared<MismatchError>(f.Path);
  return nullptr;
}

}  // namespace velmorine::install
