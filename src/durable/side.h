// A side file: where a file's new bytes are written, beside the name they
// will take, until they are whole and proved by the file's digest. A run
// that stops (a crash, a cancel, a broken transfer) leaves it behind, and
// the next one goes on from the bytes it holds: that is safe only for bytes
// whose flush is known to have succeeded, and only the digest of all of
// them lets the file take its name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fs.h"
#include "durable/batch.h"
#include "durable/sha256.h"

namespace velmorine::durable {

// A copy that another name shows too (a hard link), or no regular file:
// writing it where it lies would change what that name shows.
inline const Err ErrShared = NewError("durable: file is shared with another name");

// The bytes written hash to another digest than the one wanted.
class DigestError : public Error {
 public:
  DigestError(const std::string& path, std::string got, std::string_view want);
  const std::string Got;
  // How many bytes the file held when it was emptied (0 for a copy in place).
  int64_t Dropped = 0;
};

class SideFile {
 public:
  // Opens (or creates) path as the side file of a file of size bytes and
  // keeps what an earlier run left there as the file's first bytes. Only a
  // regular file of its own is one: a link (symbolic, or hard to a file
  // elsewhere), a FIFO, a device or a folder at its name is removed, never
  // opened or written through. Bytes that are more than size, or whose
  // flush fails now, are thrown away: an earlier run's writeback may have
  // failed, and whoever flushed the file system since may have taken the
  // only report of it, but the file's own flush still reports it (to a
  // descriptor opened since, once). The kept bytes are fed to the hasher
  // again, and writing goes on after them.
  [[nodiscard]] static Result<SideFile> Resume(std::string path, int64_t size);
  // The file at path, written where it lies into a file of size bytes: a
  // regular file of one link (ErrShared otherwise), whose earlier writes
  // are flushed first (a FlushError: they may not be on the disk, and the
  // file is no source any more). Nothing is hashed: whoever writes it feeds
  // the hasher in file order.
  [[nodiscard]] static Result<SideFile> InPlace(std::string path, int64_t size);

  SideFile(SideFile&&) noexcept = default;
  SideFile& operator=(SideFile&&) noexcept = default;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  dev_t dev() const { return dev_; }
  // The bytes an earlier run left that were kept.
  int64_t kept() const { return kept_; }
  // Its length when it was opened.
  int64_t length() const { return length_; }
  Sha256& hasher() { return hasher_; }

  // Empties the file and the hasher: it is built again from its first
  // byte. The length it had.
  [[nodiscard]] Result<int64_t> Restart();
  // Ends the build: null when the bytes fed to the hasher have the digest
  // sha256, and the file is then flushed (a file in place is first cut to
  // its size: another process may have put bytes past it). Otherwise a
  // DigestError, and a side file is emptied: resumed, its bytes would pass
  // for the file's first ones.
  [[nodiscard]] Err Finish(std::string_view sha256);
  // As Finish, but the file is handed to batch with the mode it will have,
  // to be flushed with the others of its file system and renamed to to.
  [[nodiscard]] Err Hand(Batch& batch, std::string_view sha256, const std::string& to, mode_t mode, int64_t size);

 private:
  SideFile(Fd fd, std::string path, dev_t dev, mode_t mode, int64_t size, bool inPlace)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), mode_(mode), size_(size), inPlace_(inPlace) {}
  [[nodiscard]] Err check(std::string_view sha256);

  Fd fd_;
  std::string path_;
  dev_t dev_ = 0;
  mode_t mode_ = 0;
  int64_t size_ = 0;
  int64_t kept_ = 0;
  int64_t length_ = 0;
  bool inPlace_ = false;
  Sha256 hasher_;
};

// Puts the finished, flushed file built (on the file system dev) into place
// at to with mode: renamed over to and recorded in batch, unless another
// file's flush failed meanwhile (then built is removed, not trusted).
[[nodiscard]] Err Place(const std::string& built, const std::string& to, mode_t mode, dev_t dev, Batch* batch);

}  // namespace velmorine::durable
