#include "chunk/patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs.h"
#include "fetch/sha256.h"

namespace velmorine::chunk {
namespace {

constexpr size_t kBuffer = size_t{1} << 20;
// Written bytes are handed to writeback every so often, so that the flush
// before the rename finds little left.
constexpr int64_t kWriteBack = int64_t{16} << 20;

struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// The side file's tail: hashed and written in order, a buffer at a time.
class Out {
 public:
  Out(int fd, const std::string& path, fetch::Sha256& hasher) : fd_(fd), path_(path), hasher_(hasher) {
    buf_.reserve(kBuffer);
  }
  Err Add(std::string_view data) {
    while (!data.empty()) {
      const size_t take = std::min(data.size(), kBuffer - buf_.size());
      buf_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (buf_.size() == kBuffer) RETURN_IF_ERROR(Flush());
    }
    return nullptr;
  }
  Err Flush() {
    if (buf_.empty()) return nullptr;
    RETURN_IF_ERROR(WriteAll(fd_, buf_, path_));
    hasher_.Update(buf_);
    unsynced_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
    if (unsynced_ >= kWriteBack) {
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      unsynced_ = 0;
    }
    return nullptr;
  }
  std::string& buffer() { return buf_; }

 private:
  int fd_;
  const std::string& path_;
  fetch::Sha256& hasher_;
  std::string buf_;
  int64_t unsynced_ = 0;
};

}  // namespace

int64_t Plan::FetchBefore(int64_t offset) const {
  int64_t n = 0;
  for (size_t i = 0; i < New.Chunks.size() && New.Chunks[i].Offset < offset; ++i) {
    if (From[i] < 0) n += std::min<int64_t>(New.Chunks[i].Length, offset - New.Chunks[i].Offset);
  }
  return n;
}

bool Fallback(const Err& err) {
  return Is(err, fetch::ErrNoRange) || Is(err, fetch::ErrRangeNotSatisfiable) || Is(err, ErrMismatch);
}

Result<Plan> Prepare(const Context& ctx, Index idx, const std::string& oldPath,
                     const std::function<void(int64_t)>& read) {
  Plan plan;
  plan.New = std::move(idx);
  plan.From.assign(plan.New.Chunks.size(), -1);
  std::unordered_map<Digest, size_t, DigestHash> wanted;
  wanted.reserve(plan.New.Chunks.size());
  for (size_t i = 0; i < plan.New.Chunks.size(); ++i) wanted.emplace(plan.New.Chunks[i].SHA256, i);
  const Fd fd(::open(oldPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd) return Fail(PathErr("open", oldPath, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", oldPath, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathErr("open", oldPath, EINVAL));
  // A chunk may recur in the new file: each place takes it.
  std::unordered_map<Digest, int64_t, DigestHash> have;
  RETURN_IF_ERROR(Cut(ctx, fd.get(), oldPath, plan.New.P, [&](const Chunk& c) -> Err {
    if (wanted.contains(c.SHA256)) have.emplace(c.SHA256, c.Offset);
    return nullptr;
  }, read));
  for (size_t i = 0; i < plan.New.Chunks.size(); ++i) {
    const Chunk& c = plan.New.Chunks[i];
    if (auto it = have.find(c.SHA256); it != have.end()) {
      plan.From[i] = it->second;
    } else {
      plan.Fetch += c.Length;
    }
  }
  return plan;
}

Err Build(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
          const Plan& plan, const std::string& oldPath, dev_t& dev) {
  const std::string partial = t.Path + ".part";
  ASSIGN_OR_RETURN(Fd fd, fetch::openSide(partial));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return PathErr("stat", partial, errno);
  dev = st.st_dev;
  // As for any download: bytes an earlier run left whose flush now fails
  // may not be on the disk, and a side file longer than the file is no
  // prefix of it.
  if (st.st_size > 0 && (st.st_size > t.Size || ::fdatasync(fd.get()) != 0)) {
    if (::ftruncate(fd.get(), 0) != 0) return PathErr("truncate", partial, errno);
    st.st_size = 0;
  }
  fetch::Sha256 hasher;
  std::string buf(kBuffer, '\0');
  int64_t pos = 0;
  while (pos < st.st_size) {
    const ssize_t n = ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(st.st_size - pos, kBuffer)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathErr("read", partial, n < 0 ? errno : EIO);
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    pos += n;
  }
  if (::lseek(fd.get(), pos, SEEK_SET) < 0) return PathErr("seek", partial, errno);
  counter.Found(plan.FetchBefore(pos));

  const Fd old(::open(oldPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const bool haveOld = old && ::fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode);
  Out out(fd.get(), partial, hasher);
  const auto& chunks = plan.New.Chunks;
  size_t i = 0;
  while (i < chunks.size() && chunks[i].Offset + chunks[i].Length <= pos) ++i;
  for (; i < chunks.size(); ++i) {
    RETURN_IF_ERROR(ctx.Error());
    const Chunk& c = chunks[i];
    const int64_t skip = pos - c.Offset;
    if (plan.From[i] >= 0) {
      // The old copy is gone or shorter than when it was cut: the result
      // will not match, and a whole download follows.
      if (!haveOld) return ErrMismatch;
      RETURN_IF_ERROR(out.Flush());
      int64_t at = plan.From[i] + skip;
      int64_t left = c.Length - skip;
      while (left > 0) {
        std::string& b = out.buffer();
        b.resize(static_cast<size_t>(std::min<int64_t>(left, kBuffer)));
        const ssize_t n = ::pread(old.get(), b.data(), b.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return PathErr("read", oldPath, errno);
        if (n == 0) {
          b.clear();
          return ErrMismatch;
        }
        b.resize(static_cast<size_t>(n));
        RETURN_IF_ERROR(out.Flush());
        at += n;
        left -= n;
        pos += n;
      }
      continue;
    }
    // Neighbouring chunks to fetch go in one request.
    size_t j = i;
    while (j + 1 < chunks.size() && plan.From[j + 1] < 0) ++j;
    const int64_t end = chunks[j].Offset + chunks[j].Length;
    Err err = client.Range(ctx, t.URL, pos, end, [&](std::string_view data) -> Err {
      RETURN_IF_ERROR(out.Add(data));
      pos += static_cast<int64_t>(data.size());
      counter.Transferred(static_cast<int64_t>(data.size()));
      return nullptr;
    });
    // What arrived is kept: it is the file's next bytes, and a run resumed
    // later does not fetch it again.
    RETURN_IF_ERROR(out.Flush());
    RETURN_IF_ERROR(err);
    i = j;
  }
  RETURN_IF_ERROR(out.Flush());
  if (pos != t.Size || hasher.HexDigest() != t.SHA256) {
    if (::ftruncate(fd.get(), 0) != 0) return PathErr("truncate", partial, errno);
    return Wrap(ErrMismatch, fmt::format("{}: {}", Text(ErrMismatch), t.Path));
  }
  if (::fsync(fd.get()) != 0) return FlushErr(partial, errno);
  return nullptr;
}

}  // namespace velmorine::chunk
