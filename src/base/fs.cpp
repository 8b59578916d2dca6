/*
 * Wraps POSIX file calls so that each failure becomes a PathError over an ErrnoError, matched by
 * kind through Is and read as "op path: reason". Fd owns each descriptor, and the read and write
 * helpers retry EINTR and short transfers. RemoveTree and RemoveContents recurse into each other,
 * checking every entry's device before deleting it. The lexical path helpers serve MkdirAll, the
 * removal walk and CreateTempNextTo.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace velmorine {
namespace {

// Lowers the first letter unless the second is upper case too, so a leading acronym keeps its case
// while "No such file or directory" starts in lower case.
std::string errnoText(int code) {
  std::string text = strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

ErrnoError::ErrnoError(int code) : Error(errnoText(code)), code_(code) {}

// ENOTEMPTY also counts as ErrExist, and EPERM as ErrPermission.
bool ErrnoError::is(const Err& target) const {
  if (target == ErrNotExist) return code_ == ENOENT;
  if (target == ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrPermission) return code_ == EACCES || code_ == EPERM;
  return false;
}

PathError::PathError(std::string op, std::string path, Err cause)
    : Error(op + " " + path + ": " + Text(cause), cause), op_(std::move(op)), path_(std::move(path)) {}

Err Errno(int code) { return std::make_shared<const ErrnoError>(code); }

Err PathErr(std::string op, std::string path, int code) {
  return std::make_shared<const PathError>(std::move(op), std::move(path), Errno(code));
}

FlushError::FlushError(std::string path, int code) : PathError("sync", std::move(path), Errno(code)) {}

Err FlushErr(std::string path, int code) { return std::make_shared<const FlushError>(std::move(path), code); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // The descriptor is cleared before the call, so neither a second close nor the destructor closes
  // that number again.
  const int rc = ::close(std::exchange(fd_, -1));
  // Linux releases the descriptor even when close reports EINTR.
  return (rc == 0 || errno == EINTR) ? 0 : errno;
}

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  return Fd(fd);
}

Result<std::string> ReadFile(const std::string& path) {
  // Opening without blocking and looking at what was opened: a FIFO at the
  // path would otherwise block the open, or the read, until a writer came.
  ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_RDONLY | O_NONBLOCK));
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(std::make_shared<PathError>("read", path, ErrNotRegular));
  // The size is only a hint; the loop reads until read returns 0, so a file that changes size is
  // still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Err WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Err PwriteAll(int fd, std::string_view data, int64_t at, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return nullptr;
}

Err PreadAll(int fd, void* buf, size_t n, int64_t at, const std::string& path, size_t& got) {
  // got is reset first and counts the bytes so far, so after an error or the file's end the caller
  // knows how much of buf is filled.
  got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, at + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return nullptr;
}

Err MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathErr("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirName(dir);
  // Parents are made first; the walk ends at a folder that exists or at "/", whose DirName is
  // itself, e.g. "/x/y" tries "/x" and then "/".
  if (parent != dir) RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int code = errno;
    // Somebody else may have made it in the meantime.
    if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return PathErr("mkdir", dir, code);
  }
  return nullptr;
}

namespace {

#ifndef STATX_ATTR_MOUNT_ROOT
// Defined here when the system headers lack it, so the attribute test below still compiles.
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// True when what path names (not followed) lies on dev and is no mount of
// its own; its type in mode.
Result<bool> onFileSystem(const std::string& path, dev_t dev, mode_t& mode) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) {
    return Fail(PathErr("stat", path, errno));
  }
  mode = sx.stx_mode;
  if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != dev) return false;
  // When the kernel leaves the mount-root attribute out of the mask, the entry counts as on dev;
  // otherwise a mount root on the same device is refused too.
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
}

}  // namespace

Err RemoveContents(const std::string& dir, dev_t dev) {
  // Names are gathered and the stream closed before anything is removed, so no deletion happens
  // while readdir walks the folder.
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno == ENOENT ? nullptr : PathErr("open", dir, errno);
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    // readdir returns null both at the end and on error; clearing errno before each call tells
    // them apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) return PathErr("read", dir, errno);
  }
  for (const std::string& name : names) RETURN_IF_ERROR(RemoveTree(JoinPath(dir, name), dev));
  return nullptr;
}

Err RemoveTree(const std::string& path, dev_t dev) {
  mode_t mode = 0;
  auto same = onFileSystem(path, dev, mode);
  // A missing path is already removed, so ErrNotExist is success.
  if (!same) return Is(same.error(), ErrNotExist) ? nullptr : same.error();
  if (!*same) return std::make_shared<PathError>("remove", path, ErrOtherFileSystem);
  if (S_ISDIR(mode)) {
    RETURN_IF_ERROR(RemoveContents(path, dev));
    // ENOENT here means the entry went away in between, which counts as removed.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
    return nullptr;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return nullptr;
}

Result<TempFile> CreateTempNextTo(const std::string& path, std::string_view tag) {
  const std::string dir = DirName(path);
  RETURN_IF_ERROR(MkdirAll(dir, 0755));
  std::string name = ".";  // built up in steps: GCC 12 warns falsely on "." + string
  name += BaseName(path);
  name += tag;
  name += "XXXXXX";
  // For path "/d/c.json" and tag ".tmp" the template is "/d/.c.json.tmpXXXXXX"; CleanPath leaves
  // the six X as they are.
  TempFile t{Fd(), JoinPath(dir, name)};
  // mkostemp rewrites the X in place inside t.path's buffer and returns -1 on failure, which
  // leaves t.fd empty.
  t.fd = Fd(::mkostemp(t.path.data(), O_CLOEXEC));
  if (!t.fd) return Fail(PathErr("open", t.path, errno));
  return t;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= lets the segment after the last slash be read too.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // ".." removes the previous element unless that is itself ".."; with nothing to remove it is
    // kept in a relative path and dropped at the root, so "/../a" gives "/a".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Both empty gives an empty string rather than "."; one empty side gives the other cleaned.
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives CleanPath("/") = "/" rather than an empty string; "/a/b"
  // gives "/a".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace velmorine
