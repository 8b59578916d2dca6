/*
 * Drives an Installer end to end against a fake publisher serving a signed build: fresh installs,
 * updates, repairs, resumption after interruptions, retries, running out of room and verification.
 * Each test gets an InstallTest fixture holding a temporary directory for the store, a
 * FakePublisher and a GameBuild; the test edits build_ first, and each publish signs whatever it
 * holds at that moment. Installs go through installer(), which points a remote::Source at the
 * publisher's base URL and key. The tests then judge the outcome by the files on disk, the
 * receipt, what Verify returns and the publisher's log of requests.
 */
#include "install/installer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::install {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakePublisher;
using testing::GameBuild;
using testing::RawConn;
using testing::RawRequest;

// Deterministic content of n bytes that depends on seed and on position, so two files built with
// different seeds differ and every run publishes the same bytes; the conversion to char wraps.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 7);
  return s;
}

// Only the permission bits, with the type masked away and links followed; when stat fails, st
// stays zeroed, so a missing path reads as 0.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The default build holds an executable script, two data files of 300000 and 200000 bytes and a
// five-byte text file, so both the exec bit and multi-chunk transfers are exercised.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    // Cleared so that a proxy set in the environment cannot stand between the client and the local
    // publisher.
    unsetenv("http_proxy");
    build_.files = {{"bin/run", {"#!/bin/sh\nexit 0\n", true}},
                    {"data/a.pak", {bytes(300000, 'a')}},
                    {"data/b.pak", {bytes(200000, 'b')}},
                    {"readme.txt", {"hello"}}};
  }

  // Each call builds a new client and reads retries_ at that moment, so a test that sets retries_
  // must do so before calling this.
  Installer installer() {
    auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
    fetch::Client client = fetch::New("1.1.0");
    client.Retries = retries_;
    auto src = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub_.KeyText()));
    return Installer(store(), src, "linux-x86_64");
  }
  // gameDir is written out by hand and must match where this store places the game "demo"; the
  // tree comparison in the update test depends on that.
  store::Store store() const { return store::Store(dir_.path() + "/data"); }
  std::string gameDir() const { return dir_.path() + "/data/games/demo"; }

  // Publishes build_ and installs it; returns the error.
  Err install(Installer& in, std::vector<fetch::Progress>* seen = nullptr) {
    // Publishing again signs the current build_, so each call serves the version and files the
    // test has set up so far.
    const std::string raw = build_.Publish(pub_);
    auto g = manifest::ParseGame(raw, "demo");
    EXPECT_TRUE(g) << g.error()->text();
    // Downloads can report progress from several threads at once, so appends to seen are
    // serialised; mu lives on the stack because Install returns only when it has finished.
    std::mutex mu;
    return in.Install(Context::Background(), *g, raw, [&](const fetch::Progress& p) {
      std::lock_guard lock(mu);
      if (seen) seen->push_back(p);
    });
  }
  // Counts over the whole request log, so callers either compare with a count taken earlier or
  // pass a suffix that names a single file.
  int requestsFor(const std::string& file) {
    int n = 0;
    for (const auto& r : pub_.Requests()) n += r.target.ends_with(file);
    return n;
  }

  testing::TempDir dir_;
  FakePublisher pub_;
  GameBuild build_;
  // The faults staged here are the transfer's own: retries are tested on
  // their own, with waits of milliseconds.
  std::vector<std::chrono::nanoseconds> retries_;
};

TEST_F(InstallTest, FreshInstallWritesFilesReceiptAndCopy) {
  Installer in = installer();
  // Under umask 077, modes left to the umask would come out as 0700 and 0600, so reading 0755 and
  // 0644 shows that the installer sets them itself.
  const mode_t old = umask(077);
  std::vector<fetch::Progress> seen;
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(install(in, &seen), nullptr);
  umask(old);
  for (const auto& [path, f] : build_.files) EXPECT_EQ(ReadFile(gameDir() + "/" + path).value(), f.content) << path;
  EXPECT_EQ(modeOf(gameDir() + "/bin/run"), 0755u);
  EXPECT_EQ(modeOf(gameDir() + "/data/a.pak"), 0644u);
  EXPECT_EQ(ReadFile(gameDir() + "/manifest.json").value(), build_.Manifest());
  auto r = store().Receipt("demo");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Version, "1.0.0");
  EXPECT_EQ((*r)->Platform, "linux-x86_64");
  EXPECT_EQ((*r)->Exe, "bin/run");
  EXPECT_GE((*r)->InstalledAt, before);
  // The receipt file's last value is a string ending in Z, which is how a UTC time is written,
  // just before the closing brace.
  EXPECT_NE(ReadFile(gameDir() + "/installed.json")->find("Z\"\n}"), std::string::npos);
  ASSERT_FALSE(seen.empty());
  // The last report shows the whole build done.
  EXPECT_EQ(seen.back().Done, seen.back().Total);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

TEST_F(InstallTest, NoBuildForThisPlatformTouchesNothing) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  // The platforms object is empty, so there is no linux-x86_64 build; Install must refuse before
  // touching the 1.0.0 receipt or the manifest copy.
  const std::string raw = R"({"id":"demo","version":"2.0.0","platforms":{}})";
  auto g = manifest::ParseGame(raw, "demo");
  EXPECT_EQ(in.Install(Context::Background(), *g, raw, nullptr), ErrNotAvailable);
  EXPECT_EQ((*store().Receipt("demo"))->Version, "1.0.0");
  EXPECT_EQ(ReadFile(gameDir() + "/manifest.json").value(), build_.Manifest());
}

// Every entry below a game directory: its kind, mode and content, with the
// receipt's time and the recorded identities left out.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    struct stat st{};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode) && rel != "installed.json" && rel != "installed.ids") what += ":" + ReadFile(e.path().string()).value_or("?");
    out[rel] = what;
  }
  return out;
}

TEST_F(InstallTest, UpdateKeepsWhatMatchesAndEndsLikeACleanInstall) {
  Installer in = installer();
  // Two files whose exec bit flips in 1.1.0, and one that 1.1.0 drops.
  build_.files["data/tool"] = {"tool", true};
  build_.files["data/script"] = {"script", false};
  build_.files["old/only-v1.txt"] = {"gone in 1.1.0"};
  ASSERT_EQ(install(in), nullptr);
  // Files the manifest does not list, including a side file named after a file that 1.1.0 adds.
  std::ofstream(gameDir() + "/saves.dat") << "written by the game";
  std::ofstream(gameDir() + "/data/c.pak.part") << "a side file of nothing";
  // Later requests are counted from here, so only the update's own requests are judged.
  const size_t before = pub_.Requests().size();

  build_.version = "1.1.0";
  std::string a = build_.files["data/a.pak"].content;
  a[5] ^= 1;
  // Same size, so only the digest can show that it changed.
  build_.files["data/a.pak"] = {a};                                  // changed, same size
  build_.files["data/c.pak"] = {bytes(1000, 'c')};                   // added
  build_.files.erase("old/only-v1.txt");                             // removed
  build_.files["docs/readme.txt"] = build_.files["readme.txt"];      // renamed
  build_.files.erase("readme.txt");
  build_.files["data/tool"].exec = false;                            // mode changes
  build_.files["data/script"].exec = true;
  std::vector<Stage> stages;
  const std::string raw = build_.Publish(pub_);
  auto g = manifest::ParseGame(raw, "demo");
  ASSERT_EQ(in.Install(Context::Background(), *g, raw, nullptr, [&](Stage st) { stages.push_back(st); }), nullptr);
  // Each stage is heard once, the check before the download.
  EXPECT_EQ(stages, (std::vector<Stage>{Stage::Checking, Stage::Downloading}));

  std::set<std::string> asked;
  const auto requests = pub_.Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    // The /files/ prefix leaves out the publisher's other requests.
    if (requests[i].target.starts_with("/files/")) asked.insert(requests[i].target);
  }
  // The renamed readme is fetched even though its bytes match the old readme.txt, because files
  // are kept by path; b.pak, bin/run and the two files whose modes changed are not fetched.
  EXPECT_EQ(asked, (std::set<std::string>{"/files/demo/1.1.0/data/a.pak", "/files/demo/1.1.0/data/c.pak",
                                          "/files/demo/1.1.0/docs/readme.txt"}));
  EXPECT_EQ(modeOf(gameDir() + "/data/tool"), 0644u);
  EXPECT_EQ(modeOf(gameDir() + "/data/script"), 0755u);
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);

  // Entry by entry what a clean installation of 1.1.0 makes.
  store::Store other(dir_.path() + "/clean");
  auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
  Installer fresh(other, std::make_shared<remote::Source>(fetch::New("1.1.0"), base, *trust::ParseKey(pub_.KeyText())),
                  "linux-x86_64");
  ASSERT_EQ(fresh.Install(Context::Background(), *g, raw, nullptr), nullptr);
  // Equal trees mean the update removed saves.dat, the stray c.pak.part and old/only-v1.txt, left
  // no side files or old copies behind, and gave every file the same type, mode and content as a
  // clean install.
  EXPECT_EQ(tree(gameDir()), tree(other.GameDir("demo")));
}

TEST_F(InstallTest, RepairFetchesOnlyWhatIsDamaged) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string a = gameDir() + "/data/a.pak";
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {"a flipped byte", [&] {
         std::string c = build_.files["data/a.pak"].content;
         c[1000] ^= 1;
         std::ofstream(a, std::ios::binary) << c;
       }},
      {"missing", [&] { std::filesystem::remove(a); }},
      {"a folder in its place", [&] { std::filesystem::remove(a), std::filesystem::create_directories(a + "/x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // Verify must see the damage first; otherwise the repair that follows would prove nothing.
    ASSERT_NE(As<MismatchError>(in.Verify(Context::Background(), "demo", nullptr)), nullptr);
    const size_t before = pub_.Requests().size();
    ASSERT_EQ(install(in), nullptr);
    const auto requests = pub_.Requests();
    std::vector<std::string> asked;
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target.starts_with("/files/")) asked.push_back(requests[i].target);
    }
    // Only a.pak is fetched, in each of the three cases; the intact files are kept.
    EXPECT_EQ(asked, std::vector<std::string>{"/files/demo/1.0.0/data/a.pak"});
    EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  }
}

TEST_F(InstallTest, UninstallGoesReceiptFirstAndAnInterruptedOneStillInstalls) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  // Killed between its two steps: the receipt is gone, the files are not.
  ASSERT_EQ(store().RemoveReceipt("demo"), nullptr);
  // With the receipt gone, the game counts as not installed even though its files are still on
  // disk.
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), ErrNotInstalled);
  std::filesystem::remove(gameDir() + "/data/b.pak");  // part of the way through the folder
  const size_t before = pub_.Requests().size();
  ASSERT_EQ(install(in), nullptr);
  // One request in all: the intact leftovers are kept and the manifest is passed in, not fetched.
  EXPECT_EQ(pub_.Requests().size(), before + 1);  // b.pak only
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  ASSERT_EQ(in.Uninstall("demo"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(gameDir()));
  // Removing a game that is already gone returns no error.
  EXPECT_EQ(in.Uninstall("demo"), nullptr);  // nothing left to remove
}

TEST_F(InstallTest, InterruptedInstallResumesWithTheSameManifest) {
  Installer in = installer();
  const std::string aPath = "files/demo/1.0.0/data/a.pak";
  const std::string a = build_.files["data/a.pak"].content;
  // a.pak breaks off half-way, once the others are in place (its failure would cancel them otherwise).
  pub_.OnFile(aPath, [&](const RawRequest&, RawConn& c) {
    // Whole: in place, or a full side file waiting for the shared flush.
    auto whole = [&](const std::string& rel) {
      std::error_code ec;
      const auto want = build_.files[rel].content.size();
      return std::filesystem::file_size(gameDir() + "/" + rel, ec) == want ||
             std::filesystem::file_size(gameDir() + "/" + rel + ".part", ec) == want;
    };
    testing::WaitUntil([&] { return whole("data/b.pak") && whole("readme.txt") && whole("bin/run"); });
    const std::string full = Answer(200, a);
    // a.pak is 300000 bytes; cutting 150000 bytes off the end of the whole answer leaves the
    // headers plus the first 150000 body bytes, which is the side file's size checked below.
    c.Write(full.substr(0, full.size() - 150000));
    c.Close();  // the body breaks off: fewer bytes than announced
  });
  Err e = install(in);
  ASSERT_TRUE(Is(e, fetch::ErrInterrupted)) << Text(e);
  // A failed install writes no receipt.
  EXPECT_FALSE(std::filesystem::exists(gameDir() + "/installed.json"));
  const auto kept = std::filesystem::file_size(gameDir() + "/data/a.pak.part");
  EXPECT_EQ(kept, 150000u);
  // Without the handler, the publisher serves a.pak normally again.
  pub_.OnFile(aPath, nullptr);

  std::vector<fetch::Progress> seen;
  ASSERT_EQ(install(in, &seen), nullptr);
  EXPECT_EQ(requestsFor("/data/b.pak"), 1);  // complete: not asked again
  EXPECT_EQ(requestsFor("/readme.txt"), 1);
  std::string range;
  for (const auto& r : pub_.Requests()) {
    if (r.target.ends_with("/data/a.pak")) range = r.header("range");
  }
  // The resumed request starts at the first byte the side file lacks, byte 150000.
  EXPECT_EQ(range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(ReadFile(gameDir() + "/data/a.pak").value(), a);
  ASSERT_FALSE(seen.empty());
  // The first report already counts b.pak's 200000 bytes and the 150000 that were kept, 350000 in
  // all.
  EXPECT_GE(seen.front().Done, static_cast<int64_t>(200000 + kept));  // the first report counts what was there
}

// A download broken by the network goes on by itself from where it
// stopped, after a wait the progress line shows; a refusal does not.
TEST_F(InstallTest, ADownloadBrokenByTheNetworkGoesOnByItself) {
  using namespace std::chrono_literals;
  retries_ = {400ms, 400ms, 400ms};  // longer than the progress line's tick
  Installer in = installer();
  const std::string aPath = "files/demo/1.0.0/data/a.pak";
  const std::string a = build_.files["data/a.pak"].content;
  // Held by the handler itself: the server may still be answering a.pak
  // (the 404's install below gives up on it) once this test's locals are gone.
  auto broke = std::make_shared<std::atomic<bool>>(false);
  pub_.OnFile(aPath, [a, broke](const RawRequest& r, RawConn& c) {
    // exchange returns the earlier value, so only the first request breaks and every later one is
    // served in full.
    if (broke->exchange(true)) return FakePublisher::Serve(a, r, c);
    const std::string full = Answer(200, a);
    c.Write(full.substr(0, full.size() - 150000));
    std::this_thread::sleep_for(20ms);
    // Reset breaks the connection instead of closing it cleanly, which is what makes the failure
    // one the client retries.
    c.Reset();
  });
  std::vector<fetch::Progress> seen;
  ASSERT_EQ(install(in, &seen), nullptr);
  EXPECT_EQ(ReadFile(gameDir() + "/data/a.pak").value(), a);
  std::vector<std::string> ranges;
  for (const auto& r : pub_.Requests()) {
    if (r.target.ends_with("/data/a.pak")) ranges.push_back(r.header("range"));
  }
  ASSERT_EQ(ranges.size(), 2u);
  // The retry asks only for the 150000 bytes that are missing.
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(a.size() - 150000) + "-");
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const fetch::Progress& p) { return p.Retrying > 0; }))
      << "the line never said it was retrying";
  // Once the retry succeeds, the line no longer shows a wait.
  EXPECT_EQ(seen.back().Retrying, 0);
  EXPECT_EQ(seen.back().Done, seen.back().Total);

  // A 404 is the server's word: no wait, no second request.
  std::filesystem::remove_all(gameDir());
  const int before = requestsFor("/data/b.pak");
  pub_.OnFile("files/demo/1.0.0/data/b.pak", [](const RawRequest&, RawConn& c) { c.Write(Answer(404, "")); });
  EXPECT_NE(As<fetch::StatusError>(install(in)), nullptr);
  // Exactly one more request for b.pak: the 404 was not retried.
  EXPECT_EQ(requestsFor("/data/b.pak"), before + 1);
}

TEST_F(InstallTest, NewManifestAfterAnInterruptionStartsClean) {
  Installer in = installer();
  // The first install fails and leaves behind 1.0.0's manifest copy and whatever side files it
  // wrote.
  pub_.OnFile("files/demo/1.0.0/data/a.pak", [](const RawRequest&, RawConn& c) { c.Write(Answer(500, "")); });
  ASSERT_NE(install(in), nullptr);
  build_.version = "1.0.1";
  // 1.0.1 is signed into different bytes, so nothing is resumed and the 1.0.0 leftovers are
  // cleared.
  ASSERT_EQ(install(in), nullptr);
  EXPECT_EQ(requestsFor("/1.0.1/data/b.pak"), 1);
  EXPECT_FALSE(std::filesystem::exists(gameDir() + "/data/a.pak.part"));
}

TEST_F(InstallTest, NotEnoughRoom) {
  Installer in = installer();
  build_.files = {{"bin/run", {"x", true}}};
  const std::string raw = build_.Publish(pub_);
  auto g = manifest::ParseGame(raw, "demo");
  // Only the parsed manifest is enlarged; the published file stays one byte, so the check is the
  // only thing that can stop the install.
  g->Platforms["linux-x86_64"].Files[0].Size = 104857600;  // 100 MiB still to fetch
  in.FreeSpace = [](const std::string&) -> Result<uint64_t> { return 157286400; };  // 150 MiB
  Err e = in.Install(Context::Background(), *g, raw, nullptr);
  const auto* d = As<DiskSpaceError>(e);
  ASSERT_NE(d, nullptr) << Text(e);
  // 104857600 still to fetch plus the 67108864 reserve gives 171966464, which is more than the
  // 157286400 free.
  EXPECT_EQ(d->Need, 171966464u);  // 164 MiB
  EXPECT_EQ(d->Free, 157286400u);
  EXPECT_EQ(e->text(), "install: need 171966464 bytes, 157286400 free");
  EXPECT_EQ(requestsFor("/bin/run"), 0);
  // The manifest copy is on disk even though the install stopped for lack of room.
  EXPECT_TRUE(std::filesystem::exists(gameDir() + "/manifest.json"));
}

TEST_F(InstallTest, FirstFailureWinsOverCancellations) {
  Installer in = installer();
  // Two files drip for 20 s; one is missing on the server.
  for (const char* f : {"files/demo/1.0.0/data/a.pak", "files/demo/1.0.0/data/b.pak"}) {
    pub_.OnFile(f, [](const RawRequest&, RawConn& c) {
      // Announces 300000 bytes but sends 100 every 20 ms; 1000 writes would take 20 s, and the
      // loop ends early once a write fails.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
      for (int i = 0; i < 1000 && c.Write(std::string(100, 'x')); ++i) std::this_thread::sleep_for(20ms);
    });
  }
  pub_.OnFile("files/demo/1.0.0/readme.txt", [](const RawRequest&, RawConn& c) {
    std::this_thread::sleep_for(100ms);
    c.Write(Answer(404, ""));
  });
  const auto start = std::chrono::steady_clock::now();
  Err e = install(in);
  // The error returned is the 404, not a cancellation caused by it in the dripping downloads.
  const auto* se = As<fetch::StatusError>(e);
  ASSERT_NE(se, nullptr) << Text(e);
  EXPECT_EQ(se->Code, 404);
  // Far below the drips' 20 s, so they were stopped rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the drips were cancelled
}

TEST_F(InstallTest, VerifyFindsEachKindOfDamage) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string g = gameDir();
  const std::string a = build_.files["data/a.pak"].content;
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;  // a MismatchError path, or the text of another error
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(g + "/data/a.pak"); }, "data/a.pak"},
      {"directory", [&] { std::filesystem::remove(g + "/data/a.pak"); std::filesystem::create_directory(g + "/data/a.pak"); }, "data/a.pak"},
      {"one byte short", [&] { std::ofstream(g + "/data/a.pak", std::ios::binary) << a.substr(1); }, "data/a.pak"},
      {"one byte changed", [&] { std::string c = a; c[1000] ^= 1; std::ofstream(g + "/data/a.pak", std::ios::binary) << c; }, "data/a.pak"},
      {"exec bits removed", [&] { chmod((g + "/bin/run").c_str(), 0644); }, "bin/run"},
      {"copy not JSON", [&] { std::ofstream(g + "/manifest.json") << "{"; }, "manifest.json"},
      {"copy names another game", [&] {
         std::string m = build_.Manifest();
         // Replaces the six characters of "demo", quotes included, so the copy is valid JSON that
         // names another game.
         m.replace(m.find("\"demo\""), 6, "\"omed\"");
         std::ofstream(g + "/manifest.json") << m;
       }, "manifest.json"},
      {"receipt version", [&] { EXPECT_EQ(store().WriteReceipt("demo", {"0.9.0", "linux-x86_64", "bin/run", {}}), nullptr); }, "installed.json"},
      {"receipt exe", [&] { EXPECT_EQ(store().WriteReceipt("demo", {"1.0.0", "linux-x86_64", "bin/other", {}}), nullptr); }, "installed.json"},
      {"receipt platform", [&] { EXPECT_EQ(store().WriteReceipt("demo", {"1.0.0", "windows-x86_64", "bin/run", {}}), nullptr); }, "installed.json"},
      {"receipt broken", [&] { std::ofstream(g + "/installed.json") << "{"; }, "install: game not installed"},
      {"copy deleted", [&] { std::filesystem::remove(g + "/manifest.json"); }, "manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    Err e = in.Verify(Context::Background(), "demo", nullptr);
    ASSERT_NE(e, nullptr);
    // A MismatchError is checked by its path and text; any other error by its text alone.
    if (const auto* m = As<MismatchError>(e)) {
      EXPECT_EQ(m->Path, c.want);
      EXPECT_EQ(e->text(), "install: " + c.want + " does not match the manifest");
    } else {
      EXPECT_EQ(e->text(), c.want);
    }
    // Removing the game and installing it afresh gives every case the same intact starting point.
    std::filesystem::remove_all(g);
    ASSERT_EQ(install(in), nullptr);  // whole again for the next case
  }
}

TEST_F(InstallTest, WhateverSitsAtAGamePathIsARepairableMismatchFoundWithoutWaiting) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string g = gameDir();
  const std::string a = g + "/data/a.pak";
  auto replace = [&](const std::function<void()>& put) {
    // remove_all clears whatever the previous case left at the path, a directory included, before
    // the new thing is put there.
    std::filesystem::remove_all(a);
    put();
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {"fifo", [&] { replace([&] { mkfifo(a.c_str(), 0644); }); }},
      {"socket", [&] {
         replace([&] {
           const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
           sockaddr_un addr{};
           addr.sun_family = AF_UNIX;
           ASSERT_LT(a.size(), sizeof addr.sun_path);
           std::memcpy(addr.sun_path, a.c_str(), a.size());
           // bind creates the socket file at a's path.
           ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
           close(fd);
         });
       }},
      {"directory", [&] { replace([&] { std::filesystem::create_directory(a); }); }},
      {"dangling link", [&] { replace([&] { std::filesystem::create_symlink(g + "/nowhere", a); }); }},
      {"link loop", [&] { replace([&] { std::filesystem::create_symlink(a, a); }); }},
      {"parent replaced by a file", [&] {
         std::filesystem::remove_all(g + "/data");
         std::ofstream(g + "/data") << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto start = std::chrono::steady_clock::now();
    Err e = in.Verify(Context::Background(), "demo", nullptr);
    // Opening a FIFO for reading blocks until a writer appears, so the time limit shows the check
    // does not try to read it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto* m = As<MismatchError>(e);
    ASSERT_NE(m, nullptr) << Text(e);
    // Without its folder both data files are gone; either may be found first.
    EXPECT_TRUE(m->Path == "data/a.pak" || (c.name == "parent replaced by a file" && m->Path == "data/b.pak")) << m->Path;
    ASSERT_EQ(install(in), nullptr);  // the repair
    ASSERT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  }
}

TEST_F(InstallTest, AnUnreadableFileIsAMismatch) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string a = gameDir() + "/data/a.pak";
  // No permission bits at all, so no user but root can open the file.
  chmod(a.c_str(), 0);
  // Root reads anything: the check runs in a child with another user's
  // rights, on a copy of the game that user may look into.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  // Stops short of dir_ itself, which was opened up the line before.
  for (std::string d = gameDir(); d.size() > dir_.path().size(); d = DirName(d)) {
    std::filesystem::permissions(d, std::filesystem::perms::all);
  }
  std::filesystem::permissions(gameDir() + "/data", std::filesystem::perms::all);
  manifest::File f{"data/a.pak", static_cast<int64_t>(build_.files["data/a.pak"].content.size()),
                   testing::Sha256Hex(build_.files["data/a.pak"].content), false};
  // Without root, the current user already cannot read the file, so the check runs here.
  if (geteuid() != 0) {
    fetch::Meter meter(f.Size);
    Err e = verifyFile(Context::Background(), a, meter, f);
    EXPECT_NE(As<MismatchError>(e), nullptr) << Text(e);
    return;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped before the user, because setgid would fail once root's rights are gone.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    fetch::Meter meter(f.Size);
    Err e = verifyFile(Context::Background(), a, meter, f);
    // _exit leaves the child without running exit handlers or flushing buffers it shares with the
    // parent; 0 means the file was reported as a mismatch.
    _exit(As<MismatchError>(e) != nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not a mismatch; 2: could not drop root's rights";
}

TEST_F(InstallTest, VerifyAcceptsWhatDoesNotMatter) {
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  const std::string g = gameDir();
  std::ofstream(g + "/extra.txt") << "not listed";
  std::ofstream(g + "/data/c.pak.part") << "partial";
  // A file the manifest does not mark executable that gains exec bits is still accepted.
  chmod((g + "/readme.txt").c_str(), 0755);  // gained execute bits
  // A symbolic link to an identical file elsewhere.
  std::filesystem::copy_file(g + "/data/b.pak", dir_.path() + "/b-copy.pak");
  std::filesystem::remove(g + "/data/b.pak");
  std::filesystem::create_symlink(dir_.path() + "/b-copy.pak", g + "/data/b.pak");
  std::vector<fetch::Progress> seen;
  std::mutex mu;
  EXPECT_EQ(in.Verify(Context::Background(), "demo",
                      [&](const fetch::Progress& p) {
                        std::lock_guard lock(mu);
                        seen.push_back(p);
                      }),
            nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Done, seen.back().Total);
  for (const auto& p : seen) {
    // A check reports only bytes, never a speed or a time left.
    EXPECT_EQ(p.Speed, 0);
    EXPECT_EQ(p.ETA, 0ns);
  }
  EXPECT_TRUE(std::filesystem::exists(g + "/extra.txt"));
  EXPECT_TRUE(std::filesystem::exists(g + "/data/c.pak.part"));
  // A game that never had a receipt is not installed, and that error is not a mismatch.
  EXPECT_EQ(in.Verify(Context::Background(), "never-installed", nullptr), ErrNotInstalled);
}

TEST_F(InstallTest, FinalPathHeldByADirectory) {
  Installer in = installer();
  const std::string raw = build_.Publish(pub_);
  // An unfinished installation of the same manifest, with a directory where
  // a file belongs: the resumed installation clears it away.
  ASSERT_EQ(store().WriteManifest("demo", raw), nullptr);
  // A directory with contents in it, sitting where a file belongs.
  std::filesystem::create_directories(gameDir() + "/readme.txt/inner");
  auto g = manifest::ParseGame(raw, "demo");
  Err e = in.Install(Context::Background(), *g, raw, nullptr);
  ASSERT_EQ(e, nullptr) << Text(e);
  EXPECT_EQ(ReadFile(gameDir() + "/readme.txt").value_or(""), "hello");
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

TEST_F(InstallTest, ManySmallFilesInterruptedResumedVerifiedRepaired) {
  Installer in = installer();
  build_.files.clear();
  build_.files["bin/run"] = {"#!/bin/sh\nexit 0\n", true};
  // 3000 files spread over 40 folders, 16 to 215 bytes each; file i goes into folder i % 40, so
  // f1507 lands in d27 and f2603 in d3.
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    build_.files["d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin"] = {bytes(16 + i % 200, static_cast<char>(i))};
  }
  const std::string broken = "d27/f1507.bin";
  // The delay lets other files arrive before the 500 ends the install.
  pub_.OnFile("files/demo/1.0.0/" + broken, [](const RawRequest&, RawConn& c) {
    std::this_thread::sleep_for(100ms);
    c.Write(Answer(500, ""));
  });
  Err e = install(in);
  const auto* se = As<fetch::StatusError>(e);
  ASSERT_NE(se, nullptr) << Text(e);
  EXPECT_FALSE(std::filesystem::exists(gameDir() + "/installed.json"));

  // What is on disk in full, in place or still a side file waiting for its
  // flush, is not asked for again.
  std::set<std::string> whole;
  for (const auto& [path, f] : build_.files) {
    for (const std::string& at : {gameDir() + "/" + path, gameDir() + "/" + path + ".part"}) {
      std::error_code ec;
      // Whole means the final file or its side file has the full length; on error, file_size does
      // not return a valid length, and ec is checked as well.
      if (std::filesystem::file_size(at, ec) == f.content.size() && !ec) whole.insert(path);
    }
  }
  // The interruption must leave some files whole and some not, or the resume below would prove
  // nothing.
  EXPECT_GT(whole.size(), 0u);
  EXPECT_LT(whole.size(), build_.files.size());
  const size_t before = pub_.Requests().size();
  pub_.OnFile("files/demo/1.0.0/" + broken, nullptr);
  ASSERT_EQ(install(in), nullptr);
  const auto requests = pub_.Requests();
  size_t asked = 0;
  for (size_t i = before; i < requests.size(); ++i) {
    // Every request after before is expected to target the 1.0.0 files; only those that name a
    // build file are counted.
    const std::string path = requests[i].target.substr(std::string("/files/demo/1.0.0/").size());
    EXPECT_FALSE(whole.contains(path)) << path << " was whole and asked for again";
    asked += build_.files.contains(path);
  }
  // Each file that was not whole is fetched exactly once.
  EXPECT_EQ(asked, build_.files.size() - whole.size());
  for (const auto& [path, f] : build_.files) ASSERT_EQ(ReadFile(gameDir() + "/" + path).value(), f.content) << path;
  // The broken file's side file has been replaced by the finished file.
  EXPECT_FALSE(std::filesystem::exists(gameDir() + "/d27/f1507.bin.part"));

  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
  // Opened for both reading and writing, so the file is not truncated: its first byte becomes X
  // and its size stays the same, and only its content differs.
  std::ofstream(gameDir() + "/d3/f2603.bin", std::ios::binary | std::ios::in | std::ios::out) << "X";
  Err v = in.Verify(Context::Background(), "demo", nullptr);
  ASSERT_NE(As<MismatchError>(v), nullptr) << Text(v);
  EXPECT_EQ(As<MismatchError>(v)->Path, "d3/f2603.bin");
  ASSERT_EQ(install(in), nullptr);  // the repair
  EXPECT_EQ(in.Verify(Context::Background(), "demo", nullptr), nullptr);
}

}  // namespace
}  // namespace velmorine::install
