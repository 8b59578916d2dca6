// A file's chunk index: the chunker's parameters and, for each chunk in
// order, its length, its SHA-256 (its offset is the sum of the lengths
// before it) and short digests of the fixed blocks inside it, so that a
// chunk the old copy lacks as a whole can still be taken from it block by
// block. Little-endian binary:
//
//   "VMCI" u8 version(2) u8 log2(block size) u8 block digest length u8 zero
//   u32 min u32 avg u32 max  u64 file size  u64 chunk count
//   then per chunk: u32 length, 32 bytes SHA-256, and for each block from
//   the chunk's start (the last one short) the first D bytes of its SHA-256
//
// It comes from the download server and is trusted only through its digest
// in the signed manifest: that is checked before a byte is decoded, and the
// decoder still takes nothing on faith.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "chunk/chunker.h"

namespace velmorine::chunk {

inline const Err ErrBadIndex = NewError("chunk: bad index");

// An index whose chunks would take a file's update more memory than this
// (Buffers) is refused: four files are updated at once.
inline constexpr int64_t kMaxBuffers = int64_t{16} << 20;

// Blocks inside chunks: their size and how much of their SHA-256 is kept.
struct Blocks {
  uint32_t Size = 0;
  uint32_t Digest = 0;
  bool operator==(const Blocks&) const = default;
};
// What the publisher's tool writes for chunks of p in a file of size bytes.
// A 12-byte change (an archive member's new timestamp) costs a block: 16
// KiB blocks fetched 16.2 MB for a repack of 1,000 members of a 256 MiB
// archive, 2 KiB ones 2.4 MB. But the block digests are the index's bulk
// and grow with the file, while a coarser block costs only per edit: up to
// 512 MiB blocks are 2 KiB, above 4 KiB (an index of 0.79 MB per 256 MiB,
// and 1.86 MB per GiB instead of 3.7 at 2 KiB), as zsync chooses too. 5
// bytes of digest make a false match (which would only cost a whole
// download: the file's SHA-256 stays the proof) about one in 10^6 per
// update of a 1 GiB file. See `delta_bench average`.
Blocks DefaultBlocks(const Params& p, int64_t size);
// Null for block settings the index can hold (a power of two from 256
// bytes to the chunks' maximum, 4 to 32 bytes of digest).
[[nodiscard]] Err CheckBlocks(const Params& p, const Blocks& b);

struct Index {
  Params P;
  Blocks B;
  int64_t Size = 0;
  std::vector<Chunk> Chunks;
  // The block digests of every chunk in file order, B.Digest bytes each;
  // chunk i's first block is FirstBlock[i].
  std::string BlockDigests;
  std::vector<uint64_t> FirstBlock;

  uint64_t BlockCount(size_t chunk) const { return (Chunks[chunk].Length + B.Size - 1) / B.Size; }
  std::string_view BlockDigest(size_t chunk, uint64_t block) const {
    return std::string_view(BlockDigests).substr((FirstBlock[chunk] + block) * B.Digest, B.Digest);
  }
};

constexpr size_t kHeader = 36;
constexpr size_t kEntry = 36;  // per chunk, before its block digests

// The kept part of the SHA-256 of a block.
std::string BlockDigest(const Blocks& b, const uint8_t* data, size_t n);

std::string Encode(const Index& idx);
// Decodes data as the index of a file of size bytes; ErrBadIndex unless
// every rule holds, kMaxBuffers among them.
[[nodiscard]] Result<Index> Decode(std::string_view data, int64_t size);
// Checks data against the manifest's size and digest, then decodes it.
[[nodiscard]] Result<Index> Open(std::string_view data, int64_t indexSize, std::string_view indexSHA256, int64_t size);
// The index of bytes in memory (tests, benchmarks), with DefaultBlocks.
Index Of(std::string_view data, const Params& p);
Index Of(std::string_view data, const Params& p, const Blocks& b);
// The index of the open file fd, read from its position to its end, with
// DefaultBlocks for that length.
[[nodiscard]] Result<Index> Make(const Context& ctx, int fd, const std::string& path, const Params& p);
[[nodiscard]] Result<Index> Make(const Context& ctx, int fd, const std::string& path, const Params& p, const Blocks& b);

}  // namespace velmorine::chunk
