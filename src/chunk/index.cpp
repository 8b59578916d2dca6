/*
 * Builds, writes and reads chunk indexes. Of and Make cut bytes into chunks (CutPoint in memory,
 * Cut from a descriptor) and record each chunk together with its block digests through addBlocks,
 * so Chunks, FirstBlock and BlockDigests grow in step. Encode lays an index out in the
 * little-endian format. Decode parses it back, checking parameters, sizes and counts against the
 * bytes actually present before anything is reserved. Open first compares the data's length and
 * SHA-256 with the manifest's values, then decodes.
 */
#include "chunk/index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"

namespace velmorine::chunk {
namespace {

constexpr char kMagic[4] = {'V', 'M', 'C', 'I'};
constexpr uint8_t kVersion = 2;
constexpr uint32_t kMinBlock = 256;
constexpr uint32_t kMinDigest = 4, kMaxDigest = 32;

// Little-endian: put32 of 0x01020304 appends the bytes 04 03 02 01.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Reads n bytes at `at`, least significant first; the caller must have checked that they lie
// inside d.
uint64_t get(std::string_view d, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(d[at + static_cast<size_t>(i)])} << (8 * i);
  return v;
}
// The wrap keeps Is(err, ErrBadIndex) true while the text reads "chunk: bad index: why".
Err bad(std::string why) { return Wrap(ErrBadIndex, fmt::format("{}: {}", Text(ErrBadIndex), why)); }

// Appends the block digests of one chunk's bytes.
void addBlocks(Index& idx, const uint8_t* data, size_t n) {
  // The chunk's first block number is the count of digests already stored, so it must be taken
  // before this chunk's digests are appended.
  idx.FirstBlock.push_back(idx.BlockDigests.size() / idx.B.Digest);
  // A chunk of 5000 bytes with 2048-byte blocks gets digests for blocks at 0, 2048 and 4096, the
  // last covering 904 bytes.
  for (size_t at = 0; at < n; at += idx.B.Size) {
    idx.BlockDigests += BlockDigest(idx.B, data + at, std::min<size_t>(idx.B.Size, n - at));
  }
}

}  // namespace

Blocks DefaultBlocks(const Params& p, int64_t size) {
  // A file of exactly 512 MiB still gets 2048; the cap at p.Max keeps a block within a chunk's
  // largest length.
  const uint32_t block = size > (int64_t{512} << 20) ? 4096 : 2048;
  return Blocks{std::min<uint32_t>(block, p.Max), 5};
}

Err CheckBlocks(const Params& p, const Blocks& b) {
  // Requiring a power of two lets Encode store the block size as a single log2 byte.
  if (b.Size < kMinBlock || b.Size > p.Max || !std::has_single_bit(b.Size) || b.Digest < kMinDigest ||
      b.Digest > kMaxDigest) {
    return NewError(fmt::format("chunk: unsupported blocks {}/{}", b.Size, b.Digest));
  }
  return nullptr;
}

std::string BlockDigest(const Blocks& b, const uint8_t* data, size_t n) {
  const Digest d = Hash(data, n);
  return std::string(reinterpret_cast<const char*>(d.data()), b.Digest);
}

std::string Encode(const Index& idx) {
  std::string out;
  out.reserve(kHeader + kEntry * idx.Chunks.size() + idx.BlockDigests.size());
  out.append(kMagic, 4);
  out.push_back(static_cast<char>(kVersion));
  // The stored exponent: 2048 is written as 11.
  out.push_back(static_cast<char>(std::countr_zero(idx.B.Size)));
  out.push_back(static_cast<char>(idx.B.Digest));
  out.push_back('\0');
  put32(out, idx.P.Min);
  put32(out, idx.P.Avg);
  put32(out, idx.P.Max);
  put64(out, static_cast<uint64_t>(idx.Size));
  put64(out, idx.Chunks.size());
  for (size_t i = 0; i < idx.Chunks.size(); ++i) {
    const Chunk& c = idx.Chunks[i];
    put32(out, c.Length);
    out.append(reinterpret_cast<const char*>(c.SHA256.data()), c.SHA256.size());
    out.append(idx.BlockDigests, idx.FirstBlock[i] * idx.B.Digest, idx.BlockCount(i) * idx.B.Digest);
  }
  return out;
}

Result<Index> Decode(std::string_view d, int64_t size) {
  if (d.size() < kHeader) return Fail(bad("short header"));
  if (std::memcmp(d.data(), kMagic, 4) != 0) return Fail(bad("not an index"));
  // The fourth header byte must be zero.
  if (static_cast<uint8_t>(d[4]) != kVersion || d[7] != 0) return Fail(bad("unknown version"));
  Index idx;
  idx.P = {static_cast<uint32_t>(get(d, 8, 4)), static_cast<uint32_t>(get(d, 12, 4)), static_cast<uint32_t>(get(d, 16, 4))};
  if (Err e = Check(idx.P)) return Fail(bad(e->text()));
  if (Buffers(idx.P) > kMaxBuffers) {
    return Fail(bad(fmt::format("chunks of up to {} bytes take {} MiB of buffers", idx.P.Max, Buffers(idx.P) >> 20)));
  }
  const uint8_t shift = static_cast<uint8_t>(d[5]);
  // A shift of 32 or more cannot be applied to a 32-bit value.
  if (shift >= 32) return Fail(bad(fmt::format("block size 2^{}", shift)));
  idx.B = {uint32_t{1} << shift, static_cast<uint8_t>(d[6])};
  if (Err e = CheckBlocks(idx.P, idx.B)) return Fail(bad(e->text()));
  const uint64_t fileSize = get(d, 20, 8);
  const uint64_t count = get(d, 28, 8);
  // A negative size is refused before it is cast to unsigned.
  if (size < 0 || fileSize != static_cast<uint64_t>(size)) return Fail(bad("file size differs from the manifest's"));
  // Every chunk takes at least an entry and one block digest, and covers at
  // most a block per digest: both are checked against the bytes there
  // before anything is sized by them.
  const size_t body = d.size() - kHeader;
  // Rounds up: 5000 bytes in 2048-byte blocks are 3 blocks.
  const uint64_t blocks = (static_cast<uint64_t>(size) + idx.B.Size - 1) / idx.B.Size;
  // With 1000 body bytes, 36-byte entries and 5-byte digests, at most 24 chunks and 200 blocks
  // pass this check.
  if (count > body / (kEntry + idx.B.Digest) || blocks > body / idx.B.Digest) return Fail(bad("length"));
  // An empty file must have no chunks, and a non-empty one at least one.
  if ((count == 0) != (size == 0)) return Fail(bad("chunk count"));
  idx.Size = size;
  idx.Chunks.reserve(count);
  idx.FirstBlock.reserve(count);
  // Bounded by the body's length, so a count that passed the checks still cannot reserve more than
  // the input holds.
  idx.BlockDigests.reserve(std::min<uint64_t>(body, (blocks + count) * idx.B.Digest));
  int64_t offset = 0;
  size_t at = kHeader;
  for (uint64_t i = 0; i < count; ++i) {
    if (d.size() - at < kEntry) return Fail(bad("length"));
    Chunk c;
    c.Offset = offset;
    c.Length = static_cast<uint32_t>(get(d, at, 4));
    std::memcpy(c.SHA256.data(), d.data() + at + 4, c.SHA256.size());
    at += kEntry;
    if (c.Length == 0 || c.Length > idx.P.Max) return Fail(bad(fmt::format("chunk {} length {}", i, c.Length)));
    // offset never exceeds size here, so size - offset cannot go negative.
    if (c.Length > size - offset) return Fail(bad("chunks beyond the file's end"));
    offset += c.Length;
    // Only the last chunk may be shorter than the minimum.
    if (c.Length < idx.P.Min && offset != size) return Fail(bad(fmt::format("chunk {} length {}", i, c.Length)));
    // This chunk's digest bytes: ceil(length / block size) digests of B.Digest bytes each.
    const size_t digests = (c.Length + idx.B.Size - 1) / idx.B.Size * idx.B.Digest;
    if (d.size() - at < digests) return Fail(bad("length"));
    idx.FirstBlock.push_back(idx.BlockDigests.size() / idx.B.Digest);
    idx.BlockDigests.append(d.substr(at, digests));
    at += digests;
    idx.Chunks.push_back(c);
  }
  if (offset != size) return Fail(bad("chunks end before the file's end"));
  // Trailing bytes after the last chunk make the index invalid.
  if (at != d.size()) return Fail(bad("length"));
  return idx;
}

Result<Index> Open(std::string_view data, int64_t indexSize, std::string_view indexSHA256, int64_t size) {
  // The length is compared first, so a wrong-sized body is never hashed.
  if (static_cast<int64_t>(data.size()) != indexSize) return Fail(bad("size differs from the manifest's"));
  const Digest d = Hash(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (Hex(d) != indexSHA256) return Fail(bad("sha256 differs from the manifest's"));
  return Decode(data, size);
}

Index Of(std::string_view data, const Params& p) { return Of(data, p, DefaultBlocks(p, static_cast<int64_t>(data.size()))); }

Index Of(std::string_view data, const Params& p, const Blocks& b) {
  Index idx;
  idx.P = p;
  idx.B = b;
  idx.Size = static_cast<int64_t>(data.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size();) {
    const size_t len = CutPoint(p, bytes + at, data.size() - at);
    idx.Chunks.push_back({static_cast<int64_t>(at), static_cast<uint32_t>(len), Hash(bytes + at, len)});
    addBlocks(idx, bytes + at, len);
    at += len;
  }
  return idx;
}

Result<Index> Make(const Context& ctx, int fd, const std::string& path, const Params& p) {
  struct stat st {};
  // Blocks are sized for the bytes from the current position to the end, not for the whole file.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::fstat(fd, &st) != 0) return Fail(PathErr("stat", path, errno));
  return Make(ctx, fd, path, p, DefaultBlocks(p, st.st_size - at));
}

Result<Index> Make(const Context& ctx, int fd, const std::string& path, const Params& p, const Blocks& b) {
  // Invalid block settings fail before any byte is read.
  RETURN_IF_ERROR(CheckBlocks(p, b));
  Index idx;
  idx.P = p;
  idx.B = b;
  RETURN_IF_ERROR(Cut(ctx, fd, path, p, [&idx](const Chunk& c, std::string_view bytes) -> Err {
    idx.Chunks.push_back(c);
    addBlocks(idx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Size is the sum of the chunk lengths as Cut reports them.
    idx.Size += c.Length;
    return nullptr;
  }));
  return idx;
}

}  // namespace velmorine::chunk
