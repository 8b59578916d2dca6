#include "chunk/build.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"
#include "tests/support/rawserver.h"

namespace velmorine::chunk {
namespace {

// A side file built from fetched bytes and then from the old copy, which
// fails it there (gone, shorter than when it was cut, unreadable): what was
// fetched is kept as the side file's prefix, for the next run or the whole
// download that follows, and is not fetched again.
TEST(Build, StoppedByItsOldCopyItKeepsWhatItFetched) {
  unsetenv("http_proxy");
  testing::TempDir dir;
  testing::FakePublisher pub;
  const std::string content = testing::Payload(2 << 20, 1);
  pub.Put("files/demo/2.0.0/data/big.pak", content);
  constexpr int64_t kFetched = 100000;
  CutPieces plan;
  plan.New = Of(content, ForAverage(8192));
  plan.Pieces = {{0, kFetched, -1}, {kFetched, static_cast<int64_t>(content.size()) - kFetched, kFetched}};
  plan.Fetch = kFetched;
  const std::string folder = dir.path() + "/build";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> old;  // makes the old copy, gives its path
  } cases[] = {
      {"old copy gone", [](const std::string& f) { return f + "/gone"; }},
      {"old copy shorter than when it was cut",
       [&](const std::string& f) {
         std::ofstream(f + "/old", std::ios::binary) << content.substr(0, kFetched);
         return f + "/old";
       }},
      // A regular file whose reads there fail (EIO), as a failing disk's would.
      {"old copy unreadable", [](const std::string&) { return std::string("/proc/self/mem"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string old = c.old(folder);
    const fetch::Target t{boost::urls::url(boost::urls::parse_uri(pub.Base() + "files/demo/2.0.0/data/big.pak").value()),
                          folder + "/big.pak", static_cast<int64_t>(content.size()), Hex(Hash(
                              reinterpret_cast<const uint8_t*>(content.data()), content.size())),
                          0644};
    fetch::Client client = fetch::New("1.1.0");
    fetch::Meter meter(0);
    dev_t dev = 0;
    const Err err = Build(Context::Background(), client, meter, t, plan, old, dev);
    ASSERT_NE(err, nullptr);
    const std::string side = ReadFile(t.Path + ".part").value_or("");
    EXPECT_EQ(side.size(), static_cast<size_t>(kFetched)) << Text(err);
    EXPECT_TRUE(side == content.substr(0, side.size())) << "no prefix of the file";
  }
}

// A server of one range per request: a stretch of old bytes shorter than
// what a request brings in a round trip, between two pieces to fetch, is
// fetched with them once the speed is measured, rather than asked for
// apart.
TEST(Build, OneRangePerRequestShortStretchesBetweenPiecesAreFetchedWithThem) {
  using namespace std::chrono_literals;
  unsetenv("http_proxy");
  testing::TempDir dir;
  constexpr int64_t kSize = int64_t{80} << 20, kFar = int64_t{70} << 20;
  std::string content(static_cast<size_t>(kSize), '\0');
  CutPieces plan;
  auto fetched = [&](int64_t at, int64_t n) {
    content.replace(static_cast<size_t>(at), static_cast<size_t>(n), testing::Payload(static_cast<size_t>(n), static_cast<uint32_t>(at)));
    plan.Pieces.push_back({at, n, -1});
    plan.Fetch += n;
  };
  auto old = [&](int64_t at, int64_t n) { plan.Pieces.push_back({at, n, at}); };
  // Two pieces at the start: the first request of several ranges, whose
  // answer (the first alone) tells the speed.
  fetched(0, 256 << 10);
  old(256 << 10, 100 << 10);
  fetched(356 << 10, 2048);
  old((356 << 10) + 2048, kFar - (356 << 10) - 2048);
  for (int i = 0; i < 20; ++i) {
    fetched(kFar + i * 3072, 2048);
    old(kFar + i * 3072 + 2048, 1024);
  }
  old(kFar + 20 * 3072, kSize - kFar - 20 * 3072);
  plan.New.Size = kSize;
  std::vector<std::string> ranges;
  std::mutex mu;
  testing::RawServer s([&](const testing::RawRequest& r, testing::RawConn& c) {
    std::string range = r.header("range");
    {
      std::lock_guard lock(mu);
      ranges.push_back(range);
    }
    if (const size_t comma = range.find(','); comma != std::string::npos) range.resize(comma);
    const size_t dash = range.find('-');
    const size_t from = std::stoul(range.substr(6)), last = std::stoul(range.substr(dash + 1));
    std::this_thread::sleep_for(20ms);  // the round trip
    c.Write("HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
            std::to_string(kSize) + "\r\nContent-Length: " + std::to_string(last + 1 - from) + "\r\n\r\n");
    // About 16 MB/s.
    for (size_t at = from; at <= last; at += 16384) {
      c.Write(std::string_view(content).substr(at, std::min<size_t>(16384, last + 1 - at)));
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string oldPath = dir.path() + "/old";
  {
    const Fd fd(::open(oldPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);  // zeros, as the new file but where it is fetched
  }
  const fetch::Target t{boost::urls::url(boost::urls::parse_uri(s.URL("/big.pak")).value()), dir.path() + "/big.pak", kSize,
                        Hex(Hash(reinterpret_cast<const uint8_t*>(content.data()), content.size())), 0644};
  fetch::Client client = fetch::New("1.1.0");
  fetch::Meter meter(0);
  dev_t dev = 0;
  ASSERT_EQ(Build(Context::Background(), client, meter, t, plan, oldPath, dev), nullptr);
  EXPECT_TRUE(ReadFile(t.Path + ".part").value_or("") == content);
  int far = 0;
  for (const std::string& r : ranges) far += std::stoll(r.substr(6)) >= kFar;
  EXPECT_LE(far, 3) << "the 20 pieces 1 KiB apart were asked for apart";
}

}  // namespace
}  // namespace velmorine::chunk
