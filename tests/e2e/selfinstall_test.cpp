// A managed build started from elsewhere installs itself into the data
// home, restarts as the installed copy with the same arguments and
// environment, then updates itself from a signed launcher.json and restarts
// into the new version.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::testing {
namespace {

using namespace std::chrono_literals;

// Generous: each wait ends as soon as what it waits for is there, and a
// launcher that installs, restarts and updates itself on a loaded machine
// can take far longer than on a quiet one.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) { return WaitUntil(done, limit); }
std::string slurp(const std::string& path) { return Slurp(path); }

class SelfInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int display = 200;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
    xvfb_ = std::make_unique<Peer>(std::vector<std::string>{"Xvfb", ":" + std::to_string(display), "-nolisten", "tcp"},
                                   tmp_.path() + "/xvfb.log");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10s));
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    pub_ = std::make_unique<FakePublisher>(DEV_KEY, 47613);
    pub_->Publish("launcher.json", R"({"id":"launcher","version":"1.1.0"})");
    pub_->Publish("games.json", R"({"games":[]})");
    // A download folder with the launcher in it.
    std::filesystem::create_directories(tmp_.path() + "/Downloads");
    std::filesystem::copy_file(MANAGED, tmp_.path() + "/Downloads/velmorine");
  }
  void TearDown() override {
    if (launcher_) launcher_.reset();
    pub_.reset();
    xvfb_.reset();
  }
  std::string installed() const { return tmp_.path() + "/data/velmorine/bin/velmorine"; }
  void start() {
    setenv("HOME", tmp_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp_.path() + "/data").c_str(), 1);
    setenv("VELMORINE_TEST_MARK", "kept", 1);
    unsetenv("VELMORINE_URL");
    unsetenv("http_proxy");
    launcher_ = std::make_unique<Peer>(std::vector<std::string>{tmp_.path() + "/Downloads/velmorine", "--first", "second arg"},
                                       tmp_.path() + "/launcher.log");
  }
  std::string exeOf(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  TempDir tmp_;
  std::unique_ptr<Peer> xvfb_;
  std::unique_ptr<FakePublisher> pub_;
  std::unique_ptr<Peer> launcher_;
};

TEST_F(SelfInstallTest, InstallsRestartsAndUpdates) {
  start();
  const pid_t pid = launcher_->pid();
  // The kernel shows the new executable a moment before the new arguments:
  // wait for both.
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(waitFor([&] { return exeOf(pid) == installed() && !slurp(proc + "/cmdline").empty(); }))
      << exeOf(pid) << "\n" << slurp(tmp_.path() + "/launcher.log");
  // The same process, now the installed copy, with the same arguments and environment.
  std::string cmdline = slurp(proc + "/cmdline");
  EXPECT_EQ(cmdline, installed() + std::string("\0--first\0second arg\0", 20));
  EXPECT_NE(slurp(proc + "/environ").find("VELMORINE_TEST_MARK=kept"), std::string::npos);
  struct stat st{};
  stat(installed().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() + "/data/velmorine/velmorine.png"));
  const std::string entry = slurp(tmp_.path() + "/data/applications/velmorine.desktop");
  EXPECT_NE(entry.find("Exec=" + installed() + "\n"), std::string::npos) << entry;
  EXPECT_EQ(slurp(tmp_.path() + "/launcher.log"), "");

  // The restarted launcher kept the data directory: another one opened on
  // it (the desktop entry clicked again) hands over to it and goes.
  {
    Peer second({installed()}, tmp_.path() + "/second.log");
    const std::string stat = "/proc/" + std::to_string(second.pid()) + "/stat";
    ASSERT_TRUE(waitFor([&] { return slurp(stat).find(") Z ") != std::string::npos; }));
    EXPECT_EQ(second.Wait(), 0) << slurp(tmp_.path() + "/second.log");
    EXPECT_EQ(slurp(tmp_.path() + "/second.log"), "");
    EXPECT_EQ(exeOf(pid), installed());
  }

  // Started again from the installed copy: nothing is copied again.
  // A newer signed launcher: the next start updates and restarts into it.
  const std::string next = "#!/bin/sh\necho \"$0 $*\" > \"$HOME/updated\"\nexec sleep 30\n";
  const std::string archive = LauncherArchive(next);
  pub_->Put("releases/velmorine-1.2.0-linux-x86_64.tar.gz", archive);
  pub_->Publish("launcher.json", R"({"id":"launcher","version":"1.2.0","platforms":{"linux-x86_64":{"url":"releases/velmorine-1.2.0-linux-x86_64.tar.gz","size":)" +
                                     std::to_string(archive.size()) + R"(,"sha256":")" + Sha256Hex(archive) + R"("}}})");
  launcher_.reset();
  launcher_ = std::make_unique<Peer>(std::vector<std::string>{installed(), "--again"}, tmp_.path() + "/launcher2.log");
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(tmp_.path() + "/updated"); })) << slurp(tmp_.path() + "/launcher2.log");
  EXPECT_EQ(slurp(tmp_.path() + "/updated"), installed() + " --again\n");
  EXPECT_EQ(slurp(installed()), next);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path() + "/data/velmorine/bin"), {}), 1);
}

TEST_F(SelfInstallTest, ABuildAnnouncedUnderAnotherVersionIsAppliedOnce) {
  // launcher.json says 1.2.0, but the archive holds this very build, made
  // as 1.1.0: restarted into it, the launcher still is 1.1.0.
  const std::string url = "releases/velmorine-1.2.0-linux-x86_64.tar.gz";
  const std::string archive = LauncherArchive(slurp(MANAGED));
  pub_->Put(url, archive);
  pub_->Publish("launcher.json", R"({"id":"launcher","version":"1.2.0","platforms":{"linux-x86_64":{"url":")" + url +
                                     R"(","size":)" + std::to_string(archive.size()) + R"(,"sha256":")" +
                                     Sha256Hex(archive) + R"("}}})");
  auto count = [&](const std::string& target) {
    const auto r = pub_->Requests();
    return std::count_if(r.begin(), r.end(), [&](const RawRequest& q) { return q.target == target; });
  };
  start();
  // Installed, updated, restarted: the new process has checked again.
  ASSERT_TRUE(waitFor([&] { return count("/launcher.json.sig") >= 2; })) << slurp(tmp_.path() + "/launcher.log");
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(tmp_.path() + "/data/velmorine/selfupdate.json"); }));
  // It stops there and shows why instead of fetching the build again at
  // every start (once fetched, it came again within milliseconds).
  EXPECT_FALSE(waitFor([&] { return count("/" + url) >= 2; }, 3s));
  EXPECT_EQ(count("/" + url), 1);
  // Each of the two starts checked (a check broken off on a loaded machine
  // is tried again, and counts again); the build itself came once.
  EXPECT_GE(count("/launcher.json"), 2);
}

TEST_F(SelfInstallTest, TwoStudiosLaunchersKeepToThemselves) {
  // Another studio's launcher (its own identity, server and name shown),
  // downloaded and started beside this one by the same player.
  FakePublisher other(DEV_KEY, 47614);
  other.Publish("launcher.json", R"({"id":"launcher","version":"1.1.0"})");
  other.Publish("games.json", R"({"games":[]})");
  std::filesystem::copy_file(LUNE, tmp_.path() + "/Downloads/lune");
  start();
  Peer lune({tmp_.path() + "/Downloads/lune"}, tmp_.path() + "/lune.log");

  const std::string data = tmp_.path() + "/data";
  struct Launcher {
    pid_t pid;
    std::string id, name, built;
  } launchers[] = {
      {launcher_->pid(), "velmorine", "Velmorine", MANAGED},
      {lune.pid(), "lune", "\u00c9ditions \"Lune\"", LUNE},
  };
  for (const auto& l : launchers) {
    const std::string bin = data + "/" + l.id + "/bin/" + l.id;
    // Each runs as its own installed copy, a copy of its own build.
    ASSERT_TRUE(waitFor([&] { return exeOf(l.pid) == bin; })) << l.id << " " << exeOf(l.pid) << "\n"
                                                                 << slurp(tmp_.path() + "/launcher.log")
                                                                 << slurp(tmp_.path() + "/lune.log");
    EXPECT_EQ(slurp(bin), slurp(l.built)) << l.id;
    EXPECT_TRUE(std::filesystem::exists(data + "/" + l.id + "/" + l.id + ".png")) << l.id;
    const std::string entry = slurp(data + "/applications/" + l.id + ".desktop");
    EXPECT_NE(entry.find("\nName=" + l.name + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=" + bin + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nStartupWMClass=" + l.id + "\n"), std::string::npos) << entry;
    // Its window has its class and its name for a title.
    const std::string info = tmp_.path() + "/window-" + l.id;
    ASSERT_TRUE(Shell("timeout 15 xdotool search --sync --classname '^" + l.id + "$' > " + info)) << l.id;
    const std::string window = slurp(info).substr(0, slurp(info).find('\n'));
    ASSERT_TRUE(Shell("xprop -id " + window + " WM_CLASS > " + info + " && xdotool getwindowname " + window + " >> " + info));
    EXPECT_EQ(slurp(info), "WM_CLASS(STRING) = \"" + l.id + "\", \"" + l.id + "\"\n" + l.name + "\n");
  }
  // Nothing else under the data home: one folder and one entry each.
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(data)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"applications", "lune", "velmorine"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data + "/applications"), {}), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data + "/lune/bin"), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data + "/velmorine/bin"), {}), 1);
  EXPECT_EQ(slurp(tmp_.path() + "/lune.log"), "");
}

}  // namespace
}  // namespace velmorine::testing
