// Games in another folder than the data directory's (a second disk) through
// their whole life, and the settings that choose it and cap downloads.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/core.h"
#include "fetch/limiter.h"
#include "install/installer.h"
#include "tests/support/coredeps.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::core {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakePublisher;
using testing::RawRequest;
namespace fs = std::filesystem;

TEST(ParseLimit, Table) {
  struct Case {
    const char* text;
    int64_t want;  // -1: refused
  } cases[] = {
      {"", 0}, {"  ", 0}, {"0", 0}, {"0,0", 0}, {"20", 20 << 20}, {" 2,5 ", 5 << 19}, {"0.5", 1 << 19},
      {"abc", -1}, {"-3", -1}, {"1e3", -1}, {"1,2,3", -1}, {".", -1}, {"inf", -1}, {"0,001", -1}, {"2 Mo", -1},
  };
  for (const Case& c : cases) {
    auto r = ParseLimit(c.text);
    if (c.want < 0) {
      EXPECT_TRUE(!r && Is(r.error(), ErrBadLimit)) << c.text;
    } else {
      EXPECT_EQ(r.value_or(-1), c.want) << c.text;
    }
  }
}

class FolderTest : public ::testing::Test {
 protected:
  FolderTest() {
    unsetenv("http_proxy");
    build_.id = "alpha";
    build_.files = {{"bin/run", {"#!/bin/sh\npwd > cwd.txt\nwhile [ ! -e go ] && [ -e cwd.txt ]; do sleep 0.01; done\n", true}},
                    {"data/level.pak", {testing::Payload(100000, 7)}}};
    build_.Publish(pub_);
    pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"}]})");
    pub_.OnApi([](const RawRequest& r) {
      if (r.target == "/api/me") return Answer(200, R"({"email":"ana@example.org","status":"active"})");
      if (r.target == "/api/launch") return Answer(200, R"({"ticket":"t-1"})");
      return Answer(204, "");
    });
    EXPECT_EQ(store().SaveSession({"ana@example.org", "good", pub_.Base() + "api/"}), nullptr);
    disk_ = dir_.path() + "/disk/Jeux";
    fs::create_directories(disk_);
  }
  ~FolderTest() override {
    for (const std::string& d : {disk_ + "/alpha", data() + "/games/alpha"}) {
      if (fs::exists(d)) std::ofstream(d + "/go") << "";
    }
  }
  void TearDown() override {
    core_.reset();
    pub_.Stop();
  }

  std::string data() const { return dir_.path() + "/data"; }
  store::Store store() const { return store::Store(data()); }

  Core& core() {
    if (!core_) {
      core_ = std::make_unique<Core>(testing::CoreDeps(pub_, data(), limiter_), [this] {
        std::lock_guard lock(mu_);
        ++notified_;
        cv_.notify_all();
      });
    }
    return *core_;
  }
  void restart() {
    core_.reset();
    library();
  }
  State waitFor(const std::function<bool(const State&)>& pred) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // A change told while the state is read unlocked is not missed: the
      // wait below ends on any notice after this count.
      const int seen = notified_;
      lock.unlock();
      State s = core().State();
      lock.lock();
      if (pred(s)) return s;
      if (!cv_.wait_until(lock, until, [&] { return notified_ != seen; })) {
        ADD_FAILURE() << "state not reached; settings err " << Text(s.Settings.Err);
        return s;
      }
    }
  }
  State library() {
    core().Start();
    return waitFor([](const State& s) { return s.Screen == Screen::Library; });
  }
  Card card(const State& s) {
    for (const auto& c : s.Games) {
      if (c.ID == "alpha") return c;
    }
    ADD_FAILURE() << "no card";
    return {};
  }
  State waitAction(Action a) {
    return waitFor([&](const State& s) { return !s.Games.empty() && s.Games[0].Action == a; });
  }
  // Waits until the settings change asked for is done.
  State settled() {
    return waitFor([](const State& s) { return !s.Settings.Busy; });
  }
  const Folder* folder(const State& s, const std::string& path) {
    for (const Folder& f : s.Settings.Folders) {
      if (f.Path == path) return &f;
    }
    return nullptr;
  }
  // Adds a folder to the list and makes it the default.
  void addDefault(const std::string& path) {
    core().AddFolder(path);
    settled();
    core().SetDefaultFolder(path);
    settled();
  }
  // The library, with the game installed in the second disk's folder made
  // the default.
  void installOnTheDisk() {
    library();
    addDefault(disk_);
    core().Act("alpha");
    waitAction(Action::Play);
  }
  void play(const std::string& dir) {
    core().Act("alpha");
    waitAction(Action::Running);
    testing::WaitUntil([&] { return !ReadFile(dir + "/cwd.txt").value_or("").empty(); });
    EXPECT_EQ(ReadFile(dir + "/cwd.txt").value_or(""), dir + "\n");
    std::ofstream(dir + "/go") << "";
    waitAction(Action::Play);
    fs::remove(dir + "/go");
    fs::remove(dir + "/cwd.txt");
  }

  testing::TempDir dir_;
  FakePublisher pub_;
  testing::GameBuild build_;
  std::string disk_;
  std::shared_ptr<fetch::Limiter> limiter_ = std::make_shared<fetch::Limiter>();
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
  std::unique_ptr<Core> core_;
};

TEST_F(FolderTest, AGameInASecondFolderThroughItsWholeLife) {
  State s = library();
  ASSERT_EQ(s.Settings.Folders.size(), 1u);
  EXPECT_TRUE(s.Settings.Folders[0].Builtin && s.Settings.Folders[0].Default);
  core().AddFolder(" " + disk_ + "/ ");
  s = settled();
  ASSERT_EQ(s.Settings.Err, nullptr) << Text(s.Settings.Err);
  const Folder* added = folder(s, disk_);
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(added->Present);
  EXPECT_GT(added->Free, 0);
  EXPECT_FALSE(added->Default);
  core().SetDefaultFolder(disk_);
  s = settled();
  EXPECT_TRUE(folder(s, disk_)->Default);
  EXPECT_FALSE(folder(s, data() + "/games")->Default);

  // Install: into the chosen folder only.
  const std::string game = disk_ + "/alpha";
  core().Act("alpha");
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.0.0");
  EXPECT_TRUE(fs::exists(game + "/installed.json"));
  EXPECT_EQ(ReadFile(game + "/data/level.pak").value_or(""), build_.files["data/level.pak"].content);
  EXPECT_FALSE(fs::exists(data() + "/games/alpha"));
  play(game);

  // A new default changes nothing for a game installed: update, repair and
  // the check before playing stay in its folder.
  core().SetDefaultFolder(data() + "/games");
  settled();
  build_.version = "1.1.0";
  build_.files["data/level.pak"].content = testing::Payload(120000, 8);
  build_.Publish(pub_);
  core().Act("alpha");  // Play: updates first
  s = waitAction(Action::Running);
  EXPECT_EQ(card(s).Installed, "1.1.0");
  std::ofstream(game + "/go") << "";
  waitAction(Action::Play);
  fs::remove(game + "/go");
  EXPECT_EQ(ReadFile(game + "/data/level.pak").value_or(""), build_.files["data/level.pak"].content);
  std::ofstream(game + "/data/level.pak") << "damaged";
  core().Act("alpha");
  waitAction(Action::Repair);
  core().Act("alpha");
  waitAction(Action::Play);
  EXPECT_EQ(ReadFile(game + "/data/level.pak").value_or(""), build_.files["data/level.pak"].content);
  EXPECT_FALSE(fs::exists(data() + "/games/alpha"));
  play(game);

  // Still there after a restart, then uninstalled from its folder: the
  // next installation goes to the default folder of the moment.
  restart();
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.1.0");
  core().Uninstall("alpha");
  waitAction(Action::Install);
  EXPECT_FALSE(fs::exists(game));
  EXPECT_TRUE(fs::exists(disk_));  // the folder itself is the player's
  EXPECT_EQ(store().GameDir("alpha"), data() + "/games/alpha");
  core().Act("alpha");
  waitAction(Action::Play);
  EXPECT_TRUE(fs::exists(data() + "/games/alpha/installed.json"));
  EXPECT_FALSE(fs::exists(game));
}

TEST_F(FolderTest, AMissingFolderHidesItsGamesUntilItComesBack) {
  installOnTheDisk();

  // The disk is unplugged while the launcher is closed.
  const std::string away = dir_.path() + "/away";
  core_.reset();
  fs::rename(dir_.path() + "/disk", away);
  State s = library();
  EXPECT_EQ(card(s).Action, Action::Absent);
  EXPECT_EQ(card(s).AbsentFolder, disk_);
  EXPECT_EQ(card(s).Installed, "");
  EXPECT_EQ(card(s).Kept, 0);
  ASSERT_NE(folder(s, disk_), nullptr);
  EXPECT_FALSE(folder(s, disk_)->Present);
  EXPECT_TRUE(folder(s, disk_)->Default);
  EXPECT_EQ(store().Folder("alpha"), disk_);  // its record stays
  // Its button does nothing; installing elsewhere, with the default folder
  // on that disk too, would write to the disk that holds the mount point:
  // the card says why not, nothing is made there and the placement stays.
  core().Act("alpha");
  core().InstallElsewhere("alpha");
  s = waitFor([&](const State& st) { return card(st).Action == Action::Absent && card(st).Err != nullptr; });
  EXPECT_TRUE(Is(card(s).Err, ErrDefaultFolderMissing)) << Text(card(s).Err);
  EXPECT_EQ(store().Folder("alpha"), disk_);
  EXPECT_FALSE(fs::exists(dir_.path() + "/disk"));
  // Choosing it as default is refused too.
  core().SetDefaultFolder(disk_);
  s = settled();
  EXPECT_TRUE(Is(s.Settings.Err, ErrFolderMissing));

  // Plugged back in: a look at the folders finds the game as it was.
  fs::rename(away, dir_.path() + "/disk");
  core().RefreshFolders();
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.0.0");
  EXPECT_EQ(card(s).Err, nullptr);  // the refusal above no longer holds
  s = waitFor([&](const State& st) { return folder(st, disk_) && folder(st, disk_)->Present; });
  EXPECT_GT(folder(s, disk_)->Free, 0);
  play(disk_ + "/alpha");
}

TEST_F(FolderTest, AGameOnAnUnpluggedDiskIsInstalledElsewhereOnlyWhenAsked) {
  installOnTheDisk();
  core().SetDefaultFolder(data() + "/games");
  settled();
  const std::string away = dir_.path() + "/away";
  core_.reset();
  fs::rename(dir_.path() + "/disk", away);
  State s = library();
  ASSERT_EQ(card(s).Action, Action::Absent);
  EXPECT_TRUE(card(s).CanInstallElsewhere);
  EXPECT_FALSE(card(s).Enabled);
  // The button the card does not offer downloads nothing and forgets
  // nothing, also after a look at the folders.
  core().Act("alpha");
  core().RefreshFolders();
  s = waitFor([&](const State& st) { return folder(st, disk_) && !folder(st, disk_)->Present; });
  EXPECT_EQ(card(s).Action, Action::Absent);
  EXPECT_FALSE(fs::exists(data() + "/games/alpha"));
  EXPECT_EQ(store().Folder("alpha"), disk_);

  // Asked for: installed in the default folder, the placement forgotten.
  core().InstallElsewhere("alpha");
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).AbsentFolder, "");
  EXPECT_TRUE(fs::exists(data() + "/games/alpha/installed.json"));
  EXPECT_EQ(store().Folder("alpha"), data() + "/games");
  // The disk back, the game stays where it now is.
  fs::rename(away, dir_.path() + "/disk");
  core().RefreshFolders();
  s = waitFor([&](const State& st) { return folder(st, disk_) && folder(st, disk_)->Present; });
  EXPECT_EQ(card(s).Action, Action::Play);
  play(data() + "/games/alpha");
}

TEST_F(FolderTest, AnEmptyMountPointIsNotTheFolder) {
  installOnTheDisk();

  // Unplugged while the launcher is closed: the mount point stays, empty.
  const std::string away = dir_.path() + "/away";
  core_.reset();
  fs::rename(disk_, away);
  fs::create_directories(disk_);
  State s = library();
  EXPECT_EQ(card(s).Action, Action::Absent);
  ASSERT_NE(folder(s, disk_), nullptr);
  EXPECT_FALSE(folder(s, disk_)->Present);
  EXPECT_EQ(store().Folder("alpha"), disk_);
  core().InstallElsewhere("alpha");
  s = waitFor([&](const State& st) { return card(st).Action == Action::Absent && card(st).Err != nullptr; });
  EXPECT_TRUE(Is(card(s).Err, ErrDefaultFolderMissing)) << Text(card(s).Err);
  EXPECT_TRUE(fs::is_empty(disk_));  // nothing written on the disk under it
  core().SetDefaultFolder(disk_);
  s = settled();
  EXPECT_TRUE(Is(s.Settings.Err, ErrFolderMissing));

  // Plugged back in.
  fs::remove(disk_);
  fs::rename(away, disk_);
  core().RefreshFolders();
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.0.0");
  s = waitFor([&](const State& st) { return folder(st, disk_) && folder(st, disk_)->Present; });
  play(disk_ + "/alpha");
}

TEST_F(FolderTest, APlacementEditedByHandRemovesNothingOutsideAGameFolder) {
  // A folder the player never added, holding what looks like the game.
  const std::string victim = dir_.path() + "/home";
  fs::create_directories(victim + "/alpha");
  std::ofstream(victim + "/alpha/precious.txt") << "mine";
  // A file of the build as it would be, that could pass for a download to
  // resume.
  fs::create_directories(victim + "/alpha/bin");
  std::ofstream(victim + "/alpha/bin/run") << build_.files["bin/run"].content;
  std::ofstream(victim + "/alpha/installed.json")
      << store::EncodeReceipt(store::Receipt{"1.0.0", "linux-x86_64", "bin/run", {}});
  ASSERT_EQ(store().Place("alpha", victim), nullptr);
  State s = library();
  EXPECT_EQ(card(s).Action, Action::Absent);
  EXPECT_EQ(card(s).Kept, 0);
  // Neither the installer's removal nor its check reach there.
  install::Installer installer(store(), nullptr, "linux-x86_64");
  EXPECT_TRUE(Is(installer.Uninstall("alpha"), store::ErrFolderGone));
  EXPECT_TRUE(Is(installer.Verify(Context::Background(), "alpha", nullptr), store::ErrFolderGone));
  // Installing elsewhere puts the game in the default folder and leaves
  // that one be.
  core().InstallElsewhere("alpha");
  s = waitAction(Action::Play);
  EXPECT_TRUE(fs::exists(data() + "/games/alpha/installed.json"));
  EXPECT_EQ(ReadFile(victim + "/alpha/precious.txt").value_or(""), "mine");
  core().Uninstall("alpha");
  waitAction(Action::Install);
  EXPECT_EQ(ReadFile(victim + "/alpha/precious.txt").value_or(""), "mine");
}

TEST_F(FolderTest, AFolderIsCheckedBeforeItIsListedAndTheListIsKept) {
  const char* home = std::getenv("HOME");
  const std::string oldHome = home ? home : "";
  setenv("HOME", (dir_.path() + "/home").c_str(), 1);
  struct Restore {
    std::string home;
    ~Restore() { setenv("HOME", home.c_str(), 1); }
  } restore{oldHome};
  library();
  core().AddFolder(disk_);
  settled();
  std::ofstream(dir_.path() + "/file") << "x";
  fs::create_directories(data() + "/games");
  struct Case {
    std::string path;
    Err want;
  } cases[] = {
      {"", ErrFolderNotAbsolute},
      {"Jeux", ErrFolderNotAbsolute},
      {"~/Jeux", ErrFolderMissing},  // the home folder's, not there
      {"~other/Jeux", ErrFolderNotAbsolute},
      {dir_.path() + "/nowhere", ErrFolderMissing},
      {disk_ + std::string(1, '\0') + "x", ErrFolderMissing},
      {dir_.path() + "/file", ErrFolderMissing},
      {"/proc/self", ErrFolderNotWritable},
      {disk_ + "//", ErrFolderListed},
      {data() + "/games", ErrFolderListed},
      {data(), ErrFolderNested},           // holds the data directory's folder
      {dir_.path() + "/disk", ErrFolderNested},  // holds an added one
      {disk_ + "/alpha", ErrFolderNested},
      {disk_ + "/../Jeux", ErrFolderListed},
      // The same folders by other names: links to them, or into them.
      {dir_.path() + "/to-disk", ErrFolderListed},
      {dir_.path() + "/to-games", ErrFolderListed},
      {dir_.path() + "/to-alpha", ErrFolderNested},
      {dir_.path() + "/loop", ErrFolderMissing},
      // The launcher's own files are no place for games.
      {data() + "/bin", ErrFolderNested},
      // A game still lies in a folder that left the list.
      {dir_.path() + "/old/ghost", ErrFolderNested},
  };
  fs::create_directories(disk_ + "/alpha");
  fs::create_directory_symlink(disk_, dir_.path() + "/to-disk");
  fs::create_directory_symlink(data() + "/games", dir_.path() + "/to-games");
  fs::create_directory_symlink(disk_ + "/alpha", dir_.path() + "/to-alpha");
  fs::create_symlink(dir_.path() + "/loop", dir_.path() + "/loop");
  fs::create_directories(data() + "/bin");
  fs::create_directories(dir_.path() + "/old/ghost");
  ASSERT_EQ(store().Place("ghost", dir_.path() + "/old"), nullptr);
  for (const Case& c : cases) {
    core().AddFolder(c.path);
    State s = settled();
    EXPECT_TRUE(Is(s.Settings.Err, c.want)) << c.path << ": " << Text(s.Settings.Err);
    EXPECT_EQ(s.Settings.Folders.size(), 2u) << c.path;
  }
  const std::string second = dir_.path() + "/other";
  fs::create_directories(second);
  core().AddFolder(second);
  State s = settled();
  EXPECT_EQ(s.Settings.Err, nullptr);
  core().SetDefaultFolder(second);
  settled();
  // Kept across restarts, in the order added.
  restart();
  s = core().State();
  ASSERT_EQ(s.Settings.Folders.size(), 3u);
  EXPECT_EQ(s.Settings.Folders[1].Path, disk_);
  EXPECT_EQ(s.Settings.Folders[2].Path, second);
  EXPECT_TRUE(s.Settings.Folders[2].Default);
  // Removing the default one makes the data directory's the default again.
  core().RemoveFolder(second);
  s = settled();
  ASSERT_EQ(s.Settings.Folders.size(), 2u);
  EXPECT_TRUE(s.Settings.Folders[0].Default);
  // A folder games still lie in comes back to the list as it was.
  core().AddFolder(dir_.path() + "/old");
  s = settled();
  EXPECT_EQ(s.Settings.Err, nullptr) << Text(s.Settings.Err);
  EXPECT_NE(folder(s, dir_.path() + "/old"), nullptr);
  core_.reset();  // its tasks end before HOME changes back
}

// "~" stands for the home folder; a folder that does not exist is made when
// the player asks; a folder games lie in says so.
TEST_F(FolderTest, HomeFoldersFoldersMadeAndFoldersWithGames) {
  const char* home = std::getenv("HOME");
  const std::string oldHome = home ? home : "";
  setenv("HOME", (dir_.path() + "/home").c_str(), 1);
  struct Restore {
    std::string home;
    ~Restore() { setenv("HOME", home.c_str(), 1); }
  } restore{oldHome};
  fs::create_directories(dir_.path() + "/home/Jeux");
  library();
  core().AddFolder(" ~/Jeux/ ");
  State s = settled();
  ASSERT_EQ(s.Settings.Err, nullptr) << Text(s.Settings.Err);
  EXPECT_NE(folder(s, dir_.path() + "/home/Jeux"), nullptr);
  core().AddFolder("~/Neuf/Jeux");
  s = settled();
  EXPECT_TRUE(Is(s.Settings.Err, ErrFolderMissing));
  EXPECT_FALSE(fs::exists(dir_.path() + "/home/Neuf"));
  core().CreateFolder("~/Neuf/Jeux");
  s = settled();
  ASSERT_EQ(s.Settings.Err, nullptr) << Text(s.Settings.Err);
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/home/Neuf/Jeux"));
  ASSERT_NE(folder(s, dir_.path() + "/home/Neuf/Jeux"), nullptr);
  EXPECT_FALSE(folder(s, dir_.path() + "/home/Neuf/Jeux")->HasGames);
  // A folder made where it could not be is refused as not writable.
  core().CreateFolder("/proc/self/nope");
  s = settled();
  EXPECT_TRUE(Is(s.Settings.Err, ErrFolderNotWritable)) << Text(s.Settings.Err);

  core().SetDefaultFolder(dir_.path() + "/home/Jeux");
  settled();
  core().Act("alpha");
  waitAction(Action::Play);
  core().RefreshFolders();
  s = waitFor([&](const State& st) {
    const Folder* f = folder(st, dir_.path() + "/home/Jeux");
    return f != nullptr && f->HasGames;
  });
  EXPECT_FALSE(folder(s, dir_.path() + "/home/Neuf/Jeux")->HasGames);
  core_.reset();  // its tasks end before HOME changes back
}

TEST_F(FolderTest, TheBrowserListsFoldersOnly) {
  const std::string d = dir_.path() + "/browse";
  for (const char* sub : {"b", "a", ".cache", "Écrits"}) fs::create_directories(d + "/" + sub);
  std::ofstream(d + "/file") << "x";
  fs::create_directory_symlink(d + "/a", d + "/to-a");
  fs::create_symlink(d + "/nowhere", d + "/broken");
  Listing l = ListFolders(d + "/./");
  EXPECT_EQ(l.Path, d);
  EXPECT_EQ(l.Err, nullptr);
  EXPECT_EQ(l.Folders, (std::vector<std::string>{"a", "b", "to-a", "Écrits"}));
  l = ListFolders(d + "/missing");
  EXPECT_TRUE(Is(l.Err, ErrFolderMissing));
  EXPECT_TRUE(l.Folders.empty());
  EXPECT_TRUE(Is(ListFolders("Jeux").Err, ErrFolderNotAbsolute));
  // Through the core, into the state.
  library();
  core().Browse(d);
  const State s = waitFor([&](const State& st) { return st.Browse.Path == d && !st.Browse.Busy; });
  EXPECT_EQ(s.Browse.Folders.size(), 4u);
}

TEST_F(FolderTest, ALimitEditedByHandOutOfRangeMeansNone) {
  struct Case {
    int64_t saved, want;
  } cases[] = {{1, 0}, {10485, 0}, {10486, 10486}, {20 << 20, 20 << 20}, {INT64_MAX, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(store().SaveSettings(store::Settings{{}, "", c.saved}), nullptr);
    core_.reset();
    limiter_ = std::make_shared<fetch::Limiter>();
    State s = library();
    EXPECT_EQ(s.Settings.DownloadLimit, c.want) << c.saved;
    EXPECT_EQ(limiter_->Rate(), c.want) << c.saved;
  }
}

TEST_F(FolderTest, TheDownloadLimitIsKeptAndHoldsAtOnce) {
  library();
  EXPECT_EQ(core().State().Settings.DownloadLimit, 0);
  core().SetDownloadLimit("2,5");
  State s = settled();
  EXPECT_EQ(s.Settings.DownloadLimit, 5 << 19);
  EXPECT_EQ(limiter_->Rate(), 5 << 19);
  core().SetDownloadLimit("vite");
  s = settled();
  EXPECT_TRUE(Is(s.Settings.Err, ErrBadLimit));
  EXPECT_EQ(limiter_->Rate(), 5 << 19);
  // A new launcher caps from its start.
  core_.reset();
  limiter_ = std::make_shared<fetch::Limiter>();
  s = library();
  EXPECT_EQ(s.Settings.DownloadLimit, 5 << 19);
  EXPECT_EQ(limiter_->Rate(), 5 << 19);
  core().SetDownloadLimit("");
  settled();
  EXPECT_EQ(limiter_->Rate(), 0);
}

TEST_F(FolderTest, ADiskUnpluggedDuringAnUpdateKeepsTheGamesPlacement) {
  installOnTheDisk();
  core().SetDefaultFolder(data() + "/games");
  settled();
  build_.version = "1.1.0";
  build_.files["data/level.pak"] = {testing::Payload(100000, 8)};
  build_.Publish(pub_);
  restart();
  waitAction(Action::Update);
  fs::rename(dir_.path() + "/disk", dir_.path() + "/away");  // unplugged, the launcher open
  core().Act("alpha");
  State s = waitFor([&](const State& st) { return card(st).Action != Action::Busy && card(st).Err != nullptr; });
  EXPECT_EQ(card(s).Action, Action::Absent);
  EXPECT_EQ(card(s).AbsentFolder, disk_);
  core().Act("alpha");  // refused: only "Installer ailleurs" moves it
  s = waitFor([&](const State& st) { return card(st).Action != Action::Busy; });
  EXPECT_EQ(store().Folder("alpha"), disk_);
  EXPECT_FALSE(fs::exists(data() + "/games/alpha/data/level.pak"));
}
TEST_F(FolderTest, AFolderRefusedForWhereItWouldLieIsNotMade) {
  library();
  fs::remove(data() + "/played.json");
  for (const std::string wanted : {data() + "/played.json", data() + "/games/alpha/Nouveau"}) {
    core().CreateFolder(wanted);
    State s = settled();
    EXPECT_TRUE(Is(s.Settings.Err, ErrFolderNested)) << Text(s.Settings.Err);
    EXPECT_FALSE(fs::exists(wanted)) << wanted;
  }
}
}  // namespace
}  // namespace velmorine::core
