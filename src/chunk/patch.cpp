#include "chunk/patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs.h"
#include "durable/side.h"
#include "durable/sink.h"

namespace velmorine::chunk {
namespace {

constexpr size_t kBuffer = size_t{1} << 20;
constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

// Adds bytes [offset, offset + length) from src (-1: fetched) to pieces,
// joining the last piece when the two are one.
void addPiece(std::vector<Piece>& pieces, int64_t offset, int64_t length, int64_t src) {
  if (!pieces.empty()) {
    Piece& l = pieces.back();
    if ((l.From < 0 && src < 0) || (l.From >= 0 && src >= 0 && l.From + l.Length == src)) {
      l.Length += length;
      return;
    }
  }
  pieces.push_back({offset, length, src});
}

// A chunk the old copy lacks may still hold its bytes, edited in places:
// its blocks are looked for at each of shifts (old offset - new offset; kNone
// for none), and go to pieces from where they were found, or fetched.
Err addBlocks(const Index& nw, size_t i, std::initializer_list<int64_t> shifts, int fd, const std::string& oldPath,
              int64_t oldSize, std::vector<uint8_t>& buf, std::vector<Piece>& pieces) {
  const Chunk& c = nw.Chunks[i];
  const uint64_t blocks = nw.BlockCount(i);
  std::vector<int64_t> blockFrom(blocks, -1);
  buf.resize(std::max<size_t>(buf.size(), c.Length));
  uint64_t found = 0;
  std::vector<int64_t> tried;
  for (int64_t shift : shifts) {
    if (shift == kNone || found == blocks || std::find(tried.begin(), tried.end(), shift) != tried.end()) continue;
    tried.push_back(shift);
    // The part of the chunk's bytes at this shift that the old copy has.
    const int64_t at = c.Offset + shift;
    const int64_t lo = std::max<int64_t>(at, 0), hi = std::min<int64_t>(at + c.Length, oldSize);
    if (lo >= hi) continue;
    const auto want = static_cast<size_t>(hi - lo);
    size_t got = 0;
    RETURN_IF_ERROR(PreadAll(fd, buf.data() + (lo - at), want, lo, oldPath, got));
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
    addPiece(pieces, c.Offset + off, std::min<int64_t>(nw.B.Size, c.Length - off), blockFrom[b]);
  }
  return nullptr;
}

}  // namespace

int64_t CutPieces::FetchBefore(int64_t offset) const {
  int64_t n = 0;
  for (size_t i = 0; i < Pieces.size() && Pieces[i].Offset < offset; ++i) {
    if (Pieces[i].From < 0) n += std::min<int64_t>(Pieces[i].Length, offset - Pieces[i].Offset);
  }
  return n;
}

bool Fallback(const Err& err) {
  return Is(err, fetch::ErrNoRange) || Is(err, fetch::ErrRangeNotSatisfiable) || Is(err, ErrMismatch);
}

Result<CutPieces> Prepare(const Context& ctx, Index idx, const std::string& oldPath,
                          const std::function<void(int64_t)>& read) {
  CutPieces plan;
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
  // place in the old copy when it is there, so that reads keep their order.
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
  // A chunk the old copy lacks is looked for block by block where the
  // reused chunks before and after it put its bytes, and where they were.
  std::vector<int64_t> nextShift(n, kNone);
  for (size_t i = n; i-- > 0;) {
    if (i + 1 < n) nextShift[i] = from[i + 1] >= 0 ? from[i + 1] - nw.Chunks[i + 1].Offset : nextShift[i + 1];
  }
  std::vector<uint8_t> buf(nw.P.Max);
  int64_t lastShift = kNone;
  for (size_t i = 0; i < n; ++i) {
    const Chunk& c = nw.Chunks[i];
    if (from[i] >= 0) {
      addPiece(plan.Pieces, c.Offset, c.Length, from[i]);
      lastShift = from[i] - c.Offset;
      continue;
    }
    RETURN_IF_ERROR(ctx.Error());
    RETURN_IF_ERROR(addBlocks(nw, i, {lastShift, nextShift[i], 0}, fd.get(), oldPath, oldSize, buf, plan.Pieces));
  }
  for (const Piece& p : plan.Pieces) plan.Fetch += p.From < 0 ? p.Length : 0;
  return plan;
}

namespace {

// The pieces of the new file in order, from the one that holds offset pos
// on: false once there are none left.
using NextFunc = std::function<Result<bool>(int64_t pos, Piece& p)>;

// Builds the side file from next's pieces, after the prefix it holds, whose
// bytes the plan fetches (fetchedBefore) are counted as found.
Err build(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
          const std::string& oldPath, dev_t& dev, const std::function<int64_t(int64_t)>& fetchedBefore,
          const NextFunc& next) {
  ASSIGN_OR_RETURN(durable::SideFile side, durable::SideFile::Resume(t.Path + ".part", t.Size));
  dev = side.dev();
  int64_t pos = side.kept();
  counter.Found(fetchedBefore(pos));

  const Fd old(::open(oldPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  const bool haveOld = old && ::fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode);
  // Written and hashed on threads of their own, as a download is, while
  // this one reads and fetches the next pieces.
  // Bytes read from the old copy are not transferred: Build counts only
  // what it fetches.
  durable::Sink sink(side, t.Size - pos >= durable::kSinkWriteBack);
  std::string out;
  out.reserve(durable::kSinkChunk);
  Err err = [&]() -> Err {
    for (Piece p; pos < t.Size;) {
      ASSIGN_OR_RETURN(const bool more, next(pos, p));
      if (!more) break;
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
          out.resize(had + static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(durable::kSinkChunk - had))));
          const ssize_t n = ::pread(old.get(), out.data() + had, out.size() - had, at);
          if (n <= 0) out.resize(had);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return PathErr("read", oldPath, errno);
          if (n == 0) return ErrMismatch;
          out.resize(had + static_cast<size_t>(n));
          if (out.size() == durable::kSinkChunk) RETURN_IF_ERROR(sink.Push(out));
          at += n;
          left -= n;
          pos += n;
        }
        continue;
      }
      counter.Planned(p.Offset + p.Length - pos);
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
  // A side file that does not hash to the file's digest is emptied: it is
  // no prefix of the file.
  Err e = side.Finish(t.SHA256);
  if (As<durable::DigestError>(e) != nullptr) return Wrap(ErrMismatch, fmt::format("{}: {}", Text(ErrMismatch), t.Path));
  return e;
}

}  // namespace

Err Build(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
          const CutPieces& plan, const std::string& oldPath, dev_t& dev) {
  size_t k = 0;
  return build(ctx, client, counter, t, oldPath, dev, [&plan](int64_t pos) { return plan.FetchBefore(pos); },
               [&](int64_t, Piece& p) -> Result<bool> {
                 if (k == plan.Pieces.size()) return false;
                 p = plan.Pieces[k++];
                 return true;
               });
}

namespace {

// Old bytes looked at around a chunk that is not where it was expected: at
// least this long, and longer stretches of new bytes give the road up.
constexpr int64_t kLook = int64_t{1} << 20;
// A piece from the old copy is handed on at this length at most, about a
// buffer of the writer's: its bytes are written while the next ones are
// compared (handed on 4 MiB at a time, the writer waited for the comparing
// a good part of the time: 1.9 s for an insertion into 1 GiB, against 1.5).
constexpr int64_t kHandOn = int64_t{256} << 10;

// The new bytes it fetches without a cut of the whole copy, in chunks.
constexpr int64_t kFetchAlone = 128;

// Finds the new file's pieces as the build goes, where the old bytes lie
// now: each chunk is compared with the old bytes at the shift (old offset -
// new offset) of the chunks before it. A chunk that is not there sends a
// look at the old bytes around, cut as the new file was, for the chunks
// after it: their shift is where the bytes went on (an insertion, a
// deletion), and the chunk's own blocks are looked for at both shifts.
class Follower {
 public:
  Follower(const Index& idx, int fd, const std::string& path, int64_t oldSize)
      : idx_(idx), fd_(fd), path_(path), oldSize_(oldSize), buf_(idx.P.Max) {}

  Result<bool> Next(int64_t pos, Piece& p) {
    if (!started_) {
      // A resumed side file: the chunks it holds whole are not looked at.
      next_ = static_cast<size_t>(std::upper_bound(idx_.Chunks.begin(), idx_.Chunks.end(), pos,
                                                   [](int64_t o, const Chunk& c) { return o < c.Offset + c.Length; }) -
                                  idx_.Chunks.begin());
      started_ = true;
    }
    // Pieces handed on are let go: they are one per 256 KiB of the file.
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    // The last piece may still grow with the next chunk.
    while (pieces_.size() < 2 && next_ < idx_.Chunks.size()) RETURN_IF_ERROR(decide());
    if (pieces_.empty()) return false;
    p = pieces_[head_++];
    return true;
  }

 private:
  // Whether chunk i's bytes lie in the old copy at from.
  Result<bool> at(size_t i, int64_t from) {
    const Chunk& c = idx_.Chunks[i];
    if (from < 0 || from + c.Length > oldSize_) return false;
    size_t got = 0;
    RETURN_IF_ERROR(PreadAll(fd_, buf_.data(), c.Length, from, path_, got));
    // Shorter than when it was opened: the result will not match.
    if (got != c.Length) return Fail(Wrap(ErrMismatch, fmt::format("{}: {}: shrank", Text(ErrMismatch), path_)));
    return Hash(buf_.data(), got) == c.SHA256;
  }

  void add(int64_t offset, int64_t length, int64_t src) {
    if (src >= 0 && !pieces_.empty() && pieces_.back().From >= 0 && pieces_.back().Length + length > kHandOn) {
      pieces_.push_back({offset, length, src});
      return;
    }
    addPiece(pieces_, offset, length, src);
  }

  // Cuts the old bytes from from on as the new file was cut, and keeps where
  // each chunk the new file holds lies. The first cut from an arbitrary
  // offset is not the file's own and is skipped.
  Err look(int64_t from) {
    from = std::max<int64_t>(from, 0);
    // Bytes looked at already are not looked at again: a look goes on from
    // the end of the one it starts in, unless that one reached far enough.
    if (auto l = looked_.upper_bound(from); l != looked_.begin() && std::prev(l)->second > from) {
      if (std::prev(l)->second >= from + kLook / 2) return nullptr;
      from = std::prev(l)->second;
    }
    if (from >= oldSize_) return nullptr;
    if (wanted_.empty()) {
      wanted_.reserve(idx_.Chunks.size());
      for (const Chunk& c : idx_.Chunks) wanted_.insert(c.SHA256);
      window_.resize(static_cast<size_t>(std::max<int64_t>(kLook, int64_t{2} * idx_.P.Max)));
    }
    ASSIGN_OR_RETURN(const Window w, CutWindow(idx_.P, fd_, path_, from, oldSize_, window_, [&](const Digest& d, int64_t off) {
      if (wanted_.contains(d)) found_.emplace(d, off);
      return false;
    }));
    looked_[from] = w.End;
    return nullptr;
  }

  // The shift of the first chunk after i found by a look, near enough to
  // tell where i's bytes went; kNone when there is none.
  int64_t anchor(size_t i) const {
    const int64_t until = idx_.Chunks[i].Offset + int64_t{2} * static_cast<int64_t>(window_.size());
    for (size_t j = i + 1; j < idx_.Chunks.size() && idx_.Chunks[j].Offset < until; ++j) {
      if (auto f = found_.find(idx_.Chunks[j].SHA256); f != found_.end()) return f->second - idx_.Chunks[j].Offset;
    }
    return kNone;
  }

  Err decide() {
    const size_t i = next_++;
    const Chunk& c = idx_.Chunks[i];
    ASSIGN_OR_RETURN(const bool here, at(i, c.Offset + shift_));
    if (here) {
      add(c.Offset, c.Length, c.Offset + shift_);
      return nullptr;
    }
    // Looked for where the chunks before it put the bytes, and where the
    // file's end puts them (a stretch put in or taken out longer than a
    // look).
    int64_t next = anchor(i);
    if (next == kNone) {
      RETURN_IF_ERROR(look(c.Offset + shift_));
      RETURN_IF_ERROR(look(c.Offset + oldSize_ - idx_.Size));
      next = anchor(i);
    }
    if (next != kNone && next != shift_) {
      ASSIGN_OR_RETURN(const bool there, at(i, c.Offset + next));
      if (there) {
        shift_ = next;
        add(c.Offset, c.Length, c.Offset + shift_);
        return nullptr;
      }
    }
    // New bytes longer than a look, or old ones from far away: only a cut
    // of the whole copy can tell which.
    if (next == kNone && idx_.Size - (c.Offset + c.Length) >= kLook) {
      return Wrap(ErrLost, fmt::format("{}: {} at {}", Text(ErrLost), path_, c.Offset));
    }
    std::vector<Piece> blocks;
    RETURN_IF_ERROR(addBlocks(idx_, i, {shift_, next, 0}, fd_, path_, oldSize_, buf_, blocks));
    for (const Piece& b : blocks) fetches_ += b.From < 0 ? b.Length : 0;
    // Bytes the old copy may hold far from here (parts of it moved): past a
    // few chunks' worth, a cut of the whole copy is worth its pass.
    if (fetches_ > kFetchAlone * static_cast<int64_t>(idx_.P.Avg)) {
      return Wrap(ErrLost, fmt::format("{}: {} at {}: many new bytes", Text(ErrLost), path_, c.Offset));
    }
    for (const Piece& b : blocks) add(b.Offset, b.Length, b.From);
    if (next != kNone) shift_ = next;
    return nullptr;
  }

  const Index& idx_;
  const int fd_;
  const std::string& path_;
  const int64_t oldSize_;
  std::vector<uint8_t> buf_, window_;
  std::vector<Piece> pieces_;
  size_t head_ = 0;  // pieces_ before it are handed on
  size_t next_ = 0;  // the next chunk to decide
  bool started_ = false;
  int64_t shift_ = 0;
  int64_t fetches_ = 0;  // bytes it chose to fetch
  std::unordered_set<Digest, DigestHash> wanted_;
  std::unordered_map<Digest, int64_t, DigestHash> found_;  // the first old offset each was found at
  std::map<int64_t, int64_t> looked_;                    // old bytes looked at, start to end
};

}  // namespace

Err Follow(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
           const Index& idx, const std::string& oldPath, dev_t& dev) {
  const Fd fd(::open(oldPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  // Gone or no file: nothing to build from, and a whole download follows.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Wrap(ErrMismatch, fmt::format("{}: {}: no old copy", Text(ErrMismatch), oldPath));
  }
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Follower f(idx, fd.get(), oldPath, st.st_size);
  return build(ctx, client, counter, t, oldPath, dev, [](int64_t) { return int64_t{0}; },
               [&f](int64_t pos, Piece& p) { return f.Next(pos, p); });
}

}  // namespace velmorine::chunk
