// Builds the new bytes of a file from an older copy of it: the chunks the
// copy already holds are read from it, and so are the blocks of other
// chunks that it holds where the chunks around them say they would be; the
// rest is fetched with Range requests (neighbours merged into one), and the
// side file grows strictly
// in order, so that it is always a prefix of the new file — resumable by
// this road or by a whole download alike. The file's SHA-256 in the signed
// manifest stays the only proof: nothing is renamed into place before the
// whole side file matches it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "chunk/index.h"
#include "fetch/client.h"

namespace velmorine::chunk {

inline const Err ErrMismatch = NewError("chunk: patched file does not match the manifest");
inline const Err ErrNotInPlace = NewError("chunk: the new bytes do not lie where the old ones did");
inline const Err ErrLost = NewError("chunk: the old bytes are not near where the new file wants them");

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
Result<CutPieces> Prepare(const Context& ctx, Index idx, const std::string& oldPath,
                     const std::function<void(int64_t)>& read = nullptr);

// Builds t.Path + ".part" by plan, resuming from what it holds: complete,
// flushed and matching t.SHA256 when it returns null. dev is its file
// system. Transferred bytes go to counter, and so (as found) do those of a
// resumed prefix that the plan fetches.
Err Build(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
          const CutPieces& plan, const std::string& oldPath, dev_t& dev);

// Builds t.Path + ".part" as Build does, without cutting the old copy
// first: each chunk of idx is compared with the old bytes where the chunks
// before it put theirs, and only a chunk that is not there makes it look at
// the old bytes around for where they went. ErrLost, the side file holding
// what was built so far, when the old bytes are not near (a long stretch of
// new bytes, old ones moved far): Build from a cut of the whole copy then
// goes on from there.
Err Follow(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
           const Index& idx, const std::string& oldPath, dev_t& dev);

// Patches the old copy into t in one pass, for a new version whose bytes
// kept their places (overwrites, a damaged copy): each chunk of idx is
// compared with the old bytes at its offset, the blocks that differ are
// fetched into it there, and the result is hashed whole as it becomes
// final; a new end past the copy's is fetched onto it, in room the caller
// made sure of. Null: it holds t's bytes, flushed, for the caller to
// rename. ErrNotInPlace, with at most a few MiB written, when the copy is
// shared, or when old bytes turn up at other places of the new file: then
// following them (Follow) does better. read hears the bytes compared.
Err Overwrite(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
              const Index& idx, const std::string& oldPath, dev_t& dev, const std::function<void(int64_t)>& read = nullptr);

// An error after which a whole download of the file is the way on: the
// server ignores ranges, or the result did not match.
bool Fallback(const Err& err);

}  // namespace velmorine::chunk
