#include "chunk/patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs.h"
#include "fetch/sha256.h"
#include "fetch/sink.h"

namespace velmorine::chunk {
namespace {

constexpr size_t kBuffer = size_t{1} << 20;

}  // namespace

int64_t Plan::FetchBefore(int64_t offset) const {
  int64_t n = 0;
  for (size_t i = 0; i < Pieces.size() && Pieces[i].Offset < offset; ++i) {
    if (Pieces[i].From < 0) n += std::min<int64_t>(Pieces[i].Length, offset - Pieces[i].Offset);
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
  const Index& nw = plan.New;
  std::unordered_map<Digest, size_t, DigestHash> wanted;
  wanted.reserve(nw.Chunks.size());
  for (size_t i = 0; i < nw.Chunks.size(); ++i) wanted.emplace(nw.Chunks[i].SHA256, i);
  const Fd fd(::open(oldPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd) return Fail(PathErr("open", oldPath, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(PathErr("stat", oldPath, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathErr("open", oldPath, EINVAL));
  // A chunk may recur in the new file: each place takes it, from the same
  // place in the old copy when it is there (a patch in place needs that).
  std::unordered_map<Digest, int64_t, DigestHash> have;
  const size_t n = nw.Chunks.size();
  std::vector<bool> samePlace(n);
  size_t next = 0;  // the first new chunk not ending before the old chunk at hand
  int64_t oldSize = 0;
  RETURN_IF_ERROR(Cut(ctx, fd.get(), oldPath, nw.P, [&](const Chunk& c, std::string_view) -> Err {
    if (wanted.contains(c.SHA256)) have.emplace(c.SHA256, c.Offset);
    while (next < n && nw.Chunks[next].Offset < c.Offset) ++next;
    if (next < n && nw.Chunks[next].Offset == c.Offset && nw.Chunks[next].SHA256 == c.SHA256) samePlace[next] = true;
    oldSize = c.Offset + c.Length;
    return nullptr;
  }, read));

  std::vector<int64_t> from(n, -1);
  for (size_t i = 0; i < n; ++i) {
    if (samePlace[i]) {
      from[i] = nw.Chunks[i].Offset;
    } else if (auto it = have.find(nw.Chunks[i].SHA256); it != have.end()) {
      from[i] = it->second;
    }
  }
  // A chunk the old copy lacks may still hold its bytes, edited in places:
  // its blocks are looked for where the reused chunks before and after it
  // put them (their shift, old offset - new offset), and where they were.
  constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> nextShift(n, kNone);
  for (size_t i = n; i-- > 0;) {
    if (i + 1 < n) nextShift[i] = from[i + 1] >= 0 ? from[i + 1] - nw.Chunks[i + 1].Offset : nextShift[i + 1];
  }
  std::vector<uint8_t> buf(nw.P.Max);
  std::vector<int64_t> blockFrom;
  int64_t lastShift = kNone;
  auto add = [&plan](int64_t offset, int64_t length, int64_t src) {
    if (!plan.Pieces.empty()) {
      Piece& l = plan.Pieces.back();
      if ((l.From < 0 && src < 0) || (l.From >= 0 && src >= 0 && l.From + l.Length == src)) {
        l.Length += length;
        return;
      }
    }
    plan.Pieces.push_back({offset, length, src});
  };
  for (size_t i = 0; i < n; ++i) {
    const Chunk& c = nw.Chunks[i];
    if (from[i] >= 0) {
      add(c.Offset, c.Length, from[i]);
      lastShift = from[i] - c.Offset;
      continue;
    }
    RETURN_IF_ERROR(ctx.Error());
    const uint64_t blocks = nw.BlockCount(i);
    blockFrom.assign(blocks, -1);
    uint64_t found = 0;
    int64_t tried[3];
    int ntried = 0;
    for (int64_t shift : {lastShift, nextShift[i], int64_t{0}}) {
      if (shift == kNone || found == blocks || std::find(tried, tried + ntried, shift) != tried + ntried) continue;
      tried[ntried++] = shift;
      // The part of the chunk's bytes at this shift that the old copy has.
      const int64_t at = c.Offset + shift;
      const int64_t lo = std::max<int64_t>(at, 0), hi = std::min<int64_t>(at + c.Length, oldSize);
      if (lo >= hi) continue;
      const auto want = static_cast<size_t>(hi - lo);
      size_t got = 0;
      RETURN_IF_ERROR(PreadAll(fd.get(), buf.data() + (lo - at), want, lo, oldPath, got));
      const int64_t end = lo + static_cast<int64_t>(got);
      for (uint64_t b = 0; b < blocks; ++b) {
        const int64_t bo = at + static_cast<int64_t>(b * nw.B.Size);
        const int64_t bl = std::min<int64_t>(nw.B.Size, c.Length - static_cast<int64_t>(b * nw.B.Size));
        if (blockFrom[b] >= 0 || bo < lo || bo + bl > end) continue;
        if (BlockDigest(nw.B, buf.data() + (bo - at), static_cast<size_t>(bl)) == nw.BlockDigest(i, b)) {
          blockFrom[b] = bo;
          ++found;
        }
      }
    }
    for (uint64_t b = 0; b < blocks; ++b) {
      const int64_t off = static_cast<int64_t>(b * nw.B.Size);
      add(c.Offset + off, std::min<int64_t>(nw.B.Size, c.Length - off), blockFrom[b]);
    }
  }
  for (const Piece& p : plan.Pieces) plan.Fetch += p.From < 0 ? p.Length : 0;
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
  // Written and hashed on threads of their own, as a download is, while
  // this one reads and fetches the next pieces.
  // Bytes read from the old copy are not transferred: Build counts only
  // what it fetches.
  fetch::Quiet quiet;
  fetch::Sink sink(fd.get(), partial, hasher, quiet, t.Size - pos >= fetch::kSinkWriteBack);
  std::string out;
  out.reserve(fetch::kSinkChunk);
  Err err = [&]() -> Err {
    for (const Piece& p : plan.Pieces) {
      if (p.Offset + p.Length <= pos) continue;
      RETURN_IF_ERROR(ctx.Error());
      const int64_t skip = pos - p.Offset;
      if (p.From >= 0) {
        // The old copy is gone or shorter than when it was cut: the result
        // will not match, and a whole download follows.
        if (!haveOld) return ErrMismatch;
        int64_t at = p.From + skip;
        int64_t left = p.Length - skip;
        while (left > 0) {
          const size_t had = out.size();
          out.resize(had + static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(fetch::kSinkChunk - had))));
          const ssize_t n = ::pread(old.get(), out.data() + had, out.size() - had, at);
          if (n <= 0) out.resize(had);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return PathErr("read", oldPath, errno);
          if (n == 0) return ErrMismatch;
          out.resize(had + static_cast<size_t>(n));
          if (out.size() == fetch::kSinkChunk) RETURN_IF_ERROR(sink.Push(out));
          at += n;
          left -= n;
          pos += n;
        }
        continue;
      }
      RETURN_IF_ERROR(client.Range(ctx, t.URL, pos, p.Offset + p.Length, [&](std::string_view data) -> Err {
        RETURN_IF_ERROR(sink.Append(out, data));
        pos += static_cast<int64_t>(data.size());
        counter.Transferred(static_cast<int64_t>(data.size()));
        return nullptr;
      }));
    }
    return nullptr;
  }();
  // Whichever way the pieces ended, what was gathered is written: it is the
  // file's next bytes (fetched ones too), and a run resumed later, or the
  // whole download after a mismatch, does not fetch it again. The sink's
  // own error wins: after a failed flush nothing it covered is kept, and
  // the file's later flushes would not report it again.
  RETURN_IF_ERROR(sink.Finish(&out));
  RETURN_IF_ERROR(err);
  if (pos != t.Size || hasher.HexDigest() != t.SHA256) {
    if (::ftruncate(fd.get(), 0) != 0) return PathErr("truncate", partial, errno);
    return Wrap(ErrMismatch, fmt::format("{}: {}", Text(ErrMismatch), t.Path));
  }
  if (::fsync(fd.get()) != 0) return FlushErr(partial, errno);
  return nullptr;
}

bool InPlace(const Plan& plan) {
  return std::all_of(plan.Pieces.begin(), plan.Pieces.end(), [](const Piece& p) { return p.From < 0 || p.From == p.Offset; });
}

Err Patch(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
          const Plan& plan, const std::string& oldPath, dev_t& dev) {
  if (!InPlace(plan)) return Wrap(ErrMismatch, fmt::format("{}: {}: pieces move", Text(ErrMismatch), t.Path));
  const Fd fd(::open(oldPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd) return PathErr("open", oldPath, errno);
  if (::fstat(fd.get(), &st) != 0) return PathErr("stat", oldPath, errno);
  // Never written into while another name shows it.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Wrap(ErrMismatch, fmt::format("{}: {}: shared", Text(ErrMismatch), oldPath));
  dev = st.st_dev;
  // Bytes an earlier run wrote into it whose flush now fails may not be on
  // the disk: the copy is no source any more, as a side file would restart.
  if (::fdatasync(fd.get()) != 0) {
    return Wrap(ErrMismatch, fmt::format("{}: {}: {}", Text(ErrMismatch), oldPath, Text(FlushErr(oldPath, errno))));
  }
  for (const Piece& p : plan.Pieces) {
    if (p.From >= 0) continue;
    RETURN_IF_ERROR(ctx.Error());
    int64_t pos = p.Offset;
    Err err = client.Range(ctx, t.URL, p.Offset, p.Offset + p.Length, [&](std::string_view data) -> Err {
      RETURN_IF_ERROR(PwriteAll(fd.get(), data, pos, oldPath));
      pos += static_cast<int64_t>(data.size());
      counter.Transferred(static_cast<int64_t>(data.size()));
      return nullptr;
    });
    RETURN_IF_ERROR(err);
  }
  if (st.st_size != t.Size && ::ftruncate(fd.get(), t.Size) != 0) return PathErr("truncate", oldPath, errno);
  // The whole result is the proof, read back once.
  fetch::Sha256 hasher;
  std::string buf(kBuffer, '\0');
  int64_t pos = 0;
  for (;;) {
    if ((pos & ((int64_t{64} << 20) - 1)) == 0) RETURN_IF_ERROR(ctx.Error());
    const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErr("read", oldPath, errno);
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    pos += n;
  }
  if (pos != t.Size || hasher.HexDigest() != t.SHA256) return Wrap(ErrMismatch, fmt::format("{}: {}", Text(ErrMismatch), t.Path));
  if (::fdatasync(fd.get()) != 0) return FlushErr(oldPath, errno);
  return nullptr;
}

}  // namespace velmorine::chunk
