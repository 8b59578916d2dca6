// The check before a start: what it reads, and that whatever changed
// through the file system since a file was proven is read and found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "install/installer.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::install {
namespace {

using namespace std::chrono_literals;
using testing::FakePublisher;
using testing::GameBuild;

class QuickCheckTest : public ::testing::Test {
 protected:
  QuickCheckTest() {
    unsetenv("http_proxy");
    build_.files = {{"bin/run", {"#!/bin/sh\nexit 0\n", true}},
                    {"data/a.pak", {testing::Payload(300000, 1)}},
                    {"data/b.pak", {testing::Payload(200000, 2)}},
                    {"readme.txt", {"hello"}}};
    raw_ = build_.Publish(pub_);
    auto g = manifest::ParseGame(raw_, "demo");
    EXPECT_TRUE(g);
    game_ = *g;
    for (const manifest::File& f : game_.Platforms.at("linux-x86_64").Files) paths_.push_back(f.Path);
  }

  Installer installer() {
    auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
    auto src = std::make_shared<remote::Source>(fetch::New("1.1.0"), base, *trust::ParseKey(pub_.KeyText()));
    Installer in(store::Store(dir_.path() + "/data"), src, "linux-x86_64");
    in.Now = [this] { return now_; };
    in.Reading = [this](size_t i) {
      std::lock_guard lock(mu_);
      read_.insert(paths_[i]);
    };
    return in;
  }
  std::string gameDir() const { return dir_.path() + "/data/games/demo"; }
  std::string path(const std::string& rel) const { return gameDir() + "/" + rel; }

  Err install(Installer& in) { return in.Install(Context::Background(), game_, raw_, nullptr); }
  // The check, and the files it read.
  std::pair<Err, std::set<std::string>> check(Installer& in, Depth depth = Depth::Start) {
    {
      std::lock_guard lock(mu_);
      read_.clear();
    }
    Err e = in.Verify(Context::Background(), "demo", nullptr, depth);
    std::lock_guard lock(mu_);
    return {e, read_};
  }
  // Waits until the file system's clock is past every change made so far,
  // then checks once: from then on every file is recorded clear of its
  // record's tick.
  void settle(Installer& in) {
    waitTick();
    ASSERT_EQ(check(in).first, nullptr);
    ASSERT_EQ(check(in).second, std::set<std::string>{}) << "settled, the game is read again";
  }
  void waitTick() {
    store::FileStat last{};
    for (const std::string& p : paths_) {
      store::FileStat st;
      if (store::StatPath(path(p), st) == 0) last.ID.Ctime = std::max(last.ID.Ctime, st.ID.Ctime);
    }
    const std::string probe = dir_.path() + "/tick";
    for (int i = 0; i < 10000; ++i) {
      std::ofstream(probe) << i;
      store::FileStat st;
      ASSERT_EQ(store::StatPath(probe, st), 0);
      if (st.ID.Ctime > last.ID.Ctime) break;
      std::this_thread::sleep_for(1ms);
    }
  }

  testing::TempDir dir_;
  FakePublisher pub_;
  GameBuild build_;
  std::string raw_;
  manifest::Game game_;
  std::vector<std::string> paths_;
  Time now_ = Time(std::chrono::nanoseconds(1765000000000000000));
  std::mutex mu_;
  std::set<std::string> read_;
};

void flipByte(const std::string& p, off_t at) {
  const int fd = ::open(p.c_str(), O_RDWR);
  char b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, at), 1);
  b ^= 1;
  ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  ::close(fd);
}

// Sets a file's times back to those of another moment (what touch -r does).
void setTimes(const std::string& p, const struct stat& was) {
  const struct timespec ts[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST_F(QuickCheckTest, AnUnchangedGameIsNotRead) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  settle(in);
  std::vector<fetch::Progress> seen;
  std::mutex mu;
  Err e = in.Verify(Context::Background(), "demo", [&](const fetch::Progress& p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  });
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(read_.empty());
  ASSERT_FALSE(seen.empty());
  // Proven files take none of the check's time: nothing is left to read.
  EXPECT_EQ(seen.back().Done, seen.back().Total);
  EXPECT_EQ(seen.back().Total, 0);
}

TEST_F(QuickCheckTest, EachChangeIsReadAndFound) {
  struct stat was{};
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string read;  // the only file read
    bool damaged;
  };
  const std::string a = path("data/a.pak");
  const Case cases[] = {
      {"a byte flipped through the file system", [&] { flipByte(a, 1000); }, "data/a.pak", true},
      {"replaced by a file of the same size, its times set back",
       [&] {
         ::stat(a.c_str(), &was);
         std::string other = build_.files["data/a.pak"].content;
         other[5] ^= 1;
         std::ofstream(a, std::ios::binary | std::ios::trunc) << other;
         setTimes(a, was);
       },
       "data/a.pak", true},
      {"another inode with other bytes and the old times",
       [&] {
         ::stat(a.c_str(), &was);
         std::string other = build_.files["data/a.pak"].content;
         other[299999] ^= 1;
         std::ofstream(a + ".new", std::ios::binary) << other;
         setTimes(a + ".new", was);
         std::filesystem::rename(a + ".new", a);
       },
       "data/a.pak", true},
      {"another inode with the same bytes",
       [&] {
         std::filesystem::copy_file(a, a + ".new");
         std::filesystem::rename(a + ".new", a);
       },
       "data/a.pak", false},
      {"only touched", [&] { ::utimensat(AT_FDCWD, a.c_str(), nullptr, 0); }, "data/a.pak", false},
      {"its permissions changed and back",
       [&] {
         ::chmod(path("readme.txt").c_str(), 0600);
         ::chmod(path("readme.txt").c_str(), 0644);
       },
       "readme.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installer in = installer();
    std::filesystem::remove_all(gameDir());
    ASSERT_EQ(install(in), nullptr);
    settle(in);
    c.change();
    auto [e, read] = check(in);
    EXPECT_EQ(read, std::set<std::string>{c.read});
    if (c.damaged) {
      const auto* m = As<MismatchError>(e);
      ASSERT_NE(m, nullptr) << Text(e);
      EXPECT_EQ(m->Path, c.read);
    } else {
      EXPECT_EQ(e, nullptr);
      // Read once and found whole, it is recorded again.
      settle(in);
    }
  }
}

TEST_F(QuickCheckTest, WithoutItsRecordEveryFileIsRead) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  settle(in);
  flipByte(path("data/b.pak"), 7);
  for (const char* how : {"removed", "damaged", "emptied"}) {
    SCOPED_TRACE(how);
    const std::string rec = path("installed.ids");
    if (std::string(how) == "removed") std::filesystem::remove(rec);
    if (std::string(how) == "damaged") std::ofstream(rec, std::ios::binary | std::ios::trunc) << std::string(300, 'x');
    if (std::string(how) == "emptied") std::ofstream(rec, std::ios::trunc).flush();
    in.Reading = nullptr;
    std::set<std::string> read;
    std::mutex mu;
    in.Reading = [&](size_t i) {
      std::lock_guard lock(mu);
      read.insert(paths_[i]);
    };
    Err e = in.Verify(Context::Background(), "demo", nullptr);
    const auto* m = As<MismatchError>(e);
    ASSERT_NE(m, nullptr) << Text(e);
    EXPECT_EQ(m->Path, "data/b.pak");
    EXPECT_TRUE(read.contains("data/b.pak"));
  }
}

// A file changed within the tick of the file system's clock in which its
// identity was taken keeps that identity: the record's moment tells, and it
// is read.
TEST_F(QuickCheckTest, AFileChangedInTheTickOfItsRecordIsRead) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  settle(in);
  const store::GamePlace place{"demo", dir_.path() + "/data/games", gameDir()};
  auto found = store::ReadChecks(place, testing::Sha256Hex(raw_), paths_.size());
  ASSERT_TRUE(found && *found);
  store::Checks c = std::move(**found);
  // The record is taken, then the file changes: its identity as recorded is
  // the one it has now, as when both fall within one tick.
  auto w = store::ChecksWriter::Begin(place);
  ASSERT_TRUE(w);
  flipByte(path("data/a.pak"), 12);
  const size_t i = std::find(paths_.begin(), paths_.end(), "data/a.pak") - paths_.begin();
  store::FileStat st;
  ASSERT_EQ(store::StatPath(path("data/a.pak"), st), 0);
  ASSERT_GE(st.ID.Ctime, w->Taken());
  c.Files[i] = st.ID;
  ASSERT_EQ(w->Commit(std::move(c)), nullptr);

  auto [e, read] = check(in);
  EXPECT_EQ(read, std::set<std::string>{"data/a.pak"});
  const auto* m = As<MismatchError>(e);
  ASSERT_NE(m, nullptr) << Text(e);
  EXPECT_EQ(m->Path, "data/a.pak");
}

TEST_F(QuickCheckTest, EveryByteIsReadWhenAskedAndEveryThirtyDays) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  settle(in);
  const std::set<std::string> all(paths_.begin(), paths_.end());
  EXPECT_EQ(check(in, Depth::Full).second, all);
  struct Step {
    const char* name;
    std::chrono::nanoseconds later;  // after the last full check
    bool full;
  };
  Time last = now_;
  for (const Step& s : {Step{"29 days on", 24h * 29, false}, Step{"30 days on", 24h * 30, true},
                        Step{"a day after that", 24h, false}, Step{"the clock set back", -1h, true}}) {
    SCOPED_TRACE(s.name);
    now_ = last + s.later;
    auto [e, read] = check(in);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(read, s.full ? all : std::set<std::string>{});
    if (s.full) last = now_;
  }
}

// A file whose bytes changed under an identity that looks unchanged (a disk
// that lost them, or a record that lies) passes the quick look; the check
// of every byte finds it, and then nothing recorded is believed.
TEST_F(QuickCheckTest, DamageFoundByAFullCheckDropsTheRecord) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  settle(in);
  const store::GamePlace place{"demo", dir_.path() + "/data/games", gameDir()};
  flipByte(path("data/a.pak"), 99);
  waitTick();
  auto w = store::ChecksWriter::Begin(place);
  ASSERT_TRUE(w);
  store::Checks c;
  c.For = testing::Sha256Hex(raw_);
  c.FullAt = now_;
  for (const std::string& p : paths_) {
    store::FileStat st;
    ASSERT_EQ(store::StatPath(path(p), st), 0);
    c.Files.push_back(st.ID);
  }
  ASSERT_EQ(w->Commit(std::move(c)), nullptr);

  EXPECT_EQ(check(in), std::make_pair(Err(), std::set<std::string>{}));
  Err e = check(in, Depth::Full).first;
  const auto* m = As<MismatchError>(e);
  ASSERT_NE(m, nullptr) << Text(e);
  EXPECT_EQ(m->Path, "data/a.pak");
  EXPECT_FALSE(std::filesystem::exists(path("installed.ids")));
  EXPECT_NE(As<MismatchError>(check(in).first), nullptr);
}

// An update or a repair keeps the files the installed build's record
// proves, with the same digest, without reading them; what changed since,
// and a file whose digest the new build changes, are not taken that way.
TEST_F(QuickCheckTest, UpdatesAndRepairsKeepProvenFilesWithoutReadingThem) {
  struct Case {
    const char* name;
    std::function<void()> between;  // after the settled check, before the new installation
    bool update;                    // a new version with b.pak changed; else the same again
    std::set<std::string> read;     // by the keep
    std::set<std::string> fetched;
  };
  const Case cases[] = {
      {"an update", [] {}, true, {}, {"data/b.pak"}},
      {"an update over a file touched", [&] { ::utimensat(AT_FDCWD, path("readme.txt").c_str(), nullptr, 0); }, true,
       {"readme.txt"}, {"data/b.pak"}},
      {"a repair after the check found a byte flipped",
       [&] {
         Installer in = installer();
         flipByte(path("data/a.pak"), 3);
         EXPECT_NE(As<MismatchError>(in.Verify(Context::Background(), "demo", nullptr)), nullptr);
       },
       false, {"data/a.pak"}, {"data/a.pak"}},
      {"a repair after a check of every byte found damage",
       [&] {
         Installer in = installer();
         flipByte(path("data/a.pak"), 3);
         EXPECT_NE(As<MismatchError>(in.Verify(Context::Background(), "demo", nullptr, Depth::Full)), nullptr);
       },
       false, {"bin/run", "data/a.pak", "data/b.pak", "readme.txt"}, {"data/a.pak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_.version = "1.0.0";
    build_.files["data/b.pak"].content = testing::Payload(200000, 2);
    raw_ = build_.Publish(pub_);
    game_ = *manifest::ParseGame(raw_, "demo");
    std::filesystem::remove_all(gameDir());
    Installer in = installer();
    ASSERT_EQ(install(in), nullptr);
    settle(in);
    c.between();
    if (c.update) {
      build_.version = "1.1.0";
      build_.files["data/b.pak"].content = testing::Payload(200000, 3);
      raw_ = build_.Publish(pub_);
      game_ = *manifest::ParseGame(raw_, "demo");
    }
    std::vector<std::string> before;
    for (const auto& r : pub_.Requests()) before.push_back(r.target);
    read_.clear();
    ASSERT_EQ(install(in), nullptr);
    EXPECT_EQ(read_, c.read);
    std::set<std::string> fetched;
    const auto after = pub_.Requests();
    for (size_t k = before.size(); k < after.size(); ++k) {
      const std::string& t = after[k].target;
      for (const std::string& p : paths_) {
        if (t.ends_with("/" + p)) fetched.insert(p);
      }
    }
    EXPECT_EQ(fetched, c.fetched);
    // What the installation proved is recorded: the next start reads only
    // what falls in its record's tick.
    waitTick();
    EXPECT_EQ(check(in).first, nullptr);
    EXPECT_EQ(check(in), std::make_pair(Err(), std::set<std::string>{}));
  }
}

// A program writes to a kept file while an update runs, after the file was
// proven (by reading it, or by its record): the record the update writes
// does not vouch for it.
TEST_F(QuickCheckTest, AKeptFileChangedWhileAnUpdateRunsIsReadAtTheNextCheck) {
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "kept by its recorded identity" : "kept by reading it");
    build_.version = "1.0.0";
    build_.files["data/b.pak"].content = testing::Payload(200000, 2);
    raw_ = build_.Publish(pub_);
    game_ = *manifest::ParseGame(raw_, "demo");
    std::filesystem::remove_all(gameDir());
    Installer in = installer();
    ASSERT_EQ(install(in), nullptr);
    if (settled) {
      settle(in);
    } else {
      std::filesystem::remove(path("installed.ids"));
    }
    build_.version = "1.1.0";
    build_.files["data/b.pak"].content = testing::Payload(200000, 3);
    raw_ = build_.Publish(pub_);
    game_ = *manifest::ParseGame(raw_, "demo");
    // Asked after the kept files are proven, before the download.
    in.FreeSpace = [&](const std::string&) -> Result<uint64_t> {
      flipByte(path("data/a.pak"), 4242);
      return uint64_t{1} << 40;
    };
    ASSERT_EQ(install(in), nullptr);
    waitTick();
    auto [e, read] = check(in);
    EXPECT_NE(As<MismatchError>(e), nullptr);
    EXPECT_TRUE(read.contains("data/a.pak"));
  }
}

}  // namespace
}  // namespace velmorine::install
