#include "chunk/follow.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "chunk/build.h"
#include "chunk/plan.h"

namespace velmorine::chunk {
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
  return BuildFrom(ctx, client, counter, t, oldPath, dev, [](int64_t) { return int64_t{0}; },
                   [&f](int64_t pos, Piece& p) { return f.Next(pos, p); });
}


}  // namespace velmorine::chunk
