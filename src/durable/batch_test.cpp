#include "durable/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/peer.h"

namespace velmorine::durable {
namespace {

namespace fs = std::filesystem;

dev_t devOf(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_dev;
}

// A side file in dir holding its name; the final path it stands for.
std::string sideFile(const testing::TempDir& dir, const std::string& name) {
  std::ofstream(dir.path() + "/" + name + ".part") << name;
  return dir.path() + "/" + name;
}

TEST(Batch, RenamesOnlyAfterTheFlushOfAFullBatchOrTheEnd) {
  testing::TempDir dir;
  auto side = [&](const std::string& name) { return sideFile(dir, name); };
  const dev_t dev = devOf(dir.path());
  Batch b(2);
  const std::string a = side("a"), c = side("c"), d = side("d");
  ASSERT_EQ(b.Add(dev, a + ".part", a, 1), nullptr);
  EXPECT_FALSE(fs::exists(a));  // waits for its flush
  ASSERT_EQ(b.Add(dev, c + ".part", c, 1), nullptr);  // full: flushed and renamed
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(c));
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
  fs::create_directories(p + "/inner");  // a folder that is not empty holds the name
  Batch b;
  ASSERT_EQ(b.Add(devOf(dir.path()), p + ".part", p, 1), nullptr);
  Err e = b.Finish(dir.path());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text().rfind("rename " + p + ".part " + p + ": ", 0), 0u) << e->text();
  EXPECT_TRUE(fs::exists(p + ".part"));
}

// A flush that fails: the kernel reports a failed writeback once, then
// shows the intended bytes from its cache while the disk may hold others.
int failingSync(int) {
  errno = EIO;
  return -1;
}

TEST(Batch, AFailedFlushRemovesEverySideFileAndRenamedFileItCoveredAndEndsTheBatch) {
  testing::TempDir dir;
  auto side = [&](const std::string& name) { return sideFile(dir, name); };
  const dev_t dev = devOf(dir.path());
  Batch b(2);
  const std::string a = side("a"), c = side("c"), d = side("d"), e = side("e"), big = dir.path() + "/big";
  ASSERT_EQ(b.Add(dev, a + ".part", a, 1), nullptr);
  ASSERT_EQ(b.Add(dev, c + ".part", c, 1), nullptr);  // flushed and renamed
  std::ofstream(big) << "flushed on its own";
  ASSERT_EQ(b.Renamed(dev, big), nullptr);
  b.Sync = failingSync;
  ASSERT_EQ(b.Add(dev, d + ".part", d, 1), nullptr);
  Err err = b.Add(dev, e + ".part", e, 1);  // full: this flush fails
  ASSERT_TRUE(Is(err, ErrFlush)) << Text(err);
  EXPECT_EQ(err->text(), "sync " + dir.path() + ": input/output error");
  // The renames it was to cover go too: nothing of this batch is left.
  for (const std::string& p : {a, c, d, e, big}) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(p + ".part")) << p;
  }
  EXPECT_EQ(b.Failed(), err);
  // A file that arrives later is not taken.
  b.Sync = nullptr;
  const std::string f = side("f");
  EXPECT_EQ(b.Add(dev, f + ".part", f, 1), err);
  EXPECT_FALSE(fs::exists(f + ".part"));
  EXPECT_EQ(b.Finish(dir.path()), err);
}

TEST(Batch, AFailedLastFlushRemovesTheRenamedFiles) {
  testing::TempDir dir;
  const std::string a = dir.path() + "/a";
  std::ofstream(a + ".part") << "a";
  Batch b(1);
  ASSERT_EQ(b.Add(devOf(dir.path()), a + ".part", a, 1), nullptr);
  ASSERT_TRUE(fs::exists(a));
  b.Sync = failingSync;
  EXPECT_TRUE(Is(b.Finish(dir.path()), ErrFlush));
  EXPECT_FALSE(fs::exists(a));
}

TEST(Batch, TheLastFlushCoversEveryFileSystemThatReceivedARename) {
  testing::TempDir dir;
  testing::TempDir other("/dev/shm");
  if (devOf(other.path()) == devOf(dir.path())) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  // A big file on another file system inside the game folder, renamed after
  // its own flush, and no batched file there.
  const std::string big = other.path() + "/big";
  std::ofstream(big) << "big";
  std::vector<dev_t> synced;
  Batch b;
  b.Sync = [&](int fd) {
    struct stat st{};
    fstat(fd, &st);
    synced.push_back(st.st_dev);
    return 0;
  };
  ASSERT_EQ(b.Renamed(devOf(big), big), nullptr);
  ASSERT_EQ(b.Finish(dir.path()), nullptr);
  std::sort(synced.begin(), synced.end());
  std::vector<dev_t> want{devOf(dir.path()), devOf(other.path())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(synced, want);
}

}  // namespace
}  // namespace velmorine::durable
