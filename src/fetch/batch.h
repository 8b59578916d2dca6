// Verified side files that wait for one flush of their file system before
// they are renamed into place. A flush costs about the same for one small
// file as for hundreds, and on a game of many small files it is what
// installing costs most, so small files share one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"

namespace velmorine::fetch {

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
  // commit's error.
  Err Add(dev_t dev, std::string partial, std::string path, int64_t size);
  // Flushes each file system that holds a waiting file once, then renames
  // them; the first error, and the files not renamed stay side files.
  Err Commit();
  // Commits, then flushes the file system of dir and those the renames
  // touched again, so that the renames are on stable storage too.
  Err Finish(const std::string& dir);

 private:
  struct Item {
    std::string partial, path;
  };
  std::mutex mu_;
  std::vector<Item> items_;
  std::map<dev_t, std::string> pending_;  // one waiting side file per file system
  std::map<dev_t, std::string> touched_;  // one final path per file system, ever
  int64_t bytes_ = 0;
  const size_t maxFiles_;
  const int64_t maxBytes_;
};

}  // namespace velmorine::fetch
