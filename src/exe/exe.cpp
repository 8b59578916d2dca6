/*
 * Finds the running executable through /proc/self/exe and realpath, copies an executable into
 * place, renames one file over another, re-executes the process and compares two paths by device
 * and inode. Copy writes a temporary file in dst's folder, sets its mode, fsyncs and closes it,
 * then hands it to Replace for one rename. Restart rebuilds the argument list from
 * /proc/self/cmdline with the given path as its first entry.
 */
#include "exe/exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"

extern char** environ;

namespace velmorine::exe {

Result<std::string> Current() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL; one byte is kept free for it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(PathErr("readlink", "/proc/self/exe", errno));
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(buf, resolved) == nullptr) return Fail(PathErr("lstat", buf, errno));
  return std::string(resolved);
}

Err Replace(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    // errno is saved before Errno and fmt calls that could change it.
    const int code = errno;
    return Wrap(Errno(code), fmt::format("rename {} {}: {}", src, dst, Text(Errno(code))));
  }
  return nullptr;
}

Err Copy(const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN(Fd in, OpenFile(src, O_RDONLY));
  // The temporary file sits in dst's folder, so the final rename stays within one file system,
  // where rename replaces in one step.
  ASSIGN_OR_RETURN(TempFile t, CreateTempNextTo(dst, ".new-"));
  Fd& out = t.fd;
  const std::string& tmp = t.path;
  // Runs on every return; after a successful rename the temporary name no longer exists and the
  // unlink does nothing.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }  // after the rename the name is gone
  } remove{tmp};
  char buf[262144];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", src, errno);
    }
    if (n == 0) break;
    RETURN_IF_ERROR(WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), tmp));
  }
  // fchmod sets 0755 exactly, whatever the process umask took from the creation mode.
  if (::fchmod(out.get(), 0755) != 0) return PathErr("chmod", tmp, errno);
  // An executable that a power cut leaves empty would leave no launcher.
  if (::fsync(out.get()) != 0) return PathErr("sync", tmp, errno);
  // A close can report a failed write, so its error is checked before the rename.
  if (int code = out.close()) return PathErr("close", tmp, code);
  return Replace(tmp, dst);
}

Err Restart(const std::string& path) {
  // The arguments after the program name, as this process got them.
  auto cmdline = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args{path};
  if (cmdline) {
    // The fields are NUL-separated and the first one, the old program name, is skipped. For
    // "a\0-x\0y\0" the loop takes "-x" and "y", then stops at the last NUL; an empty field is kept
    // as an empty argument.
    size_t start = cmdline->find('\0');
    while (start != std::string::npos && start + 1 < cmdline->size()) {
      const size_t end = cmdline->find('\0', start + 1);
      args.push_back(cmdline->substr(start + 1, end - start - 1));
      start = end;
    }
  }
  std::vector<char*> argv;
  // args outlives argv and is not resized afterwards, so these pointers stay valid for execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  return PathErr("exec", path, errno);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  // stat follows symbolic links on both paths; either path failing to stat gives false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace velmorine::exe
