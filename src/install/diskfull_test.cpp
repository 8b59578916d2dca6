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
    auto src = std::make_shared<remote::Source>(fetch::New("1.1.0"), boost::urls::url(boost::urls::parse_uri(pub_.Base()).value()),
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
