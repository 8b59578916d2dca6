#include "fetch/batch.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/peer.h"

namespace velmorine::fetch {
namespace {

namespace fs = std::filesystem;

TEST(Batch, RenamesOnlyAfterTheFlushOfAFullBatchOrTheEnd) {
  testing::TempDir dir;
  std::vector<Fd> open;
  auto side = [&](const std::string& name) {
    std::ofstream(dir.path() + "/" + name + ".part") << name;
    open.push_back(*OpenFile(dir.path() + "/" + name + ".part", O_RDONLY));
    return dir.path() + "/" + name;
  };
  Batch b(2);
  const std::string a = side("a"), c = side("c"), d = side("d");
  ASSERT_EQ(b.Add(open[0].get(), a + ".part", a, 1), nullptr);
  EXPECT_FALSE(fs::exists(a));  // waits for its flush
  ASSERT_EQ(b.Add(open[1].get(), c + ".part", c, 1), nullptr);  // full: flushed and renamed
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(c));
  ASSERT_EQ(b.Add(open[2].get(), d + ".part", d, 1), nullptr);
  EXPECT_FALSE(fs::exists(d));
  ASSERT_EQ(b.Finish(dir.path()), nullptr);
  EXPECT_TRUE(fs::exists(d));
  EXPECT_FALSE(fs::exists(d + ".part"));
}

TEST(Batch, AFailedRenameIsTheCommitsErrorAndKeepsTheSideFile) {
  testing::TempDir dir;
  const std::string p = dir.path() + "/f";
  std::ofstream(p + ".part") << "x";
  fs::create_directories(p + "/inner");  // a folder that is not empty holds the name
  Batch b;
  const Fd fd = *OpenFile(p + ".part", O_RDONLY);
  ASSERT_EQ(b.Add(fd.get(), p + ".part", p, 1), nullptr);
  Err e = b.Finish(dir.path());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text().rfind("rename " + p + ".part " + p + ": ", 0), 0u) << e->text();
  EXPECT_TRUE(fs::exists(p + ".part"));
}

}  // namespace
}  // namespace velmorine::fetch
