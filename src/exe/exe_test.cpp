/*
 * Tests of the exe functions against /proc/self/exe and against files in temporary folders: the
 * resolved current path, Copy's contents, mode and leftover files, SameFile through a folder link,
 * and the text of a failed Restart.
 */
#include "exe/exe.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/peer.h"

namespace velmorine::exe {
namespace {

TEST(Exe, CurrentIsThisTestResolved) {
  auto cur = Current();
  ASSERT_TRUE(cur);
  EXPECT_TRUE(std::filesystem::path(*cur).is_absolute());
  EXPECT_TRUE(SameFile(*cur, "/proc/self/exe"));
}

TEST(Exe, CopyReplacesInOneStepWithMode0755) {
  testing::TempDir t;
  std::ofstream(t.path() + "/src") << "new launcher";
  std::filesystem::create_directories(t.path() + "/bin");
  std::ofstream(t.path() + "/bin/velmorine") << "old";
  // A umask of 077 would strip 0755 down to 0700 at creation, so the expected mode shows that Copy
  // sets it explicitly.
  const mode_t old = umask(077);
  ASSERT_EQ(Copy(t.path() + "/src", t.path() + "/bin/velmorine"), nullptr);
  umask(old);
  EXPECT_EQ(ReadFile(t.path() + "/bin/velmorine").value(), "new launcher");
  struct stat st{};
  stat((t.path() + "/bin/velmorine").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the destination is left in bin: the temporary copy was renamed and no other file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path() + "/bin"), {}), 1);
  // A missing source leaves the destination alone.
  EXPECT_TRUE(Is(Copy(t.path() + "/nope", t.path() + "/bin/velmorine"), ErrNotExist));
  EXPECT_EQ(ReadFile(t.path() + "/bin/velmorine").value(), "new launcher");
  // Copying into a directory that is a file fails without a trace.
  EXPECT_NE(Copy(t.path() + "/src", t.path() + "/src/velmorine"), nullptr);
}

TEST(Exe, SameFileSeesThroughLinks) {
  testing::TempDir t;
  std::filesystem::create_directories(t.path() + "/real/bin");
  std::ofstream(t.path() + "/real/bin/velmorine") << "x";
  std::filesystem::create_directory_symlink(t.path() + "/real", t.path() + "/link");
  EXPECT_TRUE(SameFile(t.path() + "/link/bin/velmorine", t.path() + "/real/bin/velmorine"));
  EXPECT_FALSE(SameFile(t.path() + "/link/bin/velmorine", t.path() + "/nothing"));
}

TEST(Exe, RestartFailureIsReported) {
  Err e = Restart("/nonexistent/velmorine");
  ASSERT_NE(e, nullptr);
  // The exact text: the operation, the path and the errno text of ENOENT.
  EXPECT_EQ(e->text(), "exec /nonexistent/velmorine: no such file or directory");
}

}  // namespace
}  // namespace velmorine::exe
