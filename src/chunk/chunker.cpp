#include "chunk/chunker.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"

namespace velmorine::chunk {
namespace {

// One fixed random word per byte value. The table is part of the index
// format: changing it changes every cut.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> g{};
  uint64_t s = 0x7665'6c6d'6f72'696eULL;  // splitmix64
  for (auto& v : g) {
    s += 0x9e3779b97f4a7c15ULL;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();

// The hash shifts left once per byte, so its top bits depend on the last
// 64 bytes and its low bits only on the last few: the masks take top bits.
constexpr uint64_t topBits(int n) { return n <= 0 ? 0 : ~uint64_t{0} << (64 - n); }

constexpr uint32_t kMinAvg = 256;
constexpr uint32_t kMaxAvg = 16u << 20;

}  // namespace

Params ForAverage(uint32_t avg) { return Params{avg / 4, avg, avg * 4}; }

Params Default() { return ForAverage(64 << 10); }

Err Check(const Params& p) {
  if (p.Avg < kMinAvg || p.Avg > kMaxAvg || !std::has_single_bit(p.Avg) || p != ForAverage(p.Avg)) {
    return NewError(fmt::format("chunk: unsupported parameters {}/{}/{}", p.Min, p.Avg, p.Max));
  }
  return nullptr;
}

size_t CutPoint(const Params& p, const uint8_t* data, size_t n) {
  if (n <= p.Min) return n;
  if (n > p.Max) n = p.Max;
  const int bits = std::countr_zero(p.Avg);
  // Normalized chunking: a stricter mask before the average, a looser one
  // after, so lengths gather around the average.
  const uint64_t small = topBits(bits + 2), large = topBits(bits - 2);
  const size_t normal = std::min<size_t>(p.Avg, n);
  uint64_t h = 0;
  size_t i = p.Min;
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & small) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & large) == 0) return i + 1;
  }
  return n;
}

Digest Hash(const uint8_t* data, size_t n) {
  Digest d{};
  unsigned len = 0;
  EVP_Digest(data, n, d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string Hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

Err Cut(const Context& ctx, int fd, const std::string& path, const Params& p,
        const std::function<Err(const Chunk&, std::string_view)>& each,
        const std::function<void(int64_t)>& read) {
  RETURN_IF_ERROR(Check(p));
  // Reads of at least a few MiB, and always a whole largest chunk ahead.
  const size_t cap = std::max<size_t>(size_t{4} << 20, size_t{2} * p.Max);
  std::vector<uint8_t> buf(cap);
  size_t start = 0, end = 0;
  bool eof = false;
  int64_t offset = 0;
  for (;;) {
    if (!eof && end - start < p.Max) {
      if (Err e = ctx.Error()) return e;
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
      while (!eof && end < cap) {
        const ssize_t n = ::read(fd, buf.data() + end, cap - end);
        if (n < 0) {
          if (errno == EINTR) continue;
          return PathErr("read", path, errno);
        }
        if (n == 0) eof = true;
        end += static_cast<size_t>(n);
        if (read && n > 0) read(n);
      }
    }
    if (start == end) return nullptr;
    const size_t len = CutPoint(p, buf.data() + start, end - start);
    Chunk c{offset, static_cast<uint32_t>(len), Hash(buf.data() + start, len)};
    RETURN_IF_ERROR(each(c, std::string_view(reinterpret_cast<const char*>(buf.data() + start), len)));
    start += len;
    offset += static_cast<int64_t>(len);
  }
}

}  // namespace velmorine::chunk
