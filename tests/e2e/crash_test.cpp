// Kills an installing process with SIGKILL at many points and checks after
// each kill that nothing at a game file's final path differs from the
// manifest and that no receipt exists before every file is verified; then
// the next run finishes the installation.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "fetch/sha256.h"
#include "install/installer.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::testing {
namespace {

using namespace std::chrono_literals;

std::string payload(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return s;
}

TEST(Crash, KilledInstallNeverLeavesAWrongFile) {
  TempDir tmp;
  FakePublisher pub;
  GameBuild build;
  for (int i = 0; i < 6; ++i) build.files["data/part" + std::to_string(i) + ".pak"] = {payload(400000 + i * 1000, 7 + i)};
  build.files["bin/run"] = {"#!/bin/sh\n", true};
  // Files trickle out so that kills land in the middle of transfers.
  for (const auto& [path, f] : build.files) {
    const std::string content = f.content;
    pub.OnFile("files/demo/1.0.0/" + path, [content](const RawRequest& r, RawConn& c) {
      std::string range = r.header("range");
      const size_t from = range.empty() ? 0 : std::stoul(range.substr(6));
      std::string head = from == 0 ? "HTTP/1.1 200 OK\r\n"
                                   : "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                         std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n";
      head += "Content-Length: " + std::to_string(content.size() - from) + "\r\n\r\n";
      if (!c.Write(head)) return;
      for (size_t at = from; at < content.size(); at += 65536) {
        if (!c.Write(content.substr(at, 65536))) return;
        std::this_thread::sleep_for(12ms);
      }
    });
  }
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
    Peer child({INSTALL_CHILD, data, pub.Base(), manifestFile}, tmp.path() + "/child.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 80));
    int status = 0;
    if (::waitpid(child.pid(), &status, WNOHANG) == 0) {
      ::kill(child.pid(), SIGKILL);
      ++kills;
    } else {
      ++finished;
    }
    child.Wait();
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

std::string targz(const std::string& content) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_per_block(a, 0);
  std::string out(content.size() + (1 << 20), '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "velmorine");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, static_cast<int64_t>(content.size()));
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

TEST(Crash, KilledSelfUpdateLeavesTheOldOrTheNewLauncher) {
  TempDir tmp;
  FakePublisher pub;
  const std::string oldBinary = payload(3000000, 1), newBinary = payload(3000000, 2);
  const std::string archive = targz(newBinary);
  pub.OnFile("dl/velmorine.tar.gz", [archive](const RawRequest& r, RawConn& c) {
    const std::string range = r.header("range");
    const size_t from = range.empty() ? 0 : std::stoul(range.substr(6));
    std::string head = from == 0 ? "HTTP/1.1 200 OK\r\n"
                                 : "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                       std::to_string(archive.size() - 1) + "/" + std::to_string(archive.size()) + "\r\n";
    head += "Content-Length: " + std::to_string(archive.size() - from) + "\r\n\r\n";
    if (!c.Write(head)) return;
    for (size_t at = from; at < archive.size(); at += 65536) {
      if (!c.Write(archive.substr(at, 65536))) return;
      std::this_thread::sleep_for(8ms);
    }
  });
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
