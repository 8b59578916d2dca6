#include "durable/side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"

namespace velmorine::durable {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) { return ReadFile(path).value_or("<none>"); }

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// What an earlier run left at the side file's name, and what resuming keeps
// of it: only a regular file of its own, no longer than the file, is a
// prefix; anything else is removed, never written through.
TEST(SideFile, ResumesOnlyFromAPrefixOfItsOwn) {
  testing::TempDir dir;
  const std::string side = dir.path() + "/f.part", elsewhere = dir.path() + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> leave;
    int64_t kept;
  } cases[] = {
      {"nothing", [] {}, 0},
      {"a prefix", [&] { put(side, "abc"); }, 3},
      {"the whole file", [&] { put(side, "abcdef"); }, 6},
      {"longer than the file", [&] { put(side, "abcdefg"); }, 0},
      {"a link to a file elsewhere", [&] { put(elsewhere, "abc"); fs::create_symlink(elsewhere, side); }, 0},
      {"a hard link to a file elsewhere", [&] { put(elsewhere, "abc"); fs::create_hard_link(elsewhere, side); }, 0},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(side.c_str(), 0644), 0); }, 0},
      {"a folder", [&] { fs::create_directories(side + "/inside"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(side);
    fs::remove_all(elsewhere);
    c.leave();
    auto f = SideFile::Resume(side, 6);
    ASSERT_TRUE(f) << Text(f.error());
    EXPECT_EQ(f->kept(), c.kept);
    ASSERT_EQ(WriteAll(f->fd(), std::string("abcdef").substr(static_cast<size_t>(c.kept)), side), nullptr);
    f->hasher().Update(std::string("abcdef").substr(static_cast<size_t>(c.kept)));
    EXPECT_EQ(f->Finish(testing::Sha256Hex("abcdef")), nullptr);
    EXPECT_EQ(slurp(side), "abcdef");
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(slurp(elsewhere), "abc");
    }
  }
}

TEST(SideFile, ADigestThatDiffersEmptiesTheSideFile) {
  testing::TempDir dir;
  const std::string side = dir.path() + "/f.part";
  put(side, "abX");
  auto f = SideFile::Resume(side, 3);
  ASSERT_TRUE(f);
  const Err e = f->Finish(testing::Sha256Hex("abc"));
  const auto* d = As<DigestError>(e);
  ASSERT_NE(d, nullptr) << Text(e);
  EXPECT_EQ(d->Got, testing::Sha256Hex("abX"));
  EXPECT_EQ(d->Dropped, 3);
  EXPECT_EQ(slurp(side), "");
  // Built again from its first byte.
  ASSERT_EQ(WriteAll(f->fd(), "abc", side), nullptr);
  f->hasher().Update("abc");
  EXPECT_EQ(f->Finish(testing::Sha256Hex("abc")), nullptr);
  EXPECT_EQ(slurp(side), "abc");
}

TEST(SideFile, AFileInPlaceIsCutToItsSizeAndNeverWrittenWhileShared) {
  testing::TempDir dir;
  const std::string old = dir.path() + "/old", other = dir.path() + "/other";
  put(old, "abcdef");
  fs::create_hard_link(old, other);
  auto shared = SideFile::InPlace(old, 3);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(Is(shared.error(), ErrShared));
  fs::remove(other);

  auto f = SideFile::InPlace(old, 3);
  ASSERT_TRUE(f) << Text(f.error());
  EXPECT_EQ(f->length(), 6);
  ASSERT_EQ(PwriteAll(f->fd(), "xyz", 0, old), nullptr);
  f->hasher().Update("xyz");
  EXPECT_EQ(f->Finish(testing::Sha256Hex("xyz")), nullptr);
  EXPECT_EQ(slurp(old), "xyz");
  // A digest that differs leaves it as it is, for its caller to decide.
  EXPECT_NE(As<DigestError>(f->Finish(testing::Sha256Hex("abc"))), nullptr);
  EXPECT_EQ(slurp(old), "xyz");
}

TEST(Place, AfterAnotherFilesFailedFlushTheFileIsRemovedNotPlaced) {
  testing::TempDir dir;
  const std::string built = dir.path() + "/f.part", to = dir.path() + "/f";
  put(built, "abc");
  struct stat st{};
  ASSERT_EQ(::stat(built.c_str(), &st), 0);
  Batch ok;
  ASSERT_EQ(Place(built, to, 0755, st.st_dev, &ok), nullptr);
  EXPECT_EQ(slurp(to), "abc");
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  put(built, "def");
  Batch failed;
  failed.Fail(FlushErr(dir.path() + "/g", EIO));
  EXPECT_TRUE(Is(Place(built, to, 0644, st.st_dev, &failed), ErrFlush));
  EXPECT_FALSE(fs::exists(built));
  EXPECT_EQ(slurp(to), "abc");
}

}  // namespace
}  // namespace velmorine::durable

#include "durable/sink.h"

namespace velmorine::durable {
namespace {

// Every full window of written bytes gets its own flush on the flusher's
// thread, also when the writing ends before that thread woke: which flush
// meets a failed writeback must not depend on how the threads ran (a test
// that injects a failure into the first one relies on it).
TEST(Sink, EveryFullWindowIsFlushedHoweverTheThreadsRun) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f.part";
  const std::string buf(kSinkChunk, 'x');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ::unlink(path.c_str());
    auto side = SideFile::Resume(path, 2 * kSinkWriteBack);
    ASSERT_TRUE(side);
    Sink sink(*side, true);
    // One window and a bit, pushed as fast as it goes, then the end at once.
    std::string b;
    for (int64_t n = 0; n < kSinkWriteBack + static_cast<int64_t>(kSinkChunk); n += static_cast<int64_t>(kSinkChunk)) {
      b = buf;
      ASSERT_EQ(sink.Push(b), nullptr);
    }
    ASSERT_EQ(sink.Finish(), nullptr);
    EXPECT_EQ(sink.written(), kSinkWriteBack + static_cast<int64_t>(kSinkChunk));
    EXPECT_EQ(sink.windows(), 1);
  }
}

}  // namespace
}  // namespace velmorine::durable
