// The flushes of one installation. Verified side files wait for one flush
// of their file system before they are renamed into place: a flush costs
// about the same for one small file as for hundreds, and on a game of many
// small files it is what installing costs most, so small files share one.
// It also remembers every file system a rename touched, so that the last
// flush puts every rename on stable storage before the receipt, and every
// file it renamed, so that a failed flush leaves nothing it covered behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"

namespace velmorine::durable {

class Batch {
 public:
  explicit Batch(size_t files = 256, int64_t bytes = int64_t{64} << 20) : maxFiles_(files), maxBytes_(bytes) {}
  // What was never committed stays as full-length side files, which the
  // next download of the same target verifies without a request.
  ~Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Takes a complete, verified side file on the file system dev, whose
  // permissions are set; it is renamed to path with the next commit. Once
  // the batch is full it commits on the caller's thread and returns that
  // commit's error. After a failed flush the side file is removed and that
  // flush's error returned.
  [[nodiscard]] Err Add(dev_t dev, std::string partial, std::string path, int64_t size);
  // A file flushed on its own and renamed to path on dev: the last flush
  // covers its rename, and a failed flush removes it.
  [[nodiscard]] Err Renamed(dev_t dev, std::string path);
  // Flushes each file system that holds a waiting file once, then renames
  // them; the first error. A failed rename leaves its side file; a failed
  // flush ends the batch (see Fail).
  [[nodiscard]] Err Commit();
  // Commits, then flushes the file system of dir and every one watched or
  // touched by a rename, so that the renames (of this run, or of an earlier
  // one that stopped before its end) are on stable storage too.
  [[nodiscard]] Err Finish(const std::string& dir);
  // Holds a descriptor on folder's file system (dev) from now on, for every
  // flush of it. Watched before the first write, it hears of any writeback
  // that fails from then on, whoever else hears of it first.
  [[nodiscard]] Err Watch(dev_t dev, const std::string& folder);

  // Ends the batch after a failed flush (err) of a file in folder: the
  // flushed-looking bytes of every waiting side file and of every file it
  // renamed may not be on the disk, so they are all removed, now and as they
  // come; later calls return err. The first error stays. The file systems
  // are then flushed once more, so that an error the kernel still holds
  // for the bytes just thrown away does not end the next attempt too.
  void Fail(Err err, const std::string& folder = "");
  // The error that ended the batch, or null.
  [[nodiscard]] Err Failed() const;

  // Flushes the file system of an open descriptor, as syncfs does (tests
  // make it fail).
  std::function<int(int fd)> Sync;

 private:
  struct Item {
    dev_t dev;
    std::string partial, path;
  };
  // The descriptor each flush of dev's file system goes through, opened on
  // folder when dev is first met. One per file system for the
  // whole batch, and flushes one at a time: the kernel reports a failed
  // writeback once per descriptor, and a second descriptor, or a flush
  // racing the one that saw the error, would report success over lost
  // bytes. Called with mu_ held.
  [[nodiscard]] Err watch(dev_t dev, const std::string& folder);
  [[nodiscard]] Err sync(dev_t dev);
  // Records a rename done; removes it at once when the batch has failed.
  void renamed(std::string path);

  mutable std::mutex mu_;
  std::mutex commitMu_;  // one commit or final flush at a time
  std::vector<Item> items_;
  std::map<dev_t, bool> pending_;  // file systems holding waiting side files
  std::map<dev_t, Fd> fds_;
  std::map<dev_t, std::string> where_;  // the folder each descriptor was opened on
  std::vector<std::string> renamedPaths_;
  Err failed_;
  int64_t bytes_ = 0;
  const size_t maxFiles_;
  const int64_t maxBytes_;
};

}  // namespace velmorine::durable
