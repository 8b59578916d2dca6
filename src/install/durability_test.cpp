// Installations where the disk or the folder is not what it seems: a
// writeback that fails, links and mounts in and around the game folder,
// files the launcher may not change, and a step that cannot be taken.
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

namespace fs = std::filesystem;
using testing::GameBuild;

std::string bytes(size_t n, int seed) { return testing::Payload(n, static_cast<uint32_t>(seed)); }

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class DurabilityTest : public ::testing::Test {
 protected:
  DurabilityTest() {
    unsetenv("http_proxy");
    data_ = tmp_.path() + "/data";
    build_.files = {{"bin/run", {"#!/bin/sh\nexit 0\n", true}},
                    {"data/a.pak", {bytes(300000, 1)}},
                    {"data/b.pak", {bytes(200000, 2)}}};
  }
  Installer installer() const {
    auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
    fetch::Client client = fetch::New("1.1.0");
    client.Retries = {};  // the faults staged here are the transfer's own
    auto src = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub_.KeyText()));
    return Installer(store(), src, "linux-x86_64");
  }
  store::Store store() const { return store::Store(data_); }
  std::string gameDir() const { return data_ + "/games/demo"; }
  Err install(const Installer& in) {
    raw_ = build_.Publish(pub_);
    auto g = manifest::ParseGame(raw_, "demo");
    EXPECT_TRUE(g);
    return in.Install(Context::Background(), *g, raw_, nullptr);
  }
  // The game files asked for since request number from, and whether any
  // asked for a range.
  std::vector<std::string> fetched(size_t from, bool* ranged = nullptr) {
    std::vector<std::string> out;
    const auto all = pub_.Requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (!all[i].target.starts_with("/files/")) continue;
      out.push_back(all[i].target.substr(all[i].target.rfind("/1.0.0/") + 7));
      if (ranged && !all[i].header("range").empty()) *ranged = true;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // An unfinished installation of the build: its copy, no receipt.
  void unfinished() {
    raw_ = build_.Publish(pub_);
    ASSERT_EQ(MkdirAll(gameDir() + "/bin", 0755), nullptr);
    ASSERT_EQ(store().WriteManifest("demo", raw_), nullptr);
  }
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto& [path, f] : build_.files) out.push_back(path);
    return out;
  }

  testing::TempDir tmp_;
  std::string data_;
  testing::FakePublisher pub_;
  GameBuild build_;
  std::string raw_;
};

// A disk whose writeback really fails: an ext2 image on a loop device whose
// backing file lies on a tmpfs with no room left for the game's bytes.
class FailingWriteback : public DurabilityTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    cap_ = tmp_.path() + "/cap";
    disk_ = tmp_.path() + "/disk";
    fs::create_directories(cap_);
    fs::create_directories(disk_);
    if (::mount("tmpfs", cap_.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    capped_ = true;
    const std::string image = cap_ + "/disk.img";
    if (!sh("truncate -s 160M " + image) || !sh("mkfs.ext2 -q -F " + image)) GTEST_SKIP() << "no mkfs.ext2 here";
    if (!sh("mount -o loop " + image + " " + disk_)) GTEST_SKIP() << "no loop device here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) sh("umount " + disk_);
    if (capped_) ::umount2(cap_.c_str(), MNT_DETACH);
  }
  // Gives the backing file room for extra more bytes than it holds now.
  void room(uint64_t extra) {
    struct statvfs st{};
    ASSERT_EQ(::statvfs(cap_.c_str(), &st), 0);
    const uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    const std::string size = "size=" + std::to_string((used + extra + 4095) / 4096 * 4096);
    ASSERT_EQ(::mount("tmpfs", cap_.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << size;
  }
  // An unfinished installation of build_ on the disk: its folders and its
  // manifest copy reach the disk while there is room, so that only the
  // game's bytes meet the failing writeback.
  void unfinishedOnDisk() {
    data_ = disk_ + "/velmorine";
    raw_ = build_.Publish(pub_);
    ASSERT_EQ(MkdirAll(gameDir() + "/data", 0755), nullptr);
    ASSERT_EQ(MkdirAll(gameDir() + "/bin", 0755), nullptr);
    ASSERT_EQ(store().WriteManifest("demo", raw_), nullptr);
  }
  std::string cap_, disk_;
  bool capped_ = false, mounted_ = false;
};

TEST_P(FailingWriteback, NothingAFailedFlushCoveredIsTrustedAgain) {
  const bool big = GetParam();
  if (big) {
    build_.files["data/a.pak"] = {bytes(20 << 20, 3)};  // flushed on its own
  } else {
    for (int i = 0; i < 8; ++i) build_.files["data/s" + std::to_string(i) + ".pak"] = {bytes(400000, 10 + i)};
  }
  ASSERT_NO_FATAL_FAILURE(unfinishedOnDisk());
  Installer in = installer();
  ::sync();
  room(16384);

  Err e = install(in);
  ASSERT_TRUE(Is(e, ErrFlush)) << Text(e);
  for (const std::string& path : all()) {
    EXPECT_FALSE(fs::exists(gameDir() + "/" + path + ".part")) << path << ": a side file outlived the failed flush";
    EXPECT_FALSE(fs::exists(gameDir() + "/" + path)) << path << ": a file outlived the failed flush";
  }

  // Room is made: the next attempt fetches everything again, from the start.
  room(256 << 20);
  const size_t before = pub_.Requests().size();
  e = install(in);
  ASSERT_EQ(e, nullptr) << Text(e);
  bool ranged = false;
  EXPECT_EQ(fetched(before, &ranged), all());
  EXPECT_FALSE(ranged);
  // What the check reads comes from the disk, not from the cache.
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

// A check reads what the page cache shows: when the flush after it fails,
// those bytes may never reach the disk, and nothing it read is recorded
// as proven.
TEST_F(FailingWriteback, ACheckWhoseFlushFailsRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(unfinishedOnDisk());
  Installer in = installer();
  room(256 << 20);
  ASSERT_EQ(install(in), nullptr);
  ::sync();
  const std::string a = gameDir() + "/data/a.pak", record = gameDir() + "/installed.ids";
  ASSERT_TRUE(fs::exists(record));
  // The same bytes under a new inode, on blocks the disk has no room for:
  // their writeback fails once the check flushes.
  fs::copy_file(a, a + ".new");
  fs::rename(a + ".new", a);
  room(16384);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  EXPECT_FALSE(fs::exists(record));
}

INSTANTIATE_TEST_SUITE_P(Files, FailingWriteback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OneFlushedOnItsOwn" : "ManyBatched"; });

// A patch written into the old copy (a file that grew: every old byte stays
// where it was) whose flush fails: the copy is not kept as a source, and the
// next attempt fetches the file whole.
TEST_F(FailingWriteback, APatchInPlaceWhoseFlushFailsLeavesNoCopyBehind) {
  auto indexed = [](std::string content) {
    std::string index = chunk::Encode(chunk::Of(content, chunk::ForAverage(65536)));
    return testing::GameFile{std::move(content), false, std::move(index)};
  };
  data_ = disk_ + "/velmorine";
  const std::string old = bytes(8 << 20, 5);
  build_.files["data/big.pak"] = indexed(old);
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  build_.files["data/big.pak"] = indexed(old + bytes(4 << 20, 6));
  ::sync();
  room(16384);

  const size_t before = pub_.Requests().size();
  Err e = install(in);
  ASSERT_TRUE(Is(e, ErrFlush)) << Text(e);
  bool ranged = false;
  fetched(before, &ranged);
  EXPECT_TRUE(ranged) << "not patched";
  for (const char* suffix : {"", ".part", ".part.part"}) {
    EXPECT_FALSE(fs::exists(gameDir() + "/data/big.pak" + suffix)) << suffix << " outlived the failed flush";
  }

  room(256 << 20);
  const size_t again = pub_.Requests().size();
  e = install(in);
  ASSERT_EQ(e, nullptr) << Text(e);
  ranged = false;
  const auto asked = fetched(again, &ranged);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "data/big.pak"), asked.end());
  EXPECT_FALSE(ranged);
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

// A patched update on that disk, built as a side file (an insertion moves
// the old bytes): the flush of the built file fails. Neither the side file
// nor a file at its path is trusted; the old copy, whose bytes reached the
// disk before, is patched from again once there is room.
class FailingPatchWriteback : public FailingWriteback {};

TEST_F(FailingPatchWriteback, APatchedFileWhoseFlushFailedIsBuiltAgain) {
  const chunk::Params p = chunk::ForAverage(65536);
  auto withIndex = [&](std::string content) {
    std::string index = chunk::Encode(chunk::Of(content, p));
    return testing::GameFile{std::move(content), false, std::move(index)};
  };
  build_.files = {{"bin/run", {"#!/bin/sh\n", true}}, {"data/big.pak", withIndex(bytes(8 << 20, 5))}};
  data_ = disk_ + "/velmorine";
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  std::string b = build_.files["data/big.pak"].content;
  b.insert(1 << 20, bytes(1 << 20, 6));
  build_.version = "1.1.0";
  build_.files["data/big.pak"] = withIndex(b);
  raw_ = build_.Publish(pub_);
  ::sync();
  room(16384);

  Err e = install(in);
  ASSERT_TRUE(Is(e, ErrFlush)) << Text(e);
  EXPECT_FALSE(fs::exists(gameDir() + "/data/big.pak.part")) << "a side file outlived the failed flush";
  EXPECT_FALSE(fs::exists(gameDir() + "/data/big.pak")) << "a file outlived the failed flush";

  room(256 << 20);
  const size_t before = pub_.Requests().size();
  e = install(in);
  ASSERT_EQ(e, nullptr) << Text(e);
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  EXPECT_TRUE(ReadFile(gameDir() + "/data/big.pak").value_or("") == b);
  int64_t whole = 0;
  const auto reqs = pub_.Requests();
  for (size_t i = before; i < reqs.size(); ++i) {
    whole += reqs[i].target == "/files/demo/1.1.0/data/big.pak" && reqs[i].header("range").empty();
  }
  EXPECT_EQ(whole, 0) << "the old copy was not patched from";
}

// Review: side files left by a cancelled installation (complete, verified,
// waiting for their shared flush) whose writeback then fails, and whose
// error another installation's flush on the same disk reports first.
using CachedSideFiles = FailingWriteback;

TEST_F(CachedSideFiles, AResumedInstallNeverTakesSideFilesWhoseWritebackFailedBeforeItStarted) {
  for (int i = 0; i < 8; ++i) build_.files["data/s" + std::to_string(i) + ".pak"] = {bytes(400000, 10 + i)};
  ASSERT_NO_FATAL_FAILURE(unfinishedOnDisk());
  Installer in = installer();
  testing::GameBuild other;
  other.id = "other";
  other.exe = "run";
  other.files = {{"run", {bytes(300000, 77), true}}};
  const std::string otherRaw = other.Publish(pub_);
  ASSERT_EQ(MkdirAll(data_ + "/games/other", 0755), nullptr);
  ::sync();
  room(16384);
  // A first run ends on a damaged download (the publisher serves other
  // bytes for one file): the files it got stay as side files, unflushed.
  pub_.Put("files/demo/1.0.0/data/s0.pak", bytes(400000, 999));
  auto demo = manifest::ParseGame(raw_, "demo");
  ASSERT_TRUE(demo);
  Err first = in.Install(Context::Background(), *demo, raw_, nullptr);
  ASSERT_TRUE(Is(first, fetch::ErrCorrupt)) << Text(first);
  pub_.Put("files/demo/1.0.0/data/s0.pak", build_.files["data/s0.pak"].content);
  size_t sides = 0;
  for (const auto& [path, f] : build_.files) sides += fs::exists(gameDir() + "/" + path + ".part");
  ASSERT_GT(sides, 0u);
  ::sync();  // their writeback fails: no room behind the disk (the kernel's own writeback does the same)
  // Another game is installed next on the same disk: its flush reports
  // the failed writeback, and it fails.
  auto g = manifest::ParseGame(otherRaw, "other");
  ASSERT_TRUE(g);
  Err e = in.Install(Context::Background(), *g, otherRaw, nullptr);
  ASSERT_TRUE(Is(e, ErrFlush)) << Text(e);

  // Room is made; the player installs the other game again until it is
  // in, then resumes the first one.
  room(256 << 20);
  for (int attempt = 0; attempt < 3 && (e = in.Install(Context::Background(), *g, otherRaw, nullptr)); ++attempt) {
  }
  ASSERT_TRUE(e == nullptr) << Text(e);
  e = install(in);
  if (e != nullptr) {
    return;  // refusing is fine
  }
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);  // from the cache
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3";
  e = in.Verify(Context::Background(), "demo", nullptr);
  EXPECT_TRUE(e == nullptr) << "installed OK, the disk holds other bytes: " << Text(e);
}

// Drops CAP_FOWNER from this thread (and the threads it starts) for its
// life: root then meets another user's file as a player would.
class WithoutFowner {
 public:
  WithoutFowner() {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    ok_ = ::syscall(SYS_capget, &h, data_) == 0;
    if (!ok_) return;
    __user_cap_data_struct lowered[2] = {data_[0], data_[1]};
    lowered[0].effective &= ~(1u << CAP_FOWNER);
    ok_ = ::syscall(SYS_capset, &h, lowered) == 0;
  }
  ~WithoutFowner() {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    if (ok_) ::syscall(SYS_capset, &h, data_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_data_struct data_[2]{};
  bool ok_ = false;
};

TEST_F(DurabilityTest, AKeptFileWhoseModeCannotBeSetIsFetchedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string run = gameDir() + "/bin/run";
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  const size_t before = pub_.Requests().size();
  {
    WithoutFowner lowered;
    if (!lowered.ok()) GTEST_SKIP() << "cannot drop CAP_FOWNER";
    ASSERT_EQ(install(in), nullptr);  // a repair
  }
  EXPECT_EQ(fetched(before), std::vector<std::string>{"bin/run"});
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

TEST_F(DurabilityTest, LinksToFilesOutsideTheFolderAreNeverWrittenThrough) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  // A kept file hard-linked from outside (same bytes, another mode), a side
  // file hard-linked to a file outside, and a side file that is a symbolic
  // link to one.
  const std::string outsideKept = tmp_.path() + "/kept", outsideHard = tmp_.path() + "/hard",
                    outsideSym = tmp_.path() + "/sym";
  const std::string a = gameDir() + "/data/a.pak";
  ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
  ASSERT_EQ(::link(a.c_str(), outsideKept.c_str()), 0);
  const std::string b = build_.files["data/b.pak"].content;
  std::ofstream(outsideHard, std::ios::binary) << b.substr(0, 1000);
  std::ofstream(outsideSym, std::ios::binary) << b.substr(0, 2000);
  fs::remove(gameDir() + "/data/b.pak");
  fs::remove(gameDir() + "/bin/run");
  ASSERT_EQ(::link(outsideHard.c_str(), (gameDir() + "/data/b.pak.part").c_str()), 0);
  fs::create_symlink(outsideSym, gameDir() + "/bin/run.part");

  ASSERT_EQ(install(in), nullptr);  // a repair
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(outsideKept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode of a file outside the folder changed";
  EXPECT_EQ(ReadFile(outsideKept).value(), build_.files["data/a.pak"].content);
  EXPECT_EQ(ReadFile(outsideHard).value(), b.substr(0, 1000));
  EXPECT_EQ(ReadFile(outsideSym).value(), b.substr(0, 2000));
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(DurabilityTest, AGameFolderThatIsALinkToAnotherDiskIsTheFolder) {
  // The player moved the game elsewhere and left a link in its place.
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string moved = tmp_.path() + "/other-disk/demo";
  fs::create_directories(tmp_.path() + "/other-disk");
  fs::rename(gameDir(), moved);
  fs::create_directory_symlink(moved, gameDir());
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);

  // An update keeps what matches, there.
  build_.version = "1.1.0";
  build_.files["data/b.pak"] = {bytes(200000, 9)};
  const size_t before = pub_.Requests().size();
  ASSERT_EQ(install(in), nullptr);
  size_t asked = 0;
  for (size_t i = before; i < pub_.Requests().size(); ++i) asked += pub_.Requests()[i].target.starts_with("/files/");
  EXPECT_EQ(asked, 1u);
  EXPECT_TRUE(fs::is_symlink(gameDir()));
  EXPECT_EQ(ReadFile(moved + "/data/b.pak").value(), build_.files["data/b.pak"].content);

  ASSERT_EQ(in.Uninstall("demo"), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(gameDir())));
  EXPECT_TRUE(fs::is_empty(moved));
}

TEST_F(DurabilityTest, WalksThatRemoveStopAtAnotherFileSystemInsideTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string mnt = gameDir() + "/mods";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::ofstream(mnt + "/precious") << "not the game's";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  build_.version = "1.1.0";  // an update finds "mods", which is no part of the build
  Err e = install(in);
  EXPECT_TRUE(Is(e, ErrOtherFileSystem)) << Text(e);
  EXPECT_EQ(ReadFile(mnt + "/precious").value_or(""), "not the game's");
  e = in.Uninstall("demo");
  EXPECT_TRUE(Is(e, ErrOtherFileSystem)) << Text(e);
  EXPECT_EQ(ReadFile(mnt + "/precious").value_or(""), "not the game's");
}

TEST_F(DurabilityTest, ARepairThatCannotRemoveTheCopyLeavesTheGameToRepairNotToResume) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  std::string a = build_.files["data/a.pak"].content;
  a[1000] ^= 1;  // damaged, same size
  std::ofstream(gameDir() + "/data/a.pak", std::ios::binary) << a;
  // The copy cannot be removed (an immutable file): the repair stops at its
  // first step.
  const std::string copy = gameDir() + "/manifest.json";
  Fd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes here";
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "cannot make a file immutable here";
  EXPECT_NE(install(in), nullptr);
  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0);
  // Whatever state it left, the next run proves the damaged file wrong.
  ASSERT_EQ(install(in), nullptr);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);

  // A receipt without its copy (a run stopped between the two) is a damage
  // the check reports, which a repair puts right.
  fs::remove(copy);
  const Err damaged = in.Verify(Context::Background(), "demo", nullptr);
  const auto* m = As<MismatchError>(damaged);
  ASSERT_NE(m, nullptr) << Text(damaged);
  EXPECT_EQ(m->Path, "manifest.json");
  ASSERT_EQ(install(in), nullptr);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

// Review: hostile local state met by a resumed installation, which skips
// the walk that clears the folder.

TEST_F(DurabilityTest, AResumedInstallNeverWritesThroughAFolderThatIsALink) {
  ASSERT_NO_FATAL_FAILURE(unfinished());
  const std::string outside = tmp_.path() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/a.pak") << "the player's own file";
  fs::create_directory_symlink(outside, gameDir() + "/data");
  Installer in = installer();
  (void)install(in);
  EXPECT_TRUE(ReadFile(outside + "/a.pak").value_or("") == "the player's own file")
      << "a file outside the game folder was replaced";
  EXPECT_FALSE(fs::exists(outside + "/b.pak")) << "a file was written outside the game folder";
}

TEST_F(DurabilityTest, AResumedInstallDoesNotTakeALinkAtAFinalPathByItsSize) {
  ASSERT_NO_FATAL_FAILURE(unfinished());
  const std::string outside = tmp_.path() + "/same-size";
  std::ofstream(outside, std::ios::binary) << bytes(200000, 99);  // b.pak's size, other bytes
  fs::create_directories(gameDir() + "/data");
  fs::create_symlink(outside, gameDir() + "/data/b.pak");
  Installer in = installer();
  Err e = install(in);
  ASSERT_TRUE(e == nullptr) << Text(e);
  EXPECT_FALSE(fs::is_symlink(gameDir() + "/data/b.pak")) << "a link inside the folder was taken as the file";
  e = in.Verify(Context::Background(), "demo", nullptr);
  EXPECT_TRUE(e == nullptr) << "installed OK over bytes never checked: " << Text(e);
}

// Whatever sits where a file or a folder of the build goes, the next run
// (the player presses Install again) puts it right.
TEST_F(DurabilityTest, AResumedInstallIsNotStuckOnAFolderAtAFilesPath) {
  ASSERT_NO_FATAL_FAILURE(unfinished());
  fs::create_directories(gameDir() + "/data/a.pak/leftover");
  Installer in = installer();
  Err e;
  for (int attempt = 0; attempt < 3 && (e = install(in)); ++attempt) {
  }
  EXPECT_TRUE(e == nullptr) << "every attempt fails: " << Text(e);
}

TEST_F(DurabilityTest, AResumedInstallIsNotStuckOnAFileAtAFoldersPath) {
  ASSERT_NO_FATAL_FAILURE(unfinished());
  std::ofstream(gameDir() + "/data") << "not a folder";
  Installer in = installer();
  Err e;
  for (int attempt = 0; attempt < 3 && (e = install(in)); ++attempt) {
  }
  EXPECT_TRUE(e == nullptr) << "every attempt fails: " << Text(e);
}

TEST_F(DurabilityTest, ARemovedSideFileFolderNeverTakesAMountedFileSystemWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_NO_FATAL_FAILURE(unfinished());
  const std::string mnt = gameDir() + "/data/a.pak.part/m";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  std::ofstream(mnt + "/precious") << "not the game's";
  Installer in = installer();
  (void)install(in);
  EXPECT_TRUE(fs::exists(mnt + "/precious")) << "deleted inside another file system";
}

TEST_F(DurabilityTest, ABuildWithAFolderAtAnotherFilesSideFileNameIsRefusedOrInstalls) {
  build_.files["data/a.pak.part/readme"] = {"a folder named like a.pak's side file"};
  raw_ = build_.Publish(pub_);
  auto g = manifest::ParseGame(raw_, "demo");
  if (!g) return;  // refused by the path rules: fine
  Installer in = installer();
  Err e;
  for (int attempt = 0; attempt < 3; ++attempt) {
    e = in.Install(Context::Background(), *g, raw_, nullptr);
    if (!e) break;
  }
  ASSERT_TRUE(e == nullptr) << "accepted by the path rules, never installs: " << Text(e);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

TEST_F(DurabilityTest, AnUpdateOfAGameWhoseFolderLiesOnAnotherFileSystemCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Installer in = installer();
  const std::string mnt = gameDir() + "/data";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // The launcher itself installs into the mounted folder.
  ASSERT_EQ(install(in), nullptr);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  // An update whose new b.pak has another size: the old one must go.
  build_.version = "1.1.0";
  build_.files["data/b.pak"] = {bytes(100000, 7)};
  Err e;
  for (int attempt = 0; attempt < 2; ++attempt) {
    e = install(in);
    if (!e) break;
  }
  EXPECT_TRUE(e == nullptr) << "the update can never finish: " << Text(e);
}

TEST_F(DurabilityTest, UninstallOfAGameWhoseFolderLinkLeadsNowhereFinishes) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string moved = tmp_.path() + "/usb/demo";
  fs::create_directories(tmp_.path() + "/usb");
  fs::rename(gameDir(), moved);
  fs::create_directory_symlink(moved, gameDir());
  fs::remove_all(tmp_.path() + "/usb");  // the disk is gone for good
  Err e = in.Uninstall("demo");
  EXPECT_TRUE(e == nullptr) << Text(e);
  e = in.Uninstall("demo");
  EXPECT_TRUE(e == nullptr) << "a second uninstall: " << Text(e);
}

TEST_F(DurabilityTest, UninstallOfAGameWhoseFolderIsAMountPointFinishes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // The player gave the game a disk of its own, mounted as its folder.
  fs::create_directories(gameDir());
  if (::mount("tmpfs", gameDir().c_str(), "tmpfs", 0, "size=128m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{gameDir()};
  Installer in = installer();
  Err e = install(in);
  ASSERT_TRUE(e == nullptr) << "the install: " << Text(e);
  e = in.Uninstall("demo");
  EXPECT_TRUE(e == nullptr) << Text(e);
  e = in.Uninstall("demo");
  EXPECT_TRUE(e == nullptr) << "a second uninstall: " << Text(e);
}

}  // namespace
}  // namespace velmorine::install
