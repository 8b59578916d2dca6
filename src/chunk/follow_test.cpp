#include "chunk/follow.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::chunk {
namespace {

const Params kP = ForAverage(8192);

// The bytes asked for by Range requests, as the server saw them.
int64_t ranged(const testing::FakePublisher& pub) {
  int64_t n = 0;
  for (const auto& r : pub.Requests()) {
    const std::string range = r.header("range");
    if (range.empty()) continue;
    const size_t dash = range.find('-');
    n += std::stoll(range.substr(dash + 1)) - std::stoll(range.substr(6)) + 1;
  }
  return n;
}

// Bytes put in or taken out are followed where the old ones went, fetching
// little more than what is new; a stretch of new bytes longer than a look
// gives the road up with the side file a prefix of the file, for a cut of
// the whole copy to go on from.
TEST(Follow, FollowsMovedBytesAndGivesUpOnALongNewStretch) {
  unsetenv("http_proxy");
  const std::string was = testing::Payload(2 << 20, 1);
  const int64_t block = DefaultBlocks(kP, static_cast<int64_t>(was.size())).Size;
  struct Case {
    const char* name;
    std::string now;
    int64_t fetched;  // at most; -1: ErrLost
  } cases[] = {
      {"1 KiB put in near the start", was.substr(0, 5000) + testing::Payload(1024, 2) + was.substr(5000), 1024 + 2 * block},
      {"1 KiB taken out in the middle", was.substr(0, 1000000) + was.substr(1001024), 2 * block},
      {"a block overwritten", was.substr(0, 300000) + testing::Payload(100, 3) + was.substr(300100), 2 * block},
      {"2 MiB of new bytes at the start", testing::Payload(2 << 20, 4) + was, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakePublisher pub;
    pub.Put("f", c.now);
    const std::string old = dir.path() + "/old";
    std::ofstream(old, std::ios::binary) << was;
    const fetch::Target t{boost::urls::url(boost::urls::parse_uri(pub.Base() + "f").value()), dir.path() + "/f",
                          static_cast<int64_t>(c.now.size()), testing::Sha256Hex(c.now), 0644};
    fetch::Meter meter(0);
    dev_t dev = 0;
    const Err err = Follow(Context::Background(), fetch::New("1.1.0"), meter, t, Of(c.now, kP), old, dev);
    const std::string side = ReadFile(t.Path + ".part").value_or("");
    if (c.fetched < 0) {
      EXPECT_TRUE(Is(err, ErrLost)) << Text(err);
      EXPECT_TRUE(side == c.now.substr(0, side.size())) << "no prefix of the file";
      continue;
    }
    ASSERT_EQ(err, nullptr) << Text(err);
    EXPECT_TRUE(side == c.now);
    EXPECT_LE(ranged(pub), c.fetched);
  }
}

}  // namespace
}  // namespace velmorine::chunk
