/*
 * Works out, from a cut of the old copy, which bytes of the new file that copy can supply. Prepare
 * records each new chunk the cut finds, at its own offset or anywhere else. For the remaining
 * chunks it calls addBlocks to try single blocks at nearby shifts. Every decision goes through
 * addPiece, which merges neighbours, so CutPieces lists the new file end to end.
 */
#include "chunk/plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/fs.h"
#include "fetch/client.h"

namespace velmorine::chunk {

// Pieces must be added in file order: the offset is not checked, and a merge only grows the last
// piece. Two fetched pieces always merge; two old ones merge only when their old bytes are
// contiguous, e.g. last {0, 100, From 500} and src 600 becomes length 200.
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

// Earlier shifts win: a block found at one shift is not compared again, and once every block is
// found the rest are skipped. Blocks found at no shift become fetched pieces.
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
    // Clips to the old copy's bounds while keeping bytes at their chunk position in buf: at = -100
    // reads into buf + 100, and block 0 (bo = -100 < lo) is not compared.
    const int64_t lo = std::max<int64_t>(at, 0), hi = std::min<int64_t>(at + c.Length, oldSize);
    if (lo >= hi) continue;
    const auto want = static_cast<size_t>(hi - lo);
    size_t got = 0;
    RETURN_IF_ERROR(PreadAll(fd, buf.data() + (lo - at), want, lo, oldPath, got));
    const int64_t end = lo + static_cast<int64_t>(got);
    for (uint64_t b = 0; b < blocks; ++b) {
      const int64_t bo = at + static_cast<int64_t>(b * nw.B.Size);
      const int64_t bl = std::min<int64_t>(nw.B.Size, c.Length - static_cast<int64_t>(b * nw.B.Size));
      // A block reaching past the bytes actually read is left to fetch.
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


// Pieces are in order, so the loop stops at the first one starting at or past offset. A fetched
// piece straddling offset counts only its front: {100, 50, -1} with offset 120 adds 20.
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
  // The cut hands old chunks over in order, so next only moves forward. have keeps the first old
  // offset of each digest, since emplace never overwrites.
  RETURN_IF_ERROR(Cut(ctx, fd.get(), oldPath, nw.P, [&](const Chunk& c, std::string_view) -> Err {
    if (wanted.contains(c.SHA256)) have.emplace(c.SHA256, c.Offset);
    while (next < n && nw.Chunks[next].Offset < c.Offset) ++next;
    if (next < n && nw.Chunks[next].Offset == c.Offset && nw.Chunks[next].SHA256 == c.SHA256) samePlace[next] = true;
    // Ends as the end of the last chunk cut, the size addBlocks clips against.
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
  // The shift of the nearest reused chunk after i, or kNone when none follows.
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
    // The shifts are tried in this order: the last reused chunk's, then the next one's, then zero.
    RETURN_IF_ERROR(addBlocks(nw, i, {lastShift, nextShift[i], 0}, fd.get(), oldPath, oldSize, buf, plan.Pieces));
  }
  for (const Piece& p : plan.Pieces) plan.Fetch += p.From < 0 ? p.Length : 0;
  return plan;
}

}  // namespace velmorine::chunk
