// A game file over 4 GiB, made up by the server as it sends it: installs,
// breaks off past the 4 GiB mark, resumes with a range beyond 32 bits and
// verifies. Slow and 5 GiB on disk, so it carries the label "slow", which
// the default test command leaves out: ctest --test-dir build/dev -L slow
// runs it.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "durable/sha256.h"
#include "install/installer.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::install {
namespace {

using testing::RawConn;
using testing::RawRequest;

// Five GiB is a whole number of 1 MiB blocks, so the extra 12345 bytes leave the last block short
// and exercise the truncated tail in both the digest and the sender.
constexpr int64_t kSize = (int64_t{5} << 30) + 12345;
// 9 << 29 is 4831838208, already past 2^32 (4294967296), and the extra 777 puts the cut inside
// block 4608 rather than on a block edge.
constexpr int64_t kBreak = (int64_t{9} << 29) + 777;  // 4.5 GiB and a bit
constexpr size_t kBlock = 1 << 20;

// The bytes of block n, different for every block.
void fillBlock(int64_t n, std::string& block) {
  block.resize(kBlock);
  for (size_t k = 0; k < kBlock; k += 8) {
    // Each 8-byte word comes from its absolute offset times a fixed multiplier, so any block can
    // be rebuilt from its number alone and no 5 GiB copy is ever held.
    const uint64_t v = (static_cast<uint64_t>(n) * kBlock + k) * 0x9E3779B97F4A7C15ull;
    std::memcpy(&block[k], &v, 8);
  }
}

// Sends the bytes [from, to) of the made-up file.
bool sendRange(RawConn& c, int64_t from, int64_t to) {
  std::string block;
  for (int64_t at = from; at < to;) {
    // Worked example: at = kBreak gives n = 4608 and off = 777, so the first write starts 777
    // bytes into that block and later ones are block-aligned.
    const int64_t n = at / static_cast<int64_t>(kBlock);
    fillBlock(n, block);
    const int64_t off = at - n * static_cast<int64_t>(kBlock);
    const int64_t len = std::min<int64_t>(static_cast<int64_t>(kBlock) - off, to - at);
    // A failed write stops the loop; the handler ignores the result because the client may already
    // have gone.
    if (!c.Write(std::string_view(block).substr(static_cast<size_t>(off), static_cast<size_t>(len)))) return false;
    at += len;
  }
  return true;
}

TEST(LargeFile, InstallsResumesAndVerifiesPast4GiB) {
  unsetenv("http_proxy");
  testing::TempDir dir;
  testing::FakePublisher pub;
  std::string digest;
  {
    durable::Sha256 h;
    std::string block;
    for (int64_t at = 0; at < kSize; at += static_cast<int64_t>(kBlock)) {
      fillBlock(at / static_cast<int64_t>(kBlock), block);
      // Only the final block is cut short, to kSize - at = 12345 bytes, matching what sendRange
      // sends.
      h.Update(std::string_view(block).substr(0, static_cast<size_t>(std::min<int64_t>(kBlock, kSize - at))));
    }
    // The manifest's sha256 is this digest, so the install accepts only bytes that regenerate
    // exactly.
    digest = h.HexDigest();
  }
  std::mutex mu;
  bool broken = false;
  std::string range;
  pub.OnFile("files/big/1.0.0/data.bin", [&](const RawRequest& r, RawConn& c) {
    const std::string rg = r.header("range");
    int64_t from = 0;
    bool breakOff;
    {
      // range and broken are shared with the test body, which reads range after Install returns.
      std::lock_guard lock(mu);
      range = rg;
      // Only the first request is broken off; every later one is served to the end.
      breakOff = !broken;
      broken = true;
    }
    // substr(6) skips "bytes=", and stoll stops at the '-' of an open range such as "bytes=N-".
    if (!rg.empty()) from = std::stoll(rg.substr(6));
    std::string head = from == 0 ? "HTTP/1.1 200 OK\r\n"
                                 : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                       std::to_string(kSize - 1) + "/" + std::to_string(kSize) + "\r\n";
    head += "Content-Length: " + std::to_string(kSize - from) + "\r\n\r\n";
    if (!c.Write(head)) return;
    if (breakOff) {
      // The head promised kSize - from bytes, so closing at kBreak leaves the body short and the
      // client reports an interruption.
      sendRange(c, from, kBreak);
      c.Close();
      return;
    }
    sendRange(c, from, kSize);
  });
  const std::string run = "#!/bin/sh\nexit 0\n";
  pub.Put("files/big/1.0.0/run", run);
  const std::string raw = R"({"id":"big","version":"1.0.0","platforms":{"linux-x86_64":{"base":"files/big/1.0.0/","exe":"run","files":[)"
                          R"({"path":"run","size":)" + std::to_string(run.size()) + R"(,"sha256":")" + testing::Sha256Hex(run) +
                          R"(","exec":true},{"path":"data.bin","size":)" + std::to_string(kSize) + R"(,"sha256":")" + digest +
                          R"("}]}}})";
  auto g = manifest::ParseGame(raw, "big");
  ASSERT_TRUE(g) << g.error()->text();
  EXPECT_EQ(g->Platforms["linux-x86_64"].TotalSize(), kSize + static_cast<int64_t>(run.size()));

  auto base = boost::urls::url(boost::urls::parse_uri(pub.Base()).value());
  fetch::Client client = fetch::New("1.1.0");
  // With no retries, the first install fails with ErrInterrupted instead of resuming inside the
  // same run.
  client.Retries = {};  // the next run resumes, not this one
  auto src = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub.KeyText()));
  store::Store st(dir.path() + "/data");
  Installer in(st, src, "linux-x86_64");
  std::mutex pm;
  fetch::Progress last;
  auto progress = [&](const fetch::Progress& p) {
    std::lock_guard lock(pm);
    last = p;
  };

  Err e = in.Install(Context::Background(), *g, raw, progress);
  ASSERT_TRUE(Is(e, fetch::ErrInterrupted)) << Text(e);
  const std::string part = st.GameDir("big") + "/data.bin.part";
  const auto kept = static_cast<int64_t>(std::filesystem::file_size(part));
  EXPECT_GT(kept, int64_t{1} << 32);
  // The partial file may hold less than was sent, but it must reach past 32 bits for the resume to
  // test large offsets.
  EXPECT_LE(kept, kBreak);

  ASSERT_EQ(in.Install(Context::Background(), *g, raw, progress), nullptr);
  // The resumed request asks for an offset above 2^32, taken from the partial file's length.
  EXPECT_EQ(range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(st.GameDir("big") + "/data.bin")), kSize);
  EXPECT_EQ(last.Total, kSize + static_cast<int64_t>(run.size()));
  EXPECT_EQ(last.Done, last.Total);

  ASSERT_EQ(in.Verify(Context::Background(), "big", progress), nullptr);
  EXPECT_EQ(last.Done, last.Total);
  pub.Stop();
}

}  // namespace
}  // namespace velmorine::install
