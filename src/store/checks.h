// The record of what a check proved: for each file of an installed build
// whose digest was proven (downloaded, patched, kept or read by a check),
// its identity as the file system reported it then. The check before a
// start takes a file whose identity is still the same as proven without
// reading it: no program can set a file's change time back, so every write
// through the file system shows. The record lies beside the receipt
// ("installed.ids") and belongs to one manifest copy, named by its digest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"
#include "store/store.h"

namespace velmorine::store {

// A file's identity: device, inode, size, modification and change times
// (nanoseconds since 1970). All zero: none (the file was not proven).
struct Identity {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Ctime = 0;

  bool operator==(const Identity&) const = default;
  bool Empty() const { return Dev == 0 && Ino == 0; }
};
static_assert(sizeof(Identity) == 40, "the record holds identities as they lie in memory");

// What statx tells of a file: its identity and its type and permissions.
struct FileStat {
  Identity ID;
  mode_t Mode = 0;
};
// Of the path, links followed (0), or errno.
int StatPath(const std::string& path, FileStat& out);
// Of an open file (0), or errno.
int StatFd(int fd, FileStat& out);

// One record, by position in the build's list of files.
struct Checks {
  // The SHA-256 of the manifest copy the record belongs to, as 64
  // lowercase hexadecimal digits.
  std::string For;
  // When a check last read every byte of every file.
  Time FullAt{};
  // The file system's own time when the identities began to be taken, on
  // device TakenDev: a file changed at or after it may have changed again
  // within the same tick of its clock without a trace ("racy"), and is read.
  int64_t Taken = 0;
  uint64_t TakenDev = 0;
  std::vector<Identity> Files;

  // Whether file i, whose identity is now, is as it was proven.
  bool Proven(size_t i, const Identity& now) const {
    return i < Files.size() && !Files[i].Empty() && Files[i] == now && now.Dev == TakenDev && now.Ctime < Taken;
  }
};

inline constexpr char kChecksFile[] = "installed.ids";

// The game's record, when there is one for the manifest copy whose SHA-256
// is forDigest and a build of files files; no value when it is missing,
// damaged or for another copy. An error only when it cannot be read.
[[nodiscard]] Result<std::optional<Checks>> ReadChecks(const GamePlace& place, std::string_view forDigest, size_t files);
[[nodiscard]] Err RemoveChecks(const GamePlace& place);

// A record being written: its temporary file is made first, and the time
// the file system gives it is the moment the identities are taken from
// (Taken), so that it comes from the clock that times the game's files.
// Committed, it is flushed and renamed over the game's record; otherwise the
// temporary file goes on every way out.
// The file system's clock as a file made now shows it, and that file's
// device.
struct Moment {
  int64_t Ctime = 0;
  uint64_t Dev = 0;
};
// A moment in the game's directory (its folder while there is none).
std::optional<Moment> TakeMoment(const GamePlace& place);
// Whether the file system fd lies on moves a file's times on every write.
bool TrustsIdentities(int fd);

class ChecksWriter {
 public:
  // before: a moment taken earlier, which the record keeps as its own.
  [[nodiscard]] static Result<ChecksWriter> Begin(const GamePlace& place, std::optional<Moment> before = std::nullopt);
  ChecksWriter(ChecksWriter&&) noexcept = default;
  ChecksWriter& operator=(ChecksWriter&&) noexcept = default;
  ~ChecksWriter() { drop(); }

  int64_t Taken() const { return taken_; }
  uint64_t Dev() const { return dev_; }
  // Writes c (its Taken and TakenDev are this writer's), flushes it and
  // renames it into place.
  [[nodiscard]] Err Commit(Checks c);

 private:
  ChecksWriter(TempFile t, std::string path, int64_t taken, uint64_t dev)
      : tmp_(std::make_unique<TempFile>(std::move(t))), path_(std::move(path)), taken_(taken), dev_(dev) {}
  void drop();
  std::unique_ptr<TempFile> tmp_;  // null once renamed or removed
  std::string path_;
  int64_t taken_ = 0;
  uint64_t dev_ = 0;
};

}  // namespace velmorine::store
