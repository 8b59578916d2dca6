// What the update of a file from an older copy of it does, decided: the
// old copy patched where it lies, followed as the new file is built, or
// cut whole to find which of the new file's chunks it holds (and the
// blocks of the others that it holds where the chunks around them say they
// would be). The file's SHA-256 in the signed manifest stays the only
// proof whichever it is: nothing is renamed into place before the whole
// file matches it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "chunk/index.h"

namespace velmorine::chunk {

inline const Err ErrMismatch = NewError("chunk: patched file does not match the manifest");

// Bytes [Offset, Offset + Length) of the new file: from the old copy at
// From, or fetched when From is -1.
struct Piece {
  int64_t Offset = 0;
  int64_t Length = 0;
  int64_t From = -1;
  bool operator==(const Piece&) const = default;
};

// What was decided for a file whose old copy lies beside it, one of:
// Patched in place: the old copy holds the new file, proved and flushed
// (Overwrite); it only waits to be renamed into place.
struct Patched {};
// To follow: built beside the copy by following its bytes where they went
// (Follow).
struct ToFollow {
  Index New;
};
// Pieces of a cut: built beside the copy from what a cut of the whole copy
// found (Prepare, then Build).
struct CutPieces {
  Index New;
  // The new file in order, end to end; no two neighbours could be one.
  std::vector<Piece> Pieces;
  int64_t Fetch = 0;  // bytes to fetch in all

  // The bytes to fetch that lie before offset of the new file.
  int64_t FetchBefore(int64_t offset) const;
};
using Plan = std::variant<Patched, ToFollow, CutPieces>;

// Cuts the old copy with idx's parameters and finds which of idx's chunks
// it holds, then which blocks of the others; read hears the bytes read.
[[nodiscard]] Result<CutPieces> Prepare(const Context& ctx, Index idx, const std::string& oldPath,
                          const std::function<void(int64_t)>& read = nullptr);

// An error after which a whole download of the file is the way on: the
// server ignores ranges, or the result did not match.
bool Fallback(const Err& err);

// How the planner makes pieces, which the follower does too as it goes.
// An old offset minus a new one: where bytes moved; kNone for nowhere.
inline constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
// Adds bytes [offset, offset + length) from src (-1: fetched) to pieces,
// joining the last piece when the two are one.
void addPiece(std::vector<Piece>& pieces, int64_t offset, int64_t length, int64_t src);
// A chunk the old copy lacks may still hold its bytes, edited in places:
// chunk i's blocks are looked for at each of shifts, and go to pieces from
// where they were found, or fetched. fd is the old copy, oldSize bytes long;
// buf is room to read into, grown as needed.
[[nodiscard]] Err addBlocks(const Index& nw, size_t i, std::initializer_list<int64_t> shifts, int fd, const std::string& oldPath,
              int64_t oldSize, std::vector<uint8_t>& buf, std::vector<Piece>& pieces);

}  // namespace velmorine::chunk
