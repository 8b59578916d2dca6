/*
 * Tests lexical path cleaning and joining, ReadFile's error for a missing path, and MkdirAll
 * creating, repeating and meeting a file, all inside a temporary folder.
 */
#include "base/fs.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace velmorine {
namespace {

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."},       {"/", "/"},         {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
               {"../a", "../a"}, {"/../a", "/a"},   {"a/..", "."},    {"//velmorine", "/velmorine"}};
  // Each pair is input and expected output; "/../a" shows ".." dropped at the root, while "../a"
  // keeps it because the path is relative.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/", "velmorine"), "/velmorine");
  EXPECT_EQ(JoinPath("/home/u/", ".local", "share", "velmorine"), "/home/u/.local/share/velmorine");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

TEST(Files, ReadMissingFileIsNotExist) {
  auto r = ReadFile("/nonexistent/velmorine-test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error()->text(), "open /nonexistent/velmorine-test: no such file or directory");
}

TEST(Files, MkdirAllAndReadBack) {
  char tmpl[] = "/tmp/vm-fs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = JoinPath(tmpl, "a", "b", "c");
  ASSERT_EQ(MkdirAll(dir, 0755), nullptr);
  // A second call on a folder that already exists succeeds without change.
  ASSERT_EQ(MkdirAll(dir, 0755), nullptr);
  const std::string file = JoinPath(dir, "f");
  {
    auto fd = OpenFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    ASSERT_EQ(WriteAll(fd->get(), "hello", file), nullptr);
  }
  EXPECT_EQ(ReadFile(file).value(), "hello");
  // A file in the way of a directory.
  Err e = MkdirAll(JoinPath(file, "sub"), 0755);
  // The stat of file/sub fails, so MkdirAll walks up to file, finds that it is not a folder and
  // reports a mkdir error with ENOTDIR.
  ASSERT_NE(e, nullptr);
  EXPECT_NE(As<PathError>(e), nullptr);
  std::string cmd = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace velmorine
