#include "chunk/index.h"

#include <cstring>

#include <fmt/format.h>

namespace velmorine::chunk {
namespace {

constexpr char kMagic[4] = {'V', 'M', 'C', 'I'};
constexpr uint8_t kVersion = 1;

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t get(std::string_view d, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(d[at + static_cast<size_t>(i)])} << (8 * i);
  return v;
}
Err bad(std::string why) { return Wrap(ErrBadIndex, fmt::format("{}: {}", Text(ErrBadIndex), why)); }

}  // namespace

std::string Encode(const Index& idx) {
  std::string out;
  out.reserve(kHeader + kEntry * idx.Chunks.size());
  out.append(kMagic, 4);
  out.push_back(static_cast<char>(kVersion));
  out.append(3, '\0');
  put32(out, idx.P.Min);
  put32(out, idx.P.Avg);
  put32(out, idx.P.Max);
  put64(out, static_cast<uint64_t>(idx.Size));
  put64(out, idx.Chunks.size());
  for (const Chunk& c : idx.Chunks) {
    put32(out, c.Length);
    out.append(reinterpret_cast<const char*>(c.SHA256.data()), c.SHA256.size());
  }
  return out;
}

Result<Index> Decode(std::string_view d, int64_t size) {
  if (d.size() < kHeader) return Fail(bad("short header"));
  if (std::memcmp(d.data(), kMagic, 4) != 0) return Fail(bad("not an index"));
  if (static_cast<uint8_t>(d[4]) != kVersion || d[5] != 0 || d[6] != 0 || d[7] != 0) return Fail(bad("unknown version"));
  Index idx;
  idx.P = {static_cast<uint32_t>(get(d, 8, 4)), static_cast<uint32_t>(get(d, 12, 4)), static_cast<uint32_t>(get(d, 16, 4))};
  if (Err e = Check(idx.P)) return Fail(bad(e->text()));
  const uint64_t fileSize = get(d, 20, 8);
  const uint64_t count = get(d, 28, 8);
  if (size < 0 || fileSize != static_cast<uint64_t>(size)) return Fail(bad("file size differs from the manifest's"));
  // The count is checked against the bytes there before anything is sized by it.
  if (count != (d.size() - kHeader) / kEntry || (d.size() - kHeader) % kEntry != 0) return Fail(bad("length"));
  if ((count == 0) != (size == 0)) return Fail(bad("chunk count"));
  idx.Size = size;
  idx.Chunks.reserve(count);
  int64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = kHeader + static_cast<size_t>(i) * kEntry;
    Chunk c;
    c.Offset = offset;
    c.Length = static_cast<uint32_t>(get(d, at, 4));
    std::memcpy(c.SHA256.data(), d.data() + at + 4, c.SHA256.size());
    if (c.Length == 0 || c.Length > idx.P.Max) return Fail(bad(fmt::format("chunk {} length {}", i, c.Length)));
    if (c.Length > size - offset) return Fail(bad("chunks beyond the file's end"));
    offset += c.Length;
    // Only the last chunk may be shorter than the minimum.
    if (c.Length < idx.P.Min && offset != size) return Fail(bad(fmt::format("chunk {} length {}", i, c.Length)));
    idx.Chunks.push_back(c);
  }
  if (offset != size) return Fail(bad("chunks end before the file's end"));
  return idx;
}

Result<Index> Open(std::string_view data, int64_t indexSize, std::string_view indexSHA256, int64_t size) {
  if (static_cast<int64_t>(data.size()) != indexSize) return Fail(bad("size differs from the manifest's"));
  const Digest d = Hash(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (Hex(d) != indexSHA256) return Fail(bad("sha256 differs from the manifest's"));
  return Decode(data, size);
}

Index Of(std::string_view data, const Params& p) {
  Index idx;
  idx.P = p;
  idx.Size = static_cast<int64_t>(data.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size();) {
    const size_t len = CutPoint(p, bytes + at, data.size() - at);
    idx.Chunks.push_back({static_cast<int64_t>(at), static_cast<uint32_t>(len), Hash(bytes + at, len)});
    at += len;
  }
  return idx;
}

Result<Index> Make(const Context& ctx, int fd, const std::string& path, const Params& p) {
  Index idx;
  idx.P = p;
  RETURN_IF_ERROR(Cut(ctx, fd, path, p, [&idx](const Chunk& c) -> Err {
    idx.Chunks.push_back(c);
    idx.Size += c.Length;
    return nullptr;
  }));
  return idx;
}

}  // namespace velmorine::chunk
