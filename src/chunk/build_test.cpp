#include "chunk/build.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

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

}  // namespace
}  // namespace velmorine::chunk
