// A file's chunk index: the chunker's parameters and, for each chunk in
// order, its length and SHA-256 (its offset is the sum of the lengths
// before it). Little-endian binary, 36 bytes a chunk:
//
//   "VMCI" u8 version(1) u8[3] zero  u32 min u32 avg u32 max
//   u64 file size  u64 chunk count   then per chunk: u32 length, 32 bytes digest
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

struct Index {
  Params P;
  int64_t Size = 0;
  std::vector<Chunk> Chunks;
};

constexpr size_t kHeader = 36;
constexpr size_t kEntry = 36;

std::string Encode(const Index& idx);
// Decodes data as the index of a file of size bytes; ErrBadIndex unless
// every rule holds.
Result<Index> Decode(std::string_view data, int64_t size);
// Checks data against the manifest's size and digest, then decodes it.
Result<Index> Open(std::string_view data, int64_t indexSize, std::string_view indexSHA256, int64_t size);
// The index of bytes in memory (tests, benchmarks).
Index Of(std::string_view data, const Params& p);
// The index of the open file fd, read from its position to its end.
Result<Index> Make(const Context& ctx, int fd, const std::string& path, const Params& p);

}  // namespace velmorine::chunk
