/*
 * Tests of Batch in a temporary folder: side files are renamed only when the batch fills or Finish
 * runs, and a rename that fails is Finish's error and leaves its side file in place.
 */
#include "fetch/batch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/peer.h"

namespace velmorine::fetch {
namespace {

namespace fs = std::filesystem;

// On a failed stat st stays zeroed and the result is device 0.
dev_t devOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_dev;
}

TEST(Batch, RenamesOnlyAfterTheFlushOfAFullBatchOrTheEnd) {
  testing::TempDir dir;
  auto side = [&](const std::string& name) {
    std::ofstream(dir.path() + "/" + name + ".part") << name;
    return dir.path() + "/" + name;
  };
  const dev_t dev = devOf(dir.path());
  // A limit of two files: every second Add commits.
  Batch b(2);
  const std::string a = side("a"), c = side("c"), d = side("d");
  ASSERT_EQ(b.Add(dev, a + ".part", a, 1), nullptr);
  EXPECT_FALSE(fs::exists(a));  // waits for its flush
  ASSERT_EQ(b.Add(dev, c + ".part", c, 1), nullptr);  // full: flushed and renamed
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(c));
  // The third file starts a new batch, so it waits for Finish.
  ASSERT_EQ(b.Add(dev, d + ".part", d, 1), nullptr);
  EXPECT_FALSE(fs::exists(d));
  ASSERT_EQ(b.Finish(dir.path()), nullptr);
  EXPECT_TRUE(fs::exists(d));
  EXPECT_FALSE(fs::exists(d + ".part"));
}

TEST(Batch, AFailedRenameIsTheCommitsErrorAndKeepsTheSideFile) {
  testing::TempDir dir;
  const std::string p = dir.path() + "/f";
  std::ofstream(p + ".part") << "x";
  // A regular file cannot be renamed over a folder, so this rename fails.
  fs::create_directories(p + "/inner");  // a folder that is not empty holds the name
  Batch b;
  ASSERT_EQ(b.Add(devOf(dir.path()), p + ".part", p, 1), nullptr);
  Err e = b.Finish(dir.path());
  ASSERT_NE(e, nullptr);
  // rfind from position 0 finds the text only at the start, so this checks that the message begins
  // with the rename and both paths.
  EXPECT_EQ(e->text().rfind("rename " + p + ".part " + p + ": ", 0), 0u) << e->text();
  EXPECT_TRUE(fs::exists(p + ".part"));
}

}  // namespace
}  // namespace velmorine::fetch
