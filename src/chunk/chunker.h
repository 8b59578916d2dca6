// Content-defined chunking: a file is cut where a rolling gear hash of its
// last 64 bytes meets a mask (FastCDC with normalized chunking), so that an
// insertion or deletion moves only the cuts around it and the chunks after
// it keep their bytes and their digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace velmorine::chunk {

// Chunk lengths: at least Min (except a file's last chunk), about Avg, at
// most Max. Avg is a power of two.
struct Params {
  uint32_t Min = 0;
  uint32_t Avg = 0;
  uint32_t Max = 0;
  bool operator==(const Params&) const = default;
};

// Min = avg / 4, Max = avg * 4.
Params ForAverage(uint32_t avg);
// What the publisher's tool cuts with. 64 KiB: see bench/chunk_bench.cpp.
Params Default();
// Null for parameters this chunker cuts with.
[[nodiscard]] Err Check(const Params& p);
// What a build beside an old copy holds of fetched bytes for its writer at
// most, ahead of where it writes.
inline constexpr int64_t kFetchedAhead = int64_t{8} << 20;
// The most memory one file's update takes for chunks of p, whichever road
// it goes: a cut of the whole copy (Cut's three slabs, each at least two
// of the largest chunks, and a chunk more), or a build that follows it (a
// chunk, a look around of two, the fetched bytes ahead and the writer's
// queue); patching in place takes less.
int64_t Buffers(const Params& p);

using Digest = std::array<uint8_t, 32>;
// For maps keyed by digest: its first bytes are as good as any hash.
struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct Chunk {
  int64_t Offset = 0;
  uint32_t Length = 0;
  Digest SHA256{};
};

// The length of the chunk that starts at data, n bytes being available;
// final tells that the data ends there (otherwise n >= p.Max is needed).
size_t CutPoint(const Params& p, const uint8_t* data, size_t n);

// Cuts the open file fd from its current position to its end, in order,
// hashing each chunk; each gets the chunk and its bytes (on one worker
// thread, in order), read hears the bytes of each read as they come (on the
// caller's). The first error (each's, a read's, ctx's) ends it.
[[nodiscard]] Err Cut(const Context& ctx, int fd, const std::string& path, const Params& p,
        const std::function<Err(const Chunk&, std::string_view)>& each,
        const std::function<void(int64_t)>& read = nullptr);

// Cuts the open file fd (size bytes long) from offset from on, as much of
// it as window holds, as the whole file is cut, hashing each chunk: each
// gets a chunk's digest and offset, and stops the cut by returning true.
// The first chunk is skipped unless from is 0: from an arbitrary offset it
// is no chunk of the file's own. Returns where the last chunk cut ends, and
// whether each stopped it.
struct Window {
  int64_t End = 0;
  bool Stopped = false;
};
[[nodiscard]] Result<Window> CutWindow(const Params& p, int fd, const std::string& path, int64_t from, int64_t size,
                         std::vector<uint8_t>& window, const std::function<bool(const Digest&, int64_t)>& each);

Digest Hash(const uint8_t* data, size_t n);
std::string Hex(const Digest& d);

}  // namespace velmorine::chunk
