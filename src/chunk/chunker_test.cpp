/*
 * Tests the chunker and the index built on it. They check that cuts depend on content, so they
 * stay put before an edit and shift with the bytes after it. They check that chunk lengths keep
 * their bounds, and that Cut over a file gives the same index as Of over the same bytes in memory.
 * They check that Cut ends at the first error, whatever its source. They check that Decode refuses
 * every broken field of an encoded index, and any parameters whose Buffers pass kMaxBuffers.
 */
#include "chunk/chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "chunk/index.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"

namespace velmorine::chunk {
namespace {

// ForAverage(8192) gives Min 2048, Avg 8192 and Max 32768, which Check accepts because 8192 is a
// power of two between 256 and 16 MiB.
const Params kP = ForAverage(8192);

// Returns the end offset of each chunk, so chunks of 5000 and 9000 bytes give 5000 and 14000; the
// last value is the data's size.
std::vector<int64_t> cuts(const std::string& data) {
  std::vector<int64_t> out;
  for (const Chunk& c : Of(data, kP).Chunks) out.push_back(c.Offset + c.Length);
  return out;
}

TEST(Chunker, BoundariesStayPutAroundAnEdit) {
  const std::string base = testing::Payload(1 << 20, 7);
  struct Case {
    const char* name;
    size_t at;
    std::function<std::string(std::string)> edit;
    int64_t shift;  // how far the bytes after the edit moved
  } cases[] = {
      {"one byte inserted at the start", 0, [](std::string s) { return s.insert(0, 1, 'x'); }, 1},
      {"1 KiB inserted in the middle", 500000, [](std::string s) { return s.insert(500000, testing::Payload(1024, 9)); }, 1024},
      {"100 bytes deleted", 300000, [](std::string s) { return s.erase(300000, 100); }, -100},
      {"64 bytes overwritten", 700000, [](std::string s) { return s.replace(700000, 64, std::string(64, 'z')); }, 0},
      {"one byte deleted at the end", (1 << 20) - 1, [](std::string s) { return s.erase(s.size() - 1); }, -1},
  };
  const std::vector<int64_t> before = cuts(base);
  for (const Case& c : cases) {
    const std::vector<int64_t> after = cuts(c.edit(base));
    const std::set<int64_t> got(after.begin(), after.end());
    // Each window of 2 * Max bytes (65536) skipped after the edit holds at most 32 cuts of chunks
    // at least Min long. The file's last cut is skipped too, so at most 33 cuts escape both
    // checks, which the bound after the loop allows for.
    size_t same = 0, moved = 0;
    for (int64_t cut : before) {
      // A cut at or before the edit survives because CutPoint reads only bytes below the cut it
      // returns, and none of those bytes changed.
      if (cut <= static_cast<int64_t>(c.at)) {
        EXPECT_TRUE(got.contains(cut)) << c.name << ": cut at " << cut << " before the edit moved";
        ++same;
      } else if (cut > static_cast<int64_t>(c.at) + 2 * kP.Max && cut < static_cast<int64_t>(base.size())) {
        // Past the skipped span, cutting is expected to fall back in step, so the cut moves by
        // exactly as many bytes as were inserted or deleted.
        EXPECT_TRUE(got.contains(cut + c.shift)) << c.name << ": cut at " << cut << " after the edit lost";
        ++moved;
      }
    }
    // The table means something only if both sides hold cuts.
    EXPECT_GT(same + moved, before.size() - 2 * kP.Max / kP.Min - 2) << c.name;
  }
}

TEST(Chunker, LengthsKeepTheirBoundsAndGatherAroundTheAverage) {
  const Index idx = Of(testing::Payload(4 << 20, 3), kP);
  ASSERT_GT(idx.Chunks.size(), 2u);
  // The last chunk is left out because it may be shorter than Min.
  for (size_t i = 0; i + 1 < idx.Chunks.size(); ++i) {
    EXPECT_GE(idx.Chunks[i].Length, kP.Min);
    EXPECT_LE(idx.Chunks[i].Length, kP.Max);
  }
  // The mean must fall between about 4915 and 13107 bytes, 0.6 and 1.6 times the average of 8192.
  const double mean = static_cast<double>(idx.Size) / static_cast<double>(idx.Chunks.size());
  EXPECT_GT(mean, kP.Avg * 0.6);
  EXPECT_LT(mean, kP.Avg * 1.6);
}

TEST(Chunker, AFileCutsAsTheSameBytesInMemory) {
  const std::string data = testing::Payload(3 * (1 << 20) + 12345, 5);
  const std::string path = std::filesystem::temp_directory_path() / ("chunker-" + std::to_string(::getpid()));
  {
    const Fd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(WriteAll(w.get(), data, path), nullptr);
  }
  const Fd r(::open(path.c_str(), O_RDONLY));
  // A large average makes the file's reads end inside chunks.
  for (const Params p : {kP, ForAverage(1 << 20)}) {
    ::lseek(r.get(), 0, SEEK_SET);
    auto made = Make(Context::Background(), r.get(), path, p);
    ASSERT_TRUE(made) << made.error()->text();
    // Encodings are compared, so every offset, length and digest must match.
    EXPECT_EQ(Encode(*made), Encode(Of(data, p)));
  }
  ::unlink(path.c_str());
}

// A cut ends on the first error, wherever it comes from, after which each
// hears of no chunk: the caller cancelling midway (seen at the next read),
// each refusing a chunk, a read failing.
TEST(Chunker, ACutStopsAtTheFirstError) {
  // For kP each slab is 4 MiB, because 4 MiB is larger than 2 * Max, so 24 MiB spans six slabs and
  // leaves room to stop well before half the file.
  const std::string data = testing::Payload(24 << 20, 6);
  const std::string path = std::filesystem::temp_directory_path() / ("cutstop-" + std::to_string(::getpid()));
  {
    const Fd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(WriteAll(w.get(), data, path), nullptr);
  }
  const Err refused = NewError("refused");
  struct Case {
    const char* name;
    // directory opens the temporary directory itself, so the first read fails with EISDIR.
    bool cancel, refuse, directory;
    Err want;
  } cases[] = {
      {"cancelled after the first read", true, false, false, ErrCanceled},
      {"each refuses the tenth chunk", false, true, false, refused},
      {"a read fails", false, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    const Fd fd(::open(c.directory ? std::filesystem::temp_directory_path().c_str() : path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    size_t seen = 0;
    bool after = false;
    // seen reaches 10 only at the refused chunk, so after turns true only if each is called again
    // after that chunk.
    Err err = Cut(ctx, fd.get(), path, kP, [&](const Chunk&, std::string_view) -> Err {
      after = after || (c.refuse && seen == 10);
      return ++seen == 10 && c.refuse ? refused : nullptr;
    }, [&](int64_t) {
      // Cut checks ctx.Error() at the top of each slab, so a cancel made during the first reads is
      // seen before the next slab is read.
      if (c.cancel) cancel();
    });
    ASSERT_NE(err, nullptr);
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << Text(err);
    }
    if (c.directory) {
      const auto* e = As<ErrnoError>(err);
      EXPECT_TRUE(e && e->code() == EISDIR) << Text(err);
    }
    EXPECT_FALSE(after) << "a chunk after the refused one";
    // Each slab holds some 4 MiB: a stop is seen within a few of them.
    EXPECT_LT(seen * kP.Avg, data.size() / 2) << seen;
  }
  ::unlink(path.c_str());
}

TEST(Index, RoundTripsAndRefusesEveryBrokenRule) {
  const std::string data = testing::Payload(200000, 11);
  const Index idx = Of(data, kP);
  const std::string good = Encode(idx);
  const auto size = static_cast<int64_t>(data.size());
  // The encoded size is the header, plus one entry per chunk, plus the bytes of the block digests.
  ASSERT_EQ(good.size(), kHeader + kEntry * idx.Chunks.size() + idx.BlockDigests.size());
  ASSERT_GT(idx.BlockCount(0), 1u);
  auto back = Decode(good, size);
  ASSERT_TRUE(back) << back.error()->text();
  EXPECT_EQ(Encode(*back), good);
  ASSERT_GE(idx.Chunks.size(), 3u);

  // Writes the n lowest bytes of v at offset at, lowest byte first, so v = 0x0102 with n = 2
  // writes 02 then 01.
  auto put = [](std::string s, size_t at, uint64_t v, int n) {
    std::string le;
    for (int i = 0; i < n; ++i) le.push_back(static_cast<char>(v >> (8 * i)));
    return s.replace(at, le.size(), le);
  };
  auto put32 = [&put](std::string s, size_t at, uint32_t v) { return put(std::move(s), at, v, 4); };
  auto put64 = [&put](std::string s, size_t at, uint64_t v) { return put(std::move(s), at, v, 8); };
  // second skips the first entry and its BlockCount(0) block digests, so each entry is followed by
  // its own digests.
  const size_t first = kHeader, second = kHeader + kEntry + idx.BlockCount(0) * idx.B.Digest;
  const uint32_t len0 = idx.Chunks[0].Length;
  auto put8 = [&put](std::string s, size_t at, uint8_t v) { return put(std::move(s), at, v, 1); };
  const auto shift = static_cast<uint8_t>(std::countr_zero(idx.B.Size));
  // Each case breaks one rule. For example, "short chunk before the last" shrinks chunk 0 to 2047
  // bytes and grows chunk 1 by len0 - 2047, so the total length is unchanged and only the Min rule
  // is broken.
  struct Case {
    const char* name;
    std::string data;
    int64_t size;
  } cases[] = {
      {"empty", "", size},
      {"short header", good.substr(0, kHeader - 1), size},
      {"magic", "X" + good.substr(1), size},
      {"version 1", put8(good, 4, 1), size},
      {"reserved byte", put8(good, 7, 1), size},
      {"blocks under 256 bytes", put8(good, 5, 7), size},
      {"blocks past the largest chunk", put8(good, 5, static_cast<uint8_t>(std::countr_zero(kP.Max) + 1)), size},
      {"block size past 32 bits", put8(good, 5, 40), size},
      {"block digest too short", put8(good, 6, 3), size},
      {"block digest too long", put8(good, 6, 33), size},
      {"blocks twice as large", put8(good, 5, shift + 1), size},
      {"block digests longer", put8(good, 6, static_cast<uint8_t>(idx.B.Digest + 1)), size},
      {"one block digest missing", good.substr(0, good.size() - idx.B.Digest), size},
      {"parameters not the chunker's", put32(good, 8, kP.Min + 1), size},
      {"average not a power of two", put32(put32(put32(good, 8, 3000), 12, 12000), 16, 48000), size},
      {"file size other than the manifest's", good, size + 1},
      {"size field other than the file's", put64(good, 20, static_cast<uint64_t>(size) - 1), size},
      {"one byte short", good.substr(0, good.size() - 1), size},
      {"one byte more", good + "x", size},
      {"count beyond the data", put64(good, 28, idx.Chunks.size() + 1), size},
      {"count that overflows", put64(good, 28, ~uint64_t{0} / kEntry + 2), size},
      {"count as large as the bytes allow", put64(good, 28, (good.size() - kHeader) / (kEntry + idx.B.Digest)), size},
      {"a file too large for the digests", put64(good, 20, static_cast<uint64_t>(size) * 4), size * 4},
      {"zero-length chunk", put32(good, first, 0), size},
      {"chunk longer than the maximum", put32(good, first, kP.Max + 1), size},
      {"short chunk before the last", put32(put32(good, first, kP.Min - 1), second, idx.Chunks[1].Length + len0 - kP.Min + 1), size},
      {"chunks end early", put32(good, first, len0 - 1), size},
      {"chunks run past the end", put32(good, first, len0 + 1), size},
  };
  // Every broken input must fail with ErrBadIndex, not with some other error.
  for (const Case& c : cases) {
    auto r = Decode(c.data, c.size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrBadIndex)) << c.name << ": " << r.error()->text();
  }

  const std::string digest = testing::Sha256Hex(good);
  // Open takes the bytes, their length, their SHA-256 in hex and the file's size; a wrong length
  // or a digest that is not the bytes' is refused.
  EXPECT_TRUE(Open(good, static_cast<int64_t>(good.size()), digest, size));
  for (auto r : {Open(good, static_cast<int64_t>(good.size()) + 1, digest, size),
                 Open(good, static_cast<int64_t>(good.size()), std::string(64, '0'), size)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBadIndex));
  }
  // The digest is checked before the bytes are read: a broken index with
  // the wrong digest says so, not what is broken in it.
  auto wrong = Open("junk", 4, std::string(64, '0'), size);
  ASSERT_FALSE(wrong);
  // The text must name sha256, which shows the digest was checked first.
  EXPECT_NE(Text(wrong.error()).find("sha256"), std::string::npos) << Text(wrong.error());
}

// An index may not ask for chunks whose buffers make a file's update take
// more than about 16 MB (four are updated at once): every setting the
// chunker takes, decoded or refused by what its buffers come to.
TEST(Index, ChunksWhoseBuffersPassTheBoundAreRefused) {
  // Worked numbers: at 512 KiB, Max is 2 MiB and a slab is 4 MiB, so a cut takes 3 * 4 + 2 = 14
  // MiB and a follow takes 2 + 4 + 8 + 1 = 15 MiB. At 1 MiB, a slab is 8 MiB, so a cut takes 24 +
  // 4 = 28 MiB. The table expects the bound to lie between 15 MiB and 28 MiB.
  struct Case {
    uint32_t avg;
    bool accepted;
  } cases[] = {
      {256, true},       {8 << 10, true},  {64 << 10, true}, {256 << 10, true},
      {512 << 10, true}, {1 << 20, false}, {4 << 20, false}, {16 << 20, false},
  };
  const std::string data = testing::Payload(300000, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avg);
    const Params p = ForAverage(c.avg);
    // Every average listed passes Check, so any refusal comes from the memory bound alone.
    ASSERT_EQ(Check(p), nullptr);
    EXPECT_EQ(Buffers(p) <= kMaxBuffers, c.accepted) << Buffers(p);
    // Decode must refuse exactly the parameters that Buffers puts past the bound.
    auto r = Decode(Encode(Of(data, p)), static_cast<int64_t>(data.size()));
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << (r ? "" : Text(r.error()));
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadIndex));
    }
  }
  // The largest accepted stays within the bound whichever road it takes,
  // and the default one well within it.
  EXPECT_LE(Buffers(ForAverage(512 << 10)), kMaxBuffers);
  // Default has Max 256 KiB and 4 MiB slabs, so a cut takes 12 MiB + 256 KiB, which is more than a
  // follow's 10.25 MiB.
  EXPECT_LE(Buffers(Default()), int64_t{13} << 20);
}

TEST(Index, AnEmptyFileHasNoChunks) {
  // Empty input yields no chunks, and its encoding decodes for a file of size 0.
  const Index idx = Of("", kP);
  EXPECT_TRUE(idx.Chunks.empty());
  EXPECT_TRUE(Decode(Encode(idx), 0));
}

}  // namespace
}  // namespace velmorine::chunk
