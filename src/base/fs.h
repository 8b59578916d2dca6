// Files and paths: descriptors owned by RAII, system errors as values with
// the operation and the path in their text ("open /x: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace velmorine {

// Kinds that system errors match through Is.
inline const Err ErrNotExist = NewError("file does not exist");
inline const Err ErrExist = NewError("file already exists");
inline const Err ErrPermission = NewError("permission denied");
// Something that is not a regular file (a FIFO, a device, a folder) where
// a file's content was expected.
inline const Err ErrNotRegular = NewError("not a regular file");

// A system error number; its text is the C library's, starting in lower case.
class ErrnoError : public Error {
 public:
  explicit ErrnoError(int code);
  int code() const { return code_; }
  bool is(const Err& target) const override;

 private:
  int code_;
};

// An operation on a path that failed: "op path: reason".
class PathError : public Error {
 public:
  PathError(std::string op, std::string path, Err cause);
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
};

// A flush to stable storage that failed. Whatever it covered may hold, on
// disk, other bytes than the page cache shows (the kernel marks the pages
// clean and reports the error once): it is never trusted again.
inline const Err ErrFlush = NewError("flush to stable storage failed");

// "sync path: reason", matching ErrFlush.
class FlushError : public PathError {
 public:
  FlushError(std::string path, int code);
  bool is(const Err& target) const override { return target == ErrFlush; }
};

[[nodiscard]] Err Errno(int code);
[[nodiscard]] Err PathErr(std::string op, std::string path, int code);
[[nodiscard]] Err FlushErr(std::string path, int code);

// Owns one file descriptor; closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes now and reports the error close gave, if any.
  int close();

 private:
  int fd_ = -1;
};

[[nodiscard]] Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Writes all of data, retrying short writes; "write path: reason" on failure.
[[nodiscard]] Err WriteAll(int fd, std::string_view data, const std::string& path);
// The same at offset at, the file position untouched.
[[nodiscard]] Err PwriteAll(int fd, std::string_view data, int64_t at, const std::string& path);
// Reads up to n bytes at offset at into buf, stopping early only at the
// file's end; got is how many came.
[[nodiscard]] Err PreadAll(int fd, void* buf, size_t n, int64_t at, const std::string& path, size_t& got);
// Creates dir and its missing parents with mode (subject to the umask).
[[nodiscard]] Err MkdirAll(const std::string& dir, mode_t mode);

// Something at a path lies on another file system than the tree it was
// found in (a mount point, a bind mount): a walk that removes does not go
// into it.
inline const Err ErrOtherFileSystem = NewError("another file system is mounted there");

// Removes path and everything below it without following links and without
// entering another file system than dev: meeting one is an error
// (ErrOtherFileSystem), and what was found before it is already removed.
// A path that does not exist counts as removed.
[[nodiscard]] Err RemoveTree(const std::string& path, dev_t dev);
// Removes everything inside the folder dir (not dir itself) likewise.
[[nodiscard]] Err RemoveContents(const std::string& dir, dev_t dev);

// A new file, created exclusively (0600) next to path, named "." + the last
// element of path + tag + a random suffix, its directory made first (0755).
struct TempFile {
  Fd fd;
  std::string path;
};
[[nodiscard]] Result<TempFile> CreateTempNextTo(const std::string& path, std::string_view tag);

// Lexical path helpers, as Go's path/filepath does them.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
template <class... Rest>
std::string JoinPath(std::string_view a, std::string_view b, Rest&&... rest) {
  return JoinPath(JoinPath(a, b), std::forward<Rest>(rest)...);
}
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace velmorine
