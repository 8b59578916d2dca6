#include "store/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmorine::store {
namespace {

constexpr char kMagic[8] = {'V', 'M', 'I', 'D', 'S', 0, 0, 1};

// Fixed fields before the identities.
struct Header {
  char Magic[8];
  char For[64];
  int64_t FullAt;
  int64_t Taken;
  uint64_t TakenDev;
  uint64_t Count;
};
static_assert(sizeof(Header) == 104);

// A torn or damaged record is refused whole: FNV-1a over every byte before
// the sum. Nothing here stands against a forger (who could as well edit
// the game's files); it only keeps a broken disk block from passing.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;

int64_t nanos(const struct statx_timestamp& t) { return t.tv_sec * 1000000000 + t.tv_nsec; }

void fill(const struct statx& sx, FileStat& out) {
  out.ID = Identity{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, static_cast<int64_t>(sx.stx_size),
                    nanos(sx.stx_mtime), nanos(sx.stx_ctime)};
  out.Mode = sx.stx_mode;
}

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

int statx(int dirfd, const char* path, int flags, FileStat& out) {
  struct statx sx{};
  if (::statx(dirfd, path, flags, kWanted, &sx) != 0) return errno;
  // A file system that cannot tell one of these cannot prove a file
  // unchanged: it gets an identity no record holds.
  if ((sx.stx_mask & kWanted) != kWanted) sx.stx_ino = 0, sx.stx_dev_major = 0, sx.stx_dev_minor = 0;
  fill(sx, out);
  return 0;
}

// Reads exactly n bytes, or fewer at the end of the file.
Result<size_t> readFull(int fd, void* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(PathErr("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

int StatPath(const std::string& path, FileStat& out) { return statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, out); }

int StatFd(int fd, FileStat& out) { return statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, out); }

bool TrustsIdentities(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

std::optional<Moment> TakeMoment(const GamePlace& place) {
  struct stat st{};
  const std::string& at = ::stat(place.Dir.c_str(), &st) == 0 ? place.Dir : place.Folder;
  auto t = CreateTempNextTo(JoinPath(at, kChecksFile), ".tmp-");
  if (!t) return std::nullopt;
  FileStat fst;
  const int code = StatFd(t->fd.get(), fst);
  t->fd.reset();
  ::unlink(t->path.c_str());
  if (code != 0) return std::nullopt;
  return Moment{fst.ID.Ctime, fst.ID.Dev};
}

Result<std::optional<Checks>> ReadChecks(const GamePlace& place, std::string_view forDigest, size_t files) {
  const std::string path = JoinPath(place.Dir, kChecksFile);
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Whatever keeps it from being opened as a plain file leaves the game
    // without a record: every file is read.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EACCES || errno == ENOTDIR) {
      return std::optional<Checks>();
    }
    return Fail(PathErr("open", path, errno));
  }
  // Identities are trusted only where every write moves the file's times:
  // tmpfs leaves them as they were for writes through a shared mapping once
  // a page is mapped writable, and vfat lets a program set ctime back.
  if (!TrustsIdentities(fd.get())) return std::optional<Checks>();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", path, errno));
  const uint64_t want = sizeof(Header) + files * sizeof(Identity) + sizeof(uint64_t);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != want || forDigest.size() != 64) {
    return std::optional<Checks>();
  }
  Header h{};
  ASSIGN_OR_RETURN(size_t got, readFull(fd.get(), &h, sizeof h, path));
  if (got != sizeof h || std::memcmp(h.Magic, kMagic, sizeof kMagic) != 0 || h.Count != files ||
      std::memcmp(h.For, forDigest.data(), 64) != 0) {
    return std::optional<Checks>();
  }
  // The identities are read straight into their place: no second copy of
  // a record of tens of thousands of files.
  Checks c;
  c.For = std::string(forDigest);
  c.FullAt = Time(std::chrono::nanoseconds(h.FullAt));
  c.Taken = h.Taken;
  c.TakenDev = h.TakenDev;
  c.Files.resize(files);
  ASSIGN_OR_RETURN(got, readFull(fd.get(), c.Files.data(), files * sizeof(Identity), path));
  uint64_t sum = 0;
  ASSIGN_OR_RETURN(size_t gotSum, readFull(fd.get(), &sum, sizeof sum, path));
  if (got != files * sizeof(Identity) || gotSum != sizeof sum) return std::optional<Checks>();
  if (fnv(fnv(kFnvStart, &h, sizeof h), c.Files.data(), got) != sum) return std::optional<Checks>();
  return std::optional<Checks>(std::move(c));
}

Err RemoveChecks(const GamePlace& place) { return removeIfExists(JoinPath(place.Dir, kChecksFile)); }

Result<ChecksWriter> ChecksWriter::Begin(const GamePlace& place, std::optional<Moment> before) {
  std::string path = JoinPath(place.Dir, kChecksFile);
  ASSIGN_OR_RETURN(TempFile t, CreateTempNextTo(path, ".tmp-"));
  FileStat st;
  if (int code = StatFd(t.fd.get(), st)) {
    t.fd.reset();
    ::unlink(t.path.c_str());
    return Fail(PathErr("stat", t.path, code));
  }
  // A moment taken earlier (before an installation proved anything) holds
  // when it is older: what changed since is read at the next check.
  const int64_t taken = before && before->Dev == st.ID.Dev ? std::min(before->Ctime, st.ID.Ctime) : st.ID.Ctime;
  if (before && before->Dev != st.ID.Dev) {
    t.fd.reset();
    ::unlink(t.path.c_str());
    return Fail(NewError("store: the game's folder moved to another file system"));
  }
  return ChecksWriter(std::move(t), std::move(path), taken, st.ID.Dev);
}

void ChecksWriter::drop() {
  if (!tmp_) return;
  tmp_->fd.reset();
  ::unlink(tmp_->path.c_str());
  tmp_.reset();
}

Err ChecksWriter::Commit(Checks c) {
  if (!tmp_) return NewError("store: record already written");
  if (c.For.size() != 64) return NewError("store: record for no manifest digest");
  Header h{};
  std::memcpy(h.Magic, kMagic, sizeof kMagic);
  std::memcpy(h.For, c.For.data(), 64);
  h.FullAt = c.FullAt.time_since_epoch().count();
  h.Taken = taken_;
  h.TakenDev = dev_;
  h.Count = c.Files.size();
  const std::string_view head(reinterpret_cast<const char*>(&h), sizeof h);
  const std::string_view body(reinterpret_cast<const char*>(c.Files.data()), c.Files.size() * sizeof(Identity));
  const uint64_t sum = fnv(fnv(kFnvStart, head.data(), head.size()), body.data(), body.size());
  const int fd = tmp_->fd.get();
  const std::string& tmp = tmp_->path;
  Err err = WriteAll(fd, head, tmp);
  if (!err) err = WriteAll(fd, body, tmp);
  if (!err) err = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(&sum), sizeof sum), tmp);
  if (!err && ::fchmod(fd, 0644) != 0) err = PathErr("chmod", tmp, errno);
  // Flushed before its rename: a record that names files proven must not
  // come back from a crash shorter than it was written.
  if (!err && ::fsync(fd) != 0) err = FlushErr(tmp, errno);
  if (!err) {
    if (int code = tmp_->fd.close()) err = PathErr("close", tmp, code);
  }
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) {
    err = PathErr("rename", tmp, errno);
  }
  if (err) {
    drop();
    return err;
  }
  tmp_.reset();
  return nullptr;
}

}  // namespace velmorine::store
