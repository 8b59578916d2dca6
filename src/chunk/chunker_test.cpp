#include "chunk/chunker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "chunk/index.h"
#include "chunk/patch.h"
#include "fetch/client.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"

namespace velmorine::chunk {
namespace {

const Params kP = ForAverage(8192);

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
    size_t same = 0, moved = 0;
    for (int64_t cut : before) {
      if (cut <= static_cast<int64_t>(c.at)) {
        EXPECT_TRUE(got.contains(cut)) << c.name << ": cut at " << cut << " before the edit moved";
        ++same;
      } else if (cut > static_cast<int64_t>(c.at) + 2 * kP.Max && cut < static_cast<int64_t>(base.size())) {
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
  for (size_t i = 0; i + 1 < idx.Chunks.size(); ++i) {
    EXPECT_GE(idx.Chunks[i].Length, kP.Min);
    EXPECT_LE(idx.Chunks[i].Length, kP.Max);
  }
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
    EXPECT_EQ(Encode(*made), Encode(Of(data, p)));
  }
  ::unlink(path.c_str());
}

// A cut ends on the first error, wherever it comes from, after which each
// hears of no chunk: the caller cancelling midway (seen at the next read),
// each refusing a chunk, a read failing.
TEST(Chunker, ACutStopsAtTheFirstError) {
  const std::string data = testing::Payload(24 << 20, 6);
  const std::string path = std::filesystem::temp_directory_path() / ("cutstop-" + std::to_string(::getpid()));
  {
    const Fd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(WriteAll(w.get(), data, path), nullptr);
  }
  const Err refused = NewError("refused");
  struct Case {
    const char* name;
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
    Err err = Cut(ctx, fd.get(), path, kP, [&](const Chunk&, std::string_view) -> Err {
      after = after || (c.refuse && seen == 10);
      return ++seen == 10 && c.refuse ? refused : nullptr;
    }, [&](int64_t) {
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
  ASSERT_EQ(good.size(), kHeader + kEntry * idx.Chunks.size() + idx.BlockDigests.size());
  ASSERT_GT(idx.BlockCount(0), 1u);
  auto back = Decode(good, size);
  ASSERT_TRUE(back) << back.error()->text();
  EXPECT_EQ(Encode(*back), good);
  ASSERT_GE(idx.Chunks.size(), 3u);

  auto put = [](std::string s, size_t at, uint64_t v, int n) {
    std::string le;
    for (int i = 0; i < n; ++i) le.push_back(static_cast<char>(v >> (8 * i)));
    return s.replace(at, le.size(), le);
  };
  auto put32 = [&put](std::string s, size_t at, uint32_t v) { return put(std::move(s), at, v, 4); };
  auto put64 = [&put](std::string s, size_t at, uint64_t v) { return put(std::move(s), at, v, 8); };
  const size_t first = kHeader, second = kHeader + kEntry + idx.BlockCount(0) * idx.B.Digest;
  const uint32_t len0 = idx.Chunks[0].Length;
  auto put8 = [&put](std::string s, size_t at, uint8_t v) { return put(std::move(s), at, v, 1); };
  const auto shift = static_cast<uint8_t>(std::countr_zero(idx.B.Size));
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
  for (const Case& c : cases) {
    auto r = Decode(c.data, c.size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrBadIndex)) << c.name << ": " << r.error()->text();
  }

  const std::string digest = testing::Sha256Hex(good);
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
  EXPECT_NE(Text(wrong.error()).find("sha256"), std::string::npos) << Text(wrong.error());
}

// A plan for new from a file holding old: its pieces tile new, what they
// take from old is new's bytes, and it fetches no more than the edited
// blocks.
TEST(Prepare, TakesTheUneditedBlocksOfEditedChunksFromTheOldCopy) {
  // Its second half repeats itself: the same chunks lie at several places.
  std::string old = testing::Payload(640 << 10, 21);
  for (int i = 0; i < 6; ++i) old += testing::Payload(64 << 10, 23);
  const Blocks b = DefaultBlocks(kP);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    int64_t edits, bytes;  // regions edited, bytes inserted or overwritten in all
  } cases[] = {
      {"three regions overwritten", [](std::string s) {
         for (size_t at : {100000, 400000, 800000}) s.replace(at, 3000, testing::Payload(3000, static_cast<uint32_t>(at)));
         return s;
       }, 3, 9000},
      {"1 KiB inserted at the start", [](std::string s) { return s.insert(0, testing::Payload(1024, 4)); }, 1, 1024},
      {"one byte flipped", [](std::string s) { return s.replace(333333, 1, 1, static_cast<char>(s.at(333333) ^ 1)); }, 1, 1},
      {"100 bytes deleted", [](std::string s) { return s.erase(600000, 100); }, 1, 100},
      {"a whole new file", [](std::string) { return testing::Payload(1 << 20, 22); }, 1, 1 << 20},
      {"grown at the end", [](std::string s) { return s + testing::Payload(50000, 5); }, 1, 50000},
      {"cut short", [](std::string s) { return s.substr(0, 900000); }, 1, 0},
      {"unchanged", [](std::string s) { return s; }, 0, 0},
      // Its chunks lie elsewhere in the old copy.
      {"a region copied over another", [](std::string s) { return s.replace(500000, 65536, s.substr(100000, 65536)); }, 1, 65536},
  };
  const std::string path = std::filesystem::temp_directory_path() / ("prepare-" + std::to_string(::getpid()));
  {
    const Fd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(WriteAll(w.get(), old, path), nullptr);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string now = c.edit(old);
    auto plan = Prepare(Context::Background(), Of(now, kP), path);
    ASSERT_TRUE(plan) << plan.error()->text();
    std::string built;
    int64_t fetch = 0;
    for (size_t i = 0; i < plan->Pieces.size(); ++i) {
      const Piece& p = plan->Pieces[i];
      ASSERT_EQ(p.Offset, static_cast<int64_t>(built.size()));
      ASSERT_GT(p.Length, 0);
      if (i > 0) {
        EXPECT_FALSE(plan->Pieces[i - 1].From < 0 && p.From < 0) << "fetches not merged";
      }
      if (p.From < 0) {
        built += now.substr(static_cast<size_t>(p.Offset), static_cast<size_t>(p.Length));
        fetch += p.Length;
      } else {
        built += old.substr(static_cast<size_t>(p.From), static_cast<size_t>(p.Length));
      }
    }
    EXPECT_EQ(built, now);
    EXPECT_EQ(plan->Fetch, fetch);
    EXPECT_LE(fetch, std::min<int64_t>(static_cast<int64_t>(now.size()), c.bytes + 2 * c.edits * b.Size));
    EXPECT_EQ(plan->FetchBefore(static_cast<int64_t>(now.size())), fetch);
  }
  ::unlink(path.c_str());
}

TEST(Index, AnEmptyFileHasNoChunks) {
  const Index idx = Of("", kP);
  EXPECT_TRUE(idx.Chunks.empty());
  EXPECT_TRUE(Decode(Encode(idx), 0));
}

// An index whose chunk digests disagree with their block digests (a
// publisher's tool gone wrong, signed all the same): every chunk differs
// where every block matches. A block fetched before them must still be
// handed out: held back, it held the hash at its start, and the comparing,
// which waits for the hash once far enough ahead, waited for good, deaf to
// any cancel. The copy is a sparse file of zeros past the first byte.
TEST(Overwrite, AnIndexWhoseChunkDigestsDisagreeWithItsBlocksEnds) {
  const Params p = ForAverage(2 << 20);
  const Blocks b = DefaultBlocks(p);
  constexpr size_t kChunks = 72;  // the 64th starts 512 MiB in, past how far comparing may lead
  const std::string zeros(p.Max, '\0');
  Index idx;
  idx.P = p;
  idx.B = b;
  Digest lie = Hash(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size());
  lie[0] ^= 1;
  const std::string block = BlockDigest(b, reinterpret_cast<const uint8_t*>(zeros.data()), b.Size);
  for (size_t i = 0; i < kChunks; ++i) {
    idx.Chunks.push_back({idx.Size, p.Max, lie});
    idx.FirstBlock.push_back(idx.BlockDigests.size() / b.Digest);
    for (uint32_t k = 0; k < p.Max / b.Size; ++k) idx.BlockDigests += block;
    idx.Size += p.Max;
  }
  ASSERT_TRUE(Decode(Encode(idx), idx.Size));
  testing::TempDir tmp;
  const std::string old = tmp.path() + "/old";
  {
    const Fd w(::open(old.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(WriteAll(w.get(), "x", old), nullptr);
    ASSERT_EQ(::ftruncate(w.get(), idx.Size), 0);
  }
  // A port that refuses: the block's fetch fails, and the pass must say so.
  const Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const fetch::Target t{boost::urls::url(boost::urls::parse_uri("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f").value()),
                        tmp.path() + "/f", idx.Size, std::string(64, '0'), 0644};
  struct : fetch::Counter {
    void Found(int64_t) override {}
    void Transferred(int64_t) override {}
  } none;
  dev_t dev = 0;
  EXPECT_NE(Overwrite(Context::Background(), fetch::New("1.1.0"), none, t, idx, old, dev), nullptr);
}

}  // namespace
}  // namespace velmorine::chunk
