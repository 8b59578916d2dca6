#include "durable/side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace velmorine::durable {
namespace {

constexpr size_t kRead = size_t{1} << 20;

// Opens (or creates) the side file for reading and writing: a regular file
// with no other link; whatever else holds the name is removed first.
Result<Fd> openSide(const std::string& partial) {
  // Created 0644 before the umask, never truncated on opening: its bytes are
  // a prefix of the file.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::open(partial.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (fd) return fd;  // new: surely ours
    if (errno != EEXIST) return Fail(PathErr("open", partial, errno));
    struct stat st{};
    if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      fd = Fd(::open(partial.c_str(), kFlags));
      // Looked at again once open, in case the name changed in between.
      if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
      fd.reset();
    }
    const std::string folder = DirName(partial);
    if (::stat(folder.c_str(), &st) != 0) return Fail(PathErr("stat", folder, errno));
    RETURN_IF_ERROR(RemoveTree(partial, st.st_dev));
  }
  return Fail(PathErr("open", partial, EEXIST));
}

}  // namespace

DigestError::DigestError(const std::string& path, std::string got, std::string_view want)
    : Error(fmt::format("durable: {}: sha256 {}, want {}", path, got, want)), Got(std::move(got)) {}

Result<SideFile> SideFile::Resume(std::string path, int64_t size) {
  ASSIGN_OR_RETURN(Fd fd, openSide(path));
  // Its length, permissions and file system, in one look.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", path, errno));
  if (st.st_size > 0 && (::fdatasync(fd.get()) != 0 || st.st_size > size)) {
    if (::ftruncate(fd.get(), 0) != 0) return Fail(PathErr("truncate", path, errno));
    st.st_size = 0;
  }
  SideFile side(std::move(fd), std::move(path), st.st_dev, st.st_mode & 07777, size, false);
  side.length_ = st.st_size;
  if (st.st_size == 0) return side;  // already where bytes go
  std::string buf(static_cast<size_t>(std::min<int64_t>(st.st_size, kRead)), '\0');
  while (side.kept_ < st.st_size) {
    const auto want = static_cast<size_t>(std::min<int64_t>(st.st_size - side.kept_, static_cast<int64_t>(buf.size())));
    const ssize_t n = ::read(side.fd(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(PathErr("read", side.path_, n < 0 ? errno : EIO));
    side.hasher_.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    side.kept_ += n;
  }
  return side;
}

Result<SideFile> SideFile::InPlace(std::string path, int64_t size) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd) return Fail(PathErr("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", path, errno));
  // Never written into while another name shows it.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Fail(ErrShared);
  if (::fdatasync(fd.get()) != 0) return Fail(FlushErr(path, errno));
  SideFile side(std::move(fd), std::move(path), st.st_dev, st.st_mode & 07777, size, true);
  side.length_ = st.st_size;
  return side;
}

Result<int64_t> SideFile::Restart() {
  const off_t length = ::lseek(fd(), 0, SEEK_END);
  if (::ftruncate(fd(), 0) != 0) return Fail(PathErr("truncate", path_, errno));
  if (::lseek(fd(), 0, SEEK_SET) < 0) return Fail(PathErr("seek", path_, errno));
  hasher_.Reset();
  kept_ = 0;
  return std::max<int64_t>(length, 0);
}

Err SideFile::check(std::string_view sha256) {
  std::string digest = hasher_.HexDigest();
  if (digest == sha256) return nullptr;
  auto e = std::make_shared<DigestError>(path_, std::move(digest), sha256);
  if (!inPlace_) {
    const off_t length = ::lseek(fd(), 0, SEEK_END);
    (void)::ftruncate(fd(), 0);
    ::lseek(fd(), 0, SEEK_SET);
    hasher_.Reset();
    kept_ = 0;
    e->Dropped = std::max<int64_t>(length, 0);
  }
  return e;
}

Err SideFile::Finish(std::string_view sha256) {
  // Cut even when it had the new length: another process may have put
  // bytes past it meanwhile, which are no part of the file.
  if (inPlace_ && ::ftruncate(fd(), size_) != 0) return PathErr("truncate", path_, errno);
  RETURN_IF_ERROR(check(sha256));
  // A copy in place keeps its times (no one reads them): its bytes, and its
  // length when that changed, are what is flushed.
  if ((inPlace_ ? ::fdatasync(fd()) : ::fsync(fd())) != 0) return FlushErr(path_, errno);
  return nullptr;
}

Err SideFile::Hand(Batch& batch, std::string_view sha256, const std::string& to, mode_t mode, int64_t size) {
  RETURN_IF_ERROR(check(sha256));
  // Its permissions are set before the shared flush, which then covers
  // them (created 0644 under the usual mask, most need no change).
  if (mode_ != mode && ::fchmod(fd(), mode) != 0) return PathErr("chmod", path_, errno);
  return batch.Add(dev_, path_, to, size);
}

Err Place(const std::string& built, const std::string& to, mode_t mode, dev_t dev, Batch* batch) {
  if (Err err = batch != nullptr ? batch->Failed() : nullptr) {
    ::unlink(built.c_str());  // another file's flush failed: this one is not trusted either
    return err;
  }
  if (::chmod(built.c_str(), mode) != 0) return PathErr("chmod", built, errno);
  if (::rename(built.c_str(), to.c_str()) != 0) {
    const int code = errno;
    return Wrap(Errno(code), fmt::format("rename {} {}: {}", built, to, Text(Errno(code))));
  }
  return batch != nullptr ? batch->Renamed(dev, to) : nullptr;
}

}  // namespace velmorine::durable
