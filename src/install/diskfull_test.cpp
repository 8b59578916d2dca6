// Installations on a small file system of the test's own (a tmpfs): the
// real free-space check refuses, a disk that fills up mid-way gives the
// write error and corrupts nothing, and the installation resumes once there
// is room.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "chunk/index.h"
#include "install/installer.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::install {
namespace {

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt_ = tmp_.path() + "/small";
    std::filesystem::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
    unsetenv("http_proxy");
    for (int i = 0; i < 3; ++i) {
      build_.files["data/part" + std::to_string(i) + ".pak"] = {std::string(1000000, static_cast<char>('a' + i))};
    }
    build_.files["bin/run"] = {"#!/bin/sh\n", true};
    raw_ = build_.Publish(pub_);
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  Installer installer() {
    fetch::Client client = fetch::New("1.1.0");
    client.Retries = {};  // the faults staged here are the disk's
    auto src = std::make_shared<remote::Source>(std::move(client), boost::urls::url(boost::urls::parse_uri(pub_.Base()).value()),
                                                trust::Key());
    return Installer(store::Store(mnt_ + "/velmorine"), src, "linux-x86_64");
  }
  std::string gameDir() const { return mnt_ + "/velmorine/games/demo"; }
  void expectNothingWrong() {
    for (const auto& [path, f] : build_.files) {
      const std::string p = gameDir() + "/" + path;
      if (std::filesystem::exists(p)) {
        EXPECT_EQ(ReadFile(p).value(), f.content) << p;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(gameDir() + "/installed.json"));
  }

  testing::TempDir tmp_;
  std::string mnt_;
  bool mounted_ = false;
  testing::FakePublisher pub_;
  testing::GameBuild build_;
  std::string raw_;
};

TEST_F(DiskFullTest, RefusedThenFullThenResumed) {
  auto game = manifest::ParseGame(raw_, "demo");
  ASSERT_TRUE(game);
  // The real check: 3 MB + 64 MiB cannot fit in 2 MiB.
  Installer in = installer();
  Err e = in.Install(Context::Background(), *game, raw_, nullptr);
  const auto* d = As<DiskSpaceError>(e);
  ASSERT_NE(d, nullptr) << Text(e);
  EXPECT_EQ(d->Need, 3000010u + 67108864u);
  EXPECT_LE(d->Free, 2u << 20);

  // Past the check, the disk fills up during the downloads.
  in.FreeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
  e = in.Install(Context::Background(), *game, raw_, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(Text(e).find("no space left on device"), std::string::npos) << Text(e);
  expectNothingWrong();

  // Room is made: the same installation resumes and completes.
  ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
  ASSERT_EQ(in.Install(Context::Background(), *game, raw_, nullptr), nullptr);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

// Many small files at once (streams of one handle) on a disk that fills up
// among them: the disk's error, nothing wrong in place, and once there is
// room the same installation resumes and completes.
TEST_F(DiskFullTest, ManySmallStreamsFullThenResumed) {
  build_.files.clear();
  for (int i = 0; i < 64; ++i) build_.files["data/s" + std::to_string(i)] = {testing::Payload(60000, static_cast<uint32_t>(i + 9))};
  build_.files["bin/run"] = {"#!/bin/sh\n", true};
  raw_ = build_.Publish(pub_);
  auto game = manifest::ParseGame(raw_, "demo");
  ASSERT_TRUE(game);
  Installer in = installer();
  in.FreeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
  Err e = in.Install(Context::Background(), *game, raw_, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(Text(e).find("no space left on device"), std::string::npos) << Text(e);
  expectNothingWrong();
  ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
  ASSERT_EQ(in.Install(Context::Background(), *game, raw_, nullptr), nullptr);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  for (const auto& [path, f] : build_.files) EXPECT_EQ(ReadFile(gameDir() + "/" + path).value_or(""), f.content) << path;
}

// A patched update whose disk fills up while the new bytes are written,
// beside the old copy (new bytes first) or into it (a new end): the write
// error, nothing at the file's path and no receipt; with room made, the
// next run goes on by patching, in the same copy for the second road, and
// never fetches the file whole.
TEST_F(DiskFullTest, PatchFullThenResumed) {
  const chunk::Params p = chunk::ForAverage(8192);
  auto withIndex = [&](std::string content) {
    std::string index = chunk::Encode(chunk::Of(content, p));
    return testing::GameFile{std::move(content), false, std::move(index)};
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    uintmax_t room;  // left free for the new bytes
    bool inPlace;
  } cases[] = {
      {"beside", [](std::string& b) { b.insert(0, testing::Payload(300000, 4)); }, 500000, false},
      {"in place",
       [](std::string& b) {
         b.replace(100000, 5000, testing::Payload(5000, 5));
         b += testing::Payload(400000, 4);
       },
       100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(gameDir());
    testing::GameBuild v1;
    v1.files["bin/run"] = {"#!/bin/sh\n", true};
    v1.files["data/big.pak"] = withIndex(testing::Payload(700000, 3));
    std::string b = v1.files["data/big.pak"].content;
    c.edit(b);
    testing::GameBuild v2 = v1;
    v2.version = "1.1.0";
    v2.files["data/big.pak"] = withIndex(b);
    Installer in = installer();
    in.FreeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
    const std::string raw1 = v1.Publish(pub_);
    ASSERT_EQ(in.Install(Context::Background(), *manifest::ParseGame(raw1, "demo"), raw1, nullptr), nullptr);
    struct stat st{};
    ASSERT_EQ(::stat((gameDir() + "/data/big.pak").c_str(), &st), 0);
    const ino_t before = st.st_ino;
    {
      std::ofstream filler(mnt_ + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    std::filesystem::resize_file(mnt_ + "/filler", std::filesystem::file_size(mnt_ + "/filler") - c.room);
    const std::string raw2 = v2.Publish(pub_);
    auto game = manifest::ParseGame(raw2, "demo");
    ASSERT_TRUE(game);
    const size_t mark = pub_.Requests().size();
    Err e = in.Install(Context::Background(), *game, raw2, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(Text(e).find("no space left on device"), std::string::npos) << Text(e);
    const std::string old = gameDir() + "/data/big.pak.part.part";
    if (c.inPlace) {
      ASSERT_EQ(::stat(old.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, before) << "not written in place";
    } else {
      EXPECT_TRUE(ReadFile(old).value_or("") == v1.files["data/big.pak"].content);
    }
    EXPECT_FALSE(std::filesystem::exists(gameDir() + "/data/big.pak"));
    EXPECT_FALSE(std::filesystem::exists(gameDir() + "/installed.json"));

    std::filesystem::remove(mnt_ + "/filler");
    ASSERT_EQ(in.Install(Context::Background(), *game, raw2, nullptr), nullptr);
    EXPECT_TRUE(ReadFile(gameDir() + "/data/big.pak").value_or("") == b);
    if (c.inPlace) {
      ASSERT_EQ(::stat((gameDir() + "/data/big.pak").c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, before);
    }
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_FALSE(std::filesystem::exists(gameDir() + "/data/big.pak.part"));
    EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
    const auto reqs = pub_.Requests();
    for (size_t i = mark; i < reqs.size(); ++i) {
      EXPECT_FALSE(reqs[i].target == "/files/demo/1.1.0/data/big.pak" && reqs[i].header("range").empty())
          << "fetched whole";
    }
  }
}

}  // namespace
}  // namespace velmorine::install

namespace velmorine::install {
namespace {

testing::GameFile indexed(std::string content) {
  std::string index = chunk::Encode(chunk::Of(content, chunk::ForAverage(8192)));
  return testing::GameFile{std::move(content), false, std::move(index)};
}

// A disk with room for the new file and the reserve once the old copy is
// gone, but not beside it: the file comes whole, its old copy removed
// first. With room for neither, the install says so and keeps the copy.
TEST_F(DiskFullTest, ABuildThatFitsOnlyWholeComesWholeOnceItsOldCopyIsGone) {
  struct Case {
    const char* name;
    uintmax_t filler;  // bytes taken by another file
    bool fits;
  } cases[] = {{"room once the copy is gone", 0, true}, {"no room either way", 8 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT, "size=80m"), 0);
    std::filesystem::remove_all(mnt_ + "/velmorine");
    std::filesystem::remove(mnt_ + "/filler");
    testing::GameBuild v1;
    v1.files["bin/run"] = {"#!/bin/sh\n", true};
    v1.files["data/big.pak"] = indexed(testing::Payload(10 << 20, 7));
    testing::GameBuild v2 = v1;
    v2.version = "1.1.0";
    // Bytes put in at the start: built beside the old copy.
    v2.files["data/big.pak"] = indexed(testing::Payload(300000, 8) + v1.files["data/big.pak"].content);
    Installer in = installer();
    const std::string raw1 = v1.Publish(pub_);
    ASSERT_EQ(in.Install(Context::Background(), *manifest::ParseGame(raw1, "demo"), raw1, nullptr), nullptr);
    if (c.filler > 0) std::ofstream(mnt_ + "/filler", std::ios::binary) << std::string(c.filler, 'f');
    const std::string raw2 = v2.Publish(pub_);
    const size_t mark = pub_.Requests().size();
    const Err e = in.Install(Context::Background(), *manifest::ParseGame(raw2, "demo"), raw2, nullptr);
    const std::string old = gameDir() + "/data/big.pak.part.part";
    bool whole = false;
    const auto reqs = pub_.Requests();
    for (size_t i = mark; i < reqs.size(); ++i) {
      whole = whole || (reqs[i].target == "/files/demo/1.1.0/data/big.pak" && reqs[i].header("range").empty());
    }
    if (c.fits) {
      ASSERT_EQ(e, nullptr) << Text(e);
      EXPECT_TRUE(whole);
      EXPECT_FALSE(std::filesystem::exists(old));
      EXPECT_TRUE(ReadFile(gameDir() + "/data/big.pak").value_or("") == v2.files["data/big.pak"].content);
      EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
    } else {
      EXPECT_NE(As<DiskSpaceError>(e), nullptr) << Text(e);
      EXPECT_FALSE(whole);
      EXPECT_TRUE(ReadFile(old).value_or("") == v1.files["data/big.pak"].content) << "the old copy went for nothing";
    }
  }
}

// A file already patched in its old copy that only waits for its rename
// needs no room: a disk with less free than the reserve does not hold it
// back, and nothing is fetched.
TEST_F(DiskFullTest, AFileThatOnlyNeedsItsRenameIsNotHeldBackByTheReserve) {
  ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
  testing::GameBuild v1;
  v1.files["bin/run"] = {"#!/bin/sh\n", true};
  v1.files["data/big.pak"] = indexed(testing::Payload(2 << 20, 9));
  testing::GameBuild v2 = v1;
  v2.version = "1.1.0";
  std::string b = v1.files["data/big.pak"].content;
  b.replace(100000, 5000, testing::Payload(5000, 10));
  v2.files["data/big.pak"] = indexed(b);
  Installer in = installer();
  in.FreeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
  const std::string raw1 = v1.Publish(pub_);
  ASSERT_EQ(in.Install(Context::Background(), *manifest::ParseGame(raw1, "demo"), raw1, nullptr), nullptr);
  // An update patched in place and stopped before the rename.
  const std::string raw2 = v2.Publish(pub_);
  store::Store st(mnt_ + "/velmorine");
  ASSERT_EQ(st.RemoveReceipt("demo"), nullptr);
  ASSERT_EQ(st.WriteManifest("demo", raw2), nullptr);
  const std::string big = gameDir() + "/data/big.pak";
  ASSERT_EQ(::rename(big.c_str(), (big + ".part.part").c_str()), 0);
  std::ofstream(big + ".part.part", std::ios::binary | std::ios::trunc) << b;
  Installer real = installer();  // the file system's own free space: under 8 MiB
  ASSERT_LT(real.FreeSpace(mnt_).value(), kReserve);
  const size_t mark = pub_.Requests().size();
  ASSERT_EQ(real.Install(Context::Background(), *manifest::ParseGame(raw2, "demo"), raw2, nullptr), nullptr);
  EXPECT_TRUE(ReadFile(big).value_or("") == b);
  const auto reqs = pub_.Requests();
  for (size_t i = mark; i < reqs.size(); ++i) EXPECT_NE(reqs[i].target, "/files/demo/1.1.0/data/big.pak");
  EXPECT_EQ(real.Verify(Context::Background(), "demo", nullptr), nullptr);
}


// An old copy with another name on the same disk (a hard link the player
// made, a backup tool's): removing it frees none of its blocks, so it
// makes no room for a whole download. Counted as room, it is removed for
// nothing, the whole download then runs out of space on its way, and the
// patch that needed only the new bytes is no longer possible.
TEST_F(DiskFullTest, AnOldCopyLinkedElsewhereIsNoRoomForAWholeDownload) {
  ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT, "size=12m"), 0);
  testing::GameBuild v1;
  v1.files["bin/run"] = {"#!/bin/sh\n", true};
  v1.files["data/big.pak"] = indexed(testing::Payload(4 << 20, 11));
  testing::GameBuild v2 = v1;
  v2.version = "1.1.0";
  // Bytes put in at the start: built beside the old copy.
  v2.files["data/big.pak"] = indexed(testing::Payload(300000, 12) + v1.files["data/big.pak"].content);
  Installer in = installer();
  in.FreeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
  const std::string raw1 = v1.Publish(pub_);
  ASSERT_EQ(in.Install(Context::Background(), *manifest::ParseGame(raw1, "demo"), raw1, nullptr), nullptr);
  const std::string big = gameDir() + "/data/big.pak";
  ASSERT_EQ(::link(big.c_str(), (mnt_ + "/backup.pak").c_str()), 0);
  // About 3 MB left: less than the new file, more than its new bytes.
  std::ofstream(mnt_ + "/filler", std::ios::binary) << std::string(5 << 20, 'f');
  // The disk's own free space, with the reserve met: only the file's own
  // size decides.
  in.FreeSpace = [real = installer().FreeSpace](const std::string& path) -> Result<uint64_t> {
    auto free = real(path);
    if (!free) return free;
    return *free + kReserve;
  };
  const std::string raw2 = v2.Publish(pub_);
  const Err e = in.Install(Context::Background(), *manifest::ParseGame(raw2, "demo"), raw2, nullptr);
  const std::string old = big + ".part.part";
  EXPECT_TRUE(std::filesystem::exists(old)) << "the old copy was removed for nothing; the install said: " << Text(e);
  EXPECT_EQ(Text(e).find("no space left on device"), std::string::npos) << Text(e);
}

}  // namespace
}  // namespace velmorine::install
