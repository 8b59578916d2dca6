// Kills an installing process with SIGKILL at many points and checks after
// each kill that nothing at a game file's final path differs from the
// manifest and that no receipt exists before every file is verified; then
// the next run finishes the installation.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "chunk/index.h"
#include "durable/sha256.h"
#include "install/installer.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::testing {
namespace {

using namespace std::chrono_literals;

std::string payload(size_t n, uint32_t seed) { return Payload(n, seed); }

// Runs a child and kills it after up to maxMs unless it ended before; true
// when it was killed.
bool killSomewhere(const std::vector<std::string>& argv, const std::string& log, std::mt19937& rng, int maxMs) {
  Peer child(argv, log);
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % maxMs));
  int status = 0;
  const bool running = ::waitpid(child.pid(), &status, WNOHANG) == 0;
  if (running) ::kill(child.pid(), SIGKILL);
  child.Wait();
  return running;
}

TEST(Crash, KilledInstallNeverLeavesAWrongFile) {
  TempDir tmp;
  FakePublisher pub;
  GameBuild build;
  for (int i = 0; i < 6; ++i) build.files["data/part" + std::to_string(i) + ".pak"] = {payload(400000 + i * 1000, 7 + i)};
  build.files["bin/run"] = {"#!/bin/sh\n", true};
  // Files trickle out so that kills land in the middle of transfers: all
  // of them go at once, so each takes longer than the time before a kill.
  for (const auto& [path, f] : build.files) pub.OnFile("files/demo/1.0.0/" + path, FakePublisher::Trickle(f.content, 50ms));
  const std::string manifestFile = tmp.path() + "/manifest.json";
  std::ofstream(manifestFile) << build.Publish(pub);
  const std::string data = tmp.path() + "/data";
  const std::string dir = data + "/games/demo";

  auto checkDisk = [&](bool mustBeComplete) {
    bool all = true;
    for (const auto& [path, f] : build.files) {
      const std::string p = dir + "/" + path;
      if (!std::filesystem::exists(p)) {
        all = false;
        continue;
      }
      EXPECT_EQ(ReadFile(p).value(), f.content) << p << " differs from the manifest";
    }
    if (std::filesystem::exists(dir + "/installed.json")) {
      EXPECT_TRUE(all) << "a receipt before every file arrived";
    }
    if (mustBeComplete) {
      EXPECT_TRUE(all && std::filesystem::exists(dir + "/installed.json"));
    }
  };

  std::mt19937 rng(42);
  int kills = 0, finished = 0;
  for (int round = 0; round < 25; ++round) {
    if (killSomewhere({INSTALL_CHILD, data, pub.Base(), manifestFile}, tmp.path() + "/child.log", rng, 80)) {
      ++kills;
    } else {
      ++finished;
    }
    checkDisk(false);
    if (std::filesystem::exists(dir + "/installed.json")) break;
  }
  // Whatever happened, the next run finishes with verified files.
  if (!std::filesystem::exists(dir + "/installed.json")) {
    Peer last({INSTALL_CHILD, data, pub.Base(), manifestFile}, tmp.path() + "/child.log");
    EXPECT_EQ(last.Wait(), 0);
  }
  checkDisk(true);
  if (::testing::Test::HasFailure()) std::printf("child: %s\n", ReadFile(tmp.path() + "/child.log").value_or("").c_str());
  std::printf("kills survived: %d of %d (%d runs finished before their kill)\n", kills, kills, finished);
  EXPECT_GT(kills, 5);
}

TEST(Crash, KilledUpdateNeverTrustsAFileItDidNotCheck) {
  TempDir tmp;
  FakePublisher pub;
  GameBuild v1;
  for (int i = 0; i < 6; ++i) v1.files["data/part" + std::to_string(i) + ".pak"] = {payload(3000000, 7 + i)};
  v1.files["data/old.pak"] = {payload(200000, 99)};
  v1.files["bin/run"] = {"#!/bin/sh\n", true};
  const std::string data = tmp.path() + "/data";
  const std::string dir = data + "/games/demo";
  const std::string m1 = tmp.path() + "/m1.json", m2 = tmp.path() + "/m2.json";
  const std::string raw1 = v1.Publish(pub);
  std::ofstream(m1) << raw1;
  {
    Peer first({INSTALL_CHILD, data, pub.Base(), m1}, tmp.path() + "/child.log");
    ASSERT_EQ(first.Wait(), 0);
  }
  // 1.1.0: two files change (one keeps its size), one goes, one comes; the
  // new bytes trickle so that kills land in the check, the removals and the
  // transfers.
  GameBuild v2 = v1;
  v2.version = "1.1.0";
  v2.files["data/part1.pak"] = {payload(3000000, 1001)};
  v2.files["data/part2.pak"] = {payload(2500000, 1002)};
  v2.files.erase("data/old.pak");
  v2.files["data/new.pak"] = {payload(500000, 1003)};
  const std::string raw2 = v2.Publish(pub);
  std::ofstream(m2) << raw2;
  for (const auto& [path, f] : v2.files) pub.OnFile("files/demo/1.1.0/" + path, FakePublisher::Trickle(f.content, 8ms));

  auto checkDisk = [&] {
    const bool copyIsNew = ReadFile(dir + "/manifest.json").value_or("") == raw2;
    bool all = true;
    for (const auto& [path, f] : v2.files) {
      auto got = ReadFile(dir + "/" + path);
      if (!got) {
        all = false;
        continue;
      }
      // Once the new copy is there, a file at its final path is taken by its
      // size alone: it must be the new one.
      if (copyIsNew) {
        EXPECT_EQ(*got, f.content) << path << " is stale under the new manifest copy";
      }
      all = all && *got == f.content;
    }
    if (copyIsNew) {
      EXPECT_FALSE(std::filesystem::exists(dir + "/data/old.pak")) << "a removed file outlived the check";
    }
    // A receipt stands for the copy beside it, whose files are all there:
    // the old version's before the update began, the new one's at its end.
    // (A receipt without a copy is an update stopped after its first step:
    // the check reports it as damage.)
    const std::string copy = ReadFile(dir + "/manifest.json").value_or("");
    if (std::filesystem::exists(dir + "/installed.json") && !copy.empty()) {
      const GameBuild& which = copy == raw2 ? v2 : v1;
      EXPECT_TRUE(copy == raw2 || copy == raw1) << "a receipt beside another manifest copy";
      for (const auto& [path, f] : which.files) {
        EXPECT_EQ(ReadFile(dir + "/" + path).value_or(""), f.content) << "a receipt over " << path << ", not checked";
      }
    }
    return copyIsNew && all && std::filesystem::exists(dir + "/installed.json");
  };

  std::mt19937 rng(7);
  int kills = 0;
  for (int round = 0; round < 25; ++round) {
    kills += killSomewhere({INSTALL_CHILD, data, pub.Base(), m2}, tmp.path() + "/child.log", rng, 120);
    if (checkDisk()) break;
  }
  // (Kills may all come before the update began: 1.0.0's receipt is still there.)
  if (!checkDisk()) {
    Peer last({INSTALL_CHILD, data, pub.Base(), m2}, tmp.path() + "/child.log");
    EXPECT_EQ(last.Wait(), 0);
  }
  EXPECT_TRUE(checkDisk());
  // Nothing but the new build, its copy and its receipt.
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) entries.insert(e.path().lexically_relative(dir).generic_string());
  }
  std::set<std::string> want = {"installed.ids", "installed.json", "manifest.json"};
  for (const auto& [path, f] : v2.files) want.insert(path);
  EXPECT_EQ(entries, want);
  std::printf("kills during the update: %d\n", kills);
  EXPECT_GT(kills, 5);
}

// A patched update (old copy set aside, index, cut, Range requests) killed
// at random points, built beside the old copy or written into it (growing or
// shrinking it): nothing wrong ever stands at the file's path, the next runs
// end with the new file, no side file or old copy is left, and what was
// fetched again after the kills stays within what they can lose.
TEST(Crash, KilledPatchedUpdateEndsWithTheNewFileAndNoLeftovers) {
  const chunk::Params p = chunk::ForAverage(8192);
  auto withIndex = [&](std::string content) {
    std::string index = chunk::Encode(chunk::Of(content, p));
    return GameFile{std::move(content), false, std::move(index)};
  };
  auto overwrite = [](std::string b) {
    for (size_t at = 300000; at < 3900000; at += 400000) b.replace(at, 20000, payload(20000, static_cast<uint32_t>(at)));
    return b;
  };
  const std::string old = payload(4000000, 11);
  struct Case {
    const char* name;
    std::string content;
    bool inPlace;
  } cases[] = {
      {"beside", overwrite(payload(3000, 12) + old), false},
      {"in place, growing", overwrite(old) + payload(300000, 13), true},
      {"in place, shrinking", overwrite(old).substr(0, 3700000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakePublisher pub;
    GameBuild v1;
    v1.files["bin/run"] = {"#!/bin/sh\n", true};
    v1.files["data/big.pak"] = withIndex(old);
    const std::string& b = c.content;
    GameBuild v2 = v1;
    v2.version = "1.1.0";
    v2.files["data/big.pak"] = withIndex(b);
    // The bytes the plan fetches at most: the new chunks the old content lacks.
    std::set<chunk::Digest> have;
    for (const auto& ch : chunk::Of(old, p).Chunks) have.insert(ch.SHA256);
    int64_t plan = 0;
    for (const auto& ch : chunk::Of(b, p).Chunks) plan += have.contains(ch.SHA256) ? 0 : ch.Length;

    const std::string data = tmp.path() + "/data";
    const std::string dir = data + "/games/demo";
    const std::string m1 = tmp.path() + "/m1.json", m2 = tmp.path() + "/m2.json";
    std::ofstream(m1) << v1.Publish(pub);
    {
      Peer first({INSTALL_CHILD, data, pub.Base(), m1}, tmp.path() + "/child.log");
      ASSERT_EQ(first.Wait(), 0);
    }
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/data/big.pak").c_str(), &st), 0);
    const ino_t before = st.st_ino;
    std::ofstream(m2) << v2.Publish(pub);
    // Ranges trickle out in 4 KiB pieces, one piece at a time across all
    // connections (however many ranges the patch asks for at once, the
    // update takes long enough to be killed in the middle); what reached
    // the socket is counted.
    auto sent = std::make_shared<std::atomic<int64_t>>(0);
    auto whole = std::make_shared<std::atomic<int>>(0);
    auto pace = std::make_shared<std::mutex>();
    pub.OnFile("files/demo/1.1.0/data/big.pak", [b, sent, whole, pace](const RawRequest& r, RawConn& conn) {
      const std::string range = r.header("range");
      if (range.empty()) ++*whole;
      const size_t dash = range.find('-');
      const size_t from = range.empty() ? 0 : std::stoul(range.substr(6));
      const size_t last = range.empty() || dash + 1 == range.size() ? b.size() - 1 : std::stoul(range.substr(dash + 1));
      std::string head = range.empty() ? "HTTP/1.1 200 OK\r\n"
                                       : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                             "-" + std::to_string(last) + "/" + std::to_string(b.size()) + "\r\n";
      if (!conn.Write(head + "Content-Length: " + std::to_string(last + 1 - from) + "\r\n\r\n")) return;
      for (size_t at = from; at <= last; at += 4096) {
        const size_t n = std::min<size_t>(4096, last + 1 - at);
        std::lock_guard lock(*pace);
        if (!conn.Write(std::string_view(b).substr(at, n))) return;
        *sent += static_cast<int64_t>(n);
        std::this_thread::sleep_for(8ms);
      }
    });

    auto checkDisk = [&] {
      auto got = ReadFile(dir + "/data/big.pak");
      if (got) EXPECT_TRUE(*got == old || *got == b) << "big.pak is neither version";
      if (std::filesystem::exists(dir + "/installed.json") && ReadFile(dir + "/manifest.json").value_or("") == ReadFile(m2).value()) {
        EXPECT_TRUE(got && *got == b) << "a receipt over a file that is not the new one";
        return true;
      }
      return false;
    };
    std::mt19937 rng(25);
    int kills = 0;
    for (int round = 0; round < 30; ++round) {
      kills += killSomewhere({INSTALL_CHILD, data, pub.Base(), m2}, tmp.path() + "/child.log", rng, 150);
      if (checkDisk()) break;
    }
    if (!checkDisk()) {
      Peer last({INSTALL_CHILD, data, pub.Base(), m2}, tmp.path() + "/child.log");
      EXPECT_EQ(last.Wait(), 0) << ReadFile(tmp.path() + "/child.log").value_or("");
    }
    EXPECT_TRUE(checkDisk());
    std::set<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) entries.insert(e.path().lexically_relative(dir).generic_string());
    }
    EXPECT_EQ(entries, (std::set<std::string>{"installed.ids", "installed.json", "manifest.json", "bin/run", "data/big.pak"}));
    EXPECT_EQ(whole->load(), 0) << "fetched whole";
    // Written into the old copy, the file keeps its inode.
    ASSERT_EQ(::stat((dir + "/data/big.pak").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino == before, c.inPlace);
    // A kill loses at most the range being received: the side file takes a
    // range's bytes in 1 MiB writes, and at its end.
    EXPECT_LE(sent->load(), plan + int64_t{kills} * (1 << 20));
    std::printf("patched update, %s: %d kills, plan %lld bytes, sent %lld bytes\n", c.name, kills,
                static_cast<long long>(plan), static_cast<long long>(sent->load()));
    EXPECT_GT(kills, 5);
  }
}

TEST(Crash, KilledSelfUpdateLeavesTheOldOrTheNewLauncher) {
  TempDir tmp;
  FakePublisher pub;
  const std::string oldBinary = payload(3000000, 1), newBinary = payload(3000000, 2);
  const std::string archive = LauncherArchive(newBinary);
  pub.OnFile("dl/velmorine.tar.gz", FakePublisher::Trickle(archive, 8ms));
  std::filesystem::create_directories(tmp.path() + "/bin");
  const std::string exe = tmp.path() + "/bin/velmorine";
  std::ofstream(exe, std::ios::binary) << oldBinary;
  const std::vector<std::string> args{UPDATE_CHILD, exe, pub.Base(), "dl/velmorine.tar.gz", std::to_string(archive.size()),
                                      Sha256Hex(archive)};
  std::mt19937 rng(7);
  int kills = 0;
  for (int round = 0; round < 25 && ReadFile(exe).value_or("") != newBinary; ++round) {
    Peer child(args, tmp.path() + "/child.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    int status = 0;
    if (::waitpid(child.pid(), &status, WNOHANG) == 0) {
      ::kill(child.pid(), SIGKILL);
      ++kills;
    }
    child.Wait();
    const std::string now = ReadFile(exe).value_or("");
    EXPECT_TRUE(now == oldBinary || now == newBinary) << "the launcher is neither the old nor the new one";
  }
  if (ReadFile(exe).value_or("") != newBinary) {
    Peer last(args, tmp.path() + "/child.log");
    EXPECT_EQ(last.Wait(), 0) << ReadFile(tmp.path() + "/child.log").value_or("");
  }
  EXPECT_EQ(ReadFile(exe).value_or(""), newBinary);
  std::printf("self-update kills survived: %d of %d\n", kills, kills);
  EXPECT_GT(kills, 5);
}

}  // namespace
}  // namespace velmorine::testing
