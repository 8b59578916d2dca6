#include "chunk/chunker.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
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

namespace {

// A slab of the file: read and cut by the caller's thread, then hashed and
// handed to each by the worker, then reused.
struct Slab {
  std::vector<uint8_t> buf;
  size_t end = 0;             // bytes held
  std::vector<Chunk> chunks;  // Offset is the file's; at holds where each starts in buf
  std::vector<size_t> at;
};

// Slabs move between the reader and the hasher through two lists under one
// lock; either side ending (an error, the end of the file) wakes the other.
class Slabs {
 public:
  explicit Slabs(size_t n, size_t cap) : all_(n) {
    for (Slab& s : all_) {
      s.buf.resize(cap);
      free_.push_back(&s);
    }
  }
  // A free slab, or null once the hasher stopped.
  Slab* TakeFree() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || stopped_; });
    if (stopped_) return nullptr;
    Slab* s = free_.back();
    free_.pop_back();
    return s;
  }
  void GiveFree(Slab* s) {
    std::lock_guard lock(mu_);
    free_.push_back(s);
    cv_.notify_all();
  }
  // Null slab: the end of the file.
  void Push(Slab* s) {
    std::lock_guard lock(mu_);
    full_.push_back(s);
    cv_.notify_all();
  }
  // The next slab to hash; false once the reader stopped or the file ended.
  bool Pop(Slab*& s) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !full_.empty() || stopped_; });
    if (stopped_) return false;
    s = full_.front();
    full_.pop_front();
    return s != nullptr;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::vector<Slab> all_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slab*> free_;
  std::deque<Slab*> full_;
  bool stopped_ = false;
};

}  // namespace

namespace {

constexpr int kSlabs = 3;
size_t slabSize(const Params& p) { return std::max<size_t>(size_t{4} << 20, size_t{2} * p.Max); }

}  // namespace

int64_t Buffers(const Params& p) {
  const auto max = static_cast<int64_t>(p.Max);
  const int64_t cut = kSlabs * static_cast<int64_t>(slabSize(p)) + max;
  const int64_t follow = max + std::max<int64_t>(int64_t{1} << 20, 2 * max) + kFetchedAhead + (int64_t{1} << 20);
  return std::max(cut, follow);
}

Err Cut(const Context& ctx, int fd, const std::string& path, const Params& p,
        const std::function<Err(const Chunk&, std::string_view)>& each,
        const std::function<void(int64_t)>& read) {
  RETURN_IF_ERROR(Check(p));
  // The gear hash and SHA-256 cost about the same per byte: the caller's
  // thread reads and cuts, one worker hashes, and three slabs of a few MiB
  // (always a whole largest chunk more) bound the memory whatever the size.
  const size_t cap = slabSize(p);
  Slabs slabs(kSlabs, cap);
  Err hashErr;
  std::jthread hasher([&] {
    Slab* s = nullptr;
    while (slabs.Pop(s)) {
      for (size_t k = 0; k < s->chunks.size() && !hashErr; ++k) {
        Chunk& c = s->chunks[k];
        const uint8_t* data = s->buf.data() + s->at[k];
        c.SHA256 = Hash(data, c.Length);
        hashErr = each(c, std::string_view(reinterpret_cast<const char*>(data), c.Length));
      }
      if (hashErr) break;
      slabs.GiveFree(s);
    }
    // The reader may wait for a slab that will never come back.
    slabs.Stop();
  });
  auto stop = [&](Err e) {
    slabs.Stop();
    hasher.join();
    return e ? e : hashErr;
  };
  Slab* cur = slabs.TakeFree();
  if (!cur) return stop(nullptr);
  cur->end = 0;
  bool eof = false;
  int64_t offset = 0;
  for (;;) {
    if (Err e = ctx.Error()) return stop(e);
    while (!eof && cur->end < cap) {
      const ssize_t n = ::read(fd, cur->buf.data() + cur->end, cap - cur->end);
      if (n < 0) {
        if (errno == EINTR) continue;
        return stop(PathErr("read", path, errno));
      }
      if (n == 0) eof = true;
      cur->end += static_cast<size_t>(n);
      if (read && n > 0) read(n);
    }
    cur->chunks.clear();
    cur->at.clear();
    size_t start = 0;
    while (start < cur->end && (eof || cur->end - start >= p.Max)) {
      const size_t len = CutPoint(p, cur->buf.data() + start, cur->end - start);
      cur->chunks.push_back({offset, static_cast<uint32_t>(len), {}});
      cur->at.push_back(start);
      start += len;
      offset += static_cast<int64_t>(len);
    }
    if (eof) {
      slabs.Push(cur);
      slabs.Push(nullptr);
      hasher.join();
      return hashErr;
    }
    // The uncut tail opens the next slab.
    Slab* next = slabs.TakeFree();
    if (!next) return stop(nullptr);
    std::memcpy(next->buf.data(), cur->buf.data() + start, cur->end - start);
    next->end = cur->end - start;
    slabs.Push(cur);
    cur = next;
  }
}

Result<Window> CutWindow(const Params& p, int fd, const std::string& path, int64_t from, int64_t size,
                         std::vector<uint8_t>& window, const std::function<bool(const Digest&, int64_t)>& each) {
  Window w{from, false};
  if (from >= size) return w;
  size_t got = 0;
  const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(window.size()), size - from));
  RETURN_IF_ERROR(PreadAll(fd, window.data(), want, from, path, got));
  const bool final = from + static_cast<int64_t>(got) >= size;
  size_t s = 0;
  for (int k = 0; s < got && (final || got - s >= p.Max); ++k) {
    const size_t len = CutPoint(p, window.data() + s, got - s);
    if ((k > 0 || from == 0) && each(Hash(window.data() + s, len), from + static_cast<int64_t>(s))) {
      w.Stopped = true;
      break;
    }
    s += len;
  }
  w.End = from + static_cast<int64_t>(s);
  return w;
}

}  // namespace velmorine::chunk
