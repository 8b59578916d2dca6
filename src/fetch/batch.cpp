/*
 * Holds renames of finished side files until one syncfs of each file system they lie on. Add
 * records each side file and its final path and commits on the caller's thread once a file count
 * or byte total is reached; Commit takes the waiting items out under the lock, syncs each file
 * system once, then renames the items in their order. Finish commits and syncs again every file
 * system that received a rename, plus dir's, so the renames themselves are stable.
 */
#include "fetch/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"

namespace velmorine::fetch {
namespace {

// Flushes the whole file system that holds path.
Err syncFileSystem(const std::string& path) {
  // Opening read-only serves a side file and a folder alike; syncfs needs any descriptor on the
  // file system.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return PathErr("open", path, errno);
  if (::syncfs(fd.get()) != 0) return PathErr("sync", path, errno);
  return nullptr;
}

}  // namespace

Err Batch::Add(dev_t dev, std::string partial, std::string path, int64_t size) {
  bool full;
  {
    std::lock_guard lock(mu_);
    // try_emplace keeps the first path seen for a device; later files on it change nothing, since
    // one path per file system is enough for syncfs.
    pending_.try_emplace(dev, partial);
    touched_.try_emplace(dev, path);
    items_.push_back({std::move(partial), std::move(path)});
    bytes_ += size;
    // With maxFiles_ of 2, the second Add finds two items and commits.
    full = items_.size() >= maxFiles_ || bytes_ >= maxBytes_;
  }
  return full ? Commit() : nullptr;
}

Err Batch::Commit() {
  std::vector<Item> items;
  std::map<dev_t, std::string> pending;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock, so the syncs and renames run without it while other threads keep
    // adding to a fresh batch.
    items.swap(items_);
    pending.swap(pending_);
    bytes_ = 0;
  }
  // Every file system is flushed before any rename, so no final name appears before its bytes are
  // on stable storage.
  for (const auto& [dev, where] : pending) RETURN_IF_ERROR(syncFileSystem(where));
  for (const Item& it : items) {
    if (::rename(it.partial.c_str(), it.path.c_str()) != 0) {
      const int code = errno;
      return Wrap(Errno(code), fmt::format("rename {} {}: {}", it.partial, it.path, Text(Errno(code))));
    }
  }
  return nullptr;
}

Err Batch::Finish(const std::string& dir) {
  RETURN_IF_ERROR(Commit());
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return PathErr("stat", dir, errno);
  std::map<dev_t, std::string> touched;
  {
    std::lock_guard lock(mu_);
    touched = touched_;
  }
  // dir's file system is synced as well, with dir as the path syncfs opens.
  touched[st.st_dev] = dir;
  for (const auto& [dev, path] : touched) RETURN_IF_ERROR(syncFileSystem(path));
  return nullptr;
}

}  // namespace velmorine::fetch
