/*
 * Add queues verified side files and commits when the file or byte limit is reached. Commit
 * flushes, once through its watched descriptor, each file system that holds queued files, and then
 * renames them. Finish commits and then flushes every watched file system. mu_ guards the shared
 * state, and commitMu_ serializes commits and final flushes, but no flush runs with mu_ held. A
 * failed flush goes through Fail, after which later calls return the first error.
 */
#include "durable/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace velmorine::durable {

Err Batch::watch(dev_t dev, const std::string& folder) {
  // A dev already held keeps its first descriptor and folder, and the later folder is ignored.
  if (fds_.contains(dev)) return nullptr;
  ASSIGN_OR_RETURN(Fd fd, OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  fds_.emplace(dev, std::move(fd));
  where_.emplace(dev, folder);
  return nullptr;
}

Err Batch::sync(dev_t dev) {
  int fd;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ so the flush runs unlocked. The descriptor stays valid because this file
    // never erases from fds_.
    fd = fds_.at(dev).get();
    folder = where_.at(dev);
  }
  const int rc = Sync ? Sync(fd) : ::syncfs(fd);
  if (rc != 0) return FlushErr(folder, errno);
  return nullptr;
}

void Batch::renamed(std::string path) {
  std::lock_guard lock(mu_);
  if (failed_) {
    ::unlink(path.c_str());
    return;
  }
  renamedPaths_.push_back(std::move(path));
}

Err Batch::Add(dev_t dev, std::string partial, std::string path, int64_t size) {
  bool full;
  {
    std::lock_guard lock(mu_);
    // Once failed_ is set, watch is skipped and the side file is unlinked. A watch error alone
    // returns with the side file left.
    Err err = failed_ ? failed_ : watch(dev, DirName(partial));
    if (err) {
      if (failed_) ::unlink(partial.c_str());
      return err;
    }
    pending_[dev] = true;
    items_.push_back({dev, std::move(partial), std::move(path)});
    bytes_ += size;
    // With the defaults, the 256th queued file, or an Add that brings bytes_ to 64 MiB, commits.
    // Commit runs after mu_ is released because it takes mu_ itself.
    full = items_.size() >= maxFiles_ || bytes_ >= maxBytes_;
  }
  return full ? Commit() : nullptr;
}

Err Batch::Watch(dev_t dev, const std::string& folder) {
  std::lock_guard lock(mu_);
  return watch(dev, folder);
}

Err Batch::Renamed(dev_t dev, std::string path) {
  {
    std::lock_guard lock(mu_);
    if (!failed_) RETURN_IF_ERROR(watch(dev, DirName(path)));
  }
  renamed(std::move(path));
  return Failed();
}

Err Batch::Commit() {
  std::lock_guard commit(commitMu_);
  std::vector<Item> items;
  std::map<dev_t, bool> pending;
  {
    std::lock_guard lock(mu_);
    if (failed_) return failed_;
    items.swap(items_);
    pending.swap(pending_);
    bytes_ = 0;
  }
  for (const auto& [dev, _] : pending) {
    if (Err e = sync(dev)) {
      // These side files were handed over but not renamed: they go with
      // the rest.
      {
        std::lock_guard lock(mu_);
        items_.insert(items_.end(), items.begin(), items.end());
      }
      Fail(e);
      return Failed();
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    // A failed rename returns at once: earlier items stay renamed, and this item and the later
    // ones keep their side files.
    if (::rename(it.partial.c_str(), it.path.c_str()) != 0) {
      const int code = errno;
      return Wrap(Errno(code), fmt::format("rename {} {}: {}", it.partial, it.path, Text(Errno(code))));
    }
    renamed(it.path);
  }
  // Returns a failure another thread may have recorded during the renames.
  return Failed();
}

Err Batch::Finish(const std::string& dir) {
  RETURN_IF_ERROR(Commit());
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return PathErr("stat", dir, errno);
  std::vector<dev_t> devs;
  {
    std::lock_guard lock(mu_);
    if (failed_) return failed_;
    RETURN_IF_ERROR(watch(st.st_dev, dir));
    for (const auto& [dev, _] : fds_) devs.push_back(dev);
  }
  // The device list is taken under mu_, and the flushes then run under commitMu_, so no commit's
  // flush runs alongside them.
  std::lock_guard commit(commitMu_);
  for (dev_t dev : devs) {
    if (Err e = sync(dev)) {
      Fail(e);
      return Failed();
    }
  }
  return Failed();
}

void Batch::Fail(Err err, const std::string& folder) {
  std::vector<Item> items;
  std::vector<std::string> paths;
  std::vector<int> fds;
  {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = std::move(err);
    items.swap(items_);
    paths.swap(renamedPaths_);
    pending_.clear();
    bytes_ = 0;
    for (const auto& [dev, fd] : fds_) fds.push_back(fd.get());
  }
  for (const Item& it : items) ::unlink(it.partial.c_str());
  for (const std::string& p : paths) ::unlink(p.c_str());
  // The error was acted on: what it covered is gone.
  const Fd other(folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (other) fds.push_back(other.get());
  for (int fd : fds) (void)(Sync ? Sync(fd) : ::syncfs(fd));
}

Err Batch::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace velmorine::durable
