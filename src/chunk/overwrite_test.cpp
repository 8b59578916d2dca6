#include "chunk/overwrite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/peer.h"

namespace velmorine::chunk {
namespace {

// An index whose chunk digests disagree with their block digests (a
// publisher's tool gone wrong, signed all the same): every chunk differs
// where every block matches. A block fetched before them must still be
// handed out: held back, it held the hash at its start, and the comparing,
// which waits for the hash once far enough ahead, waited for good, deaf to
// any cancel. The copy is a sparse file of zeros past the first byte.
TEST(Overwrite, AnIndexWhoseChunkDigestsDisagreeWithItsBlocksEnds) {
  const Params p = ForAverage(512 << 10);  // the largest an index may ask for
  const Blocks b = DefaultBlocks(p, int64_t{200} * p.Max);
  constexpr size_t kChunks = 200;  // the 192nd starts 384 MiB in, past how far comparing may lead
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
  fetch::Client client = fetch::New("1.1.0");
  client.Retries = {};
  EXPECT_NE(Overwrite(Context::Background(), client, none, t, idx, old, dev), nullptr);
}

}  // namespace
}  // namespace velmorine::chunk
