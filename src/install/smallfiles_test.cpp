// Games of many small files: they go many at once, and each keeps the
// rules of a file fetched alone (its side file, its digest, its error).
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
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
using testing::RawConn;
using testing::RawRequest;

// A guard against a hang, never a timing: a test that meets it fails.
constexpr auto kGuard = 60s;

class SmallFilesTest : public ::testing::Test {
 protected:
  SmallFilesTest() { unsetenv("http_proxy"); }
  ~SmallFilesTest() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    *held_ = false;
    pub_.Stop();
  }

  // n files of size bytes under data/.
  void files(int n, size_t size) {
    build_.files = {{"bin/run", {"#!/bin/sh\nexit 0\n", true}}};
    for (int i = 0; i < n; ++i) build_.files[name(i)] = {testing::Payload(size, static_cast<uint32_t>(i + 1))};
    raw_ = build_.Publish(pub_);
  }
  static std::string name(int i) { return "data/f" + std::to_string(i) + ".bin"; }
  static std::string served(const std::string& rel) { return "files/demo/1.0.0/" + rel; }

  Installer installer(std::chrono::nanoseconds stall = 30s, std::vector<std::chrono::nanoseconds> retries = {}) {
    auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
    fetch::Client client = fetch::New("1.1.0");
    client.Stall = stall;
    client.Retries = std::move(retries);  // none by default: a staged fault shows at once
    auto src = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub_.KeyText()));
    return Installer(store::Store(dir_.path() + "/data"), src, "linux-x86_64");
  }
  std::string path(const std::string& rel) const { return dir_.path() + "/data/games/demo/" + rel; }

  Err install(Installer& in, const Context& ctx = Context::Background()) {
    auto g = manifest::ParseGame(raw_, "demo");
    EXPECT_TRUE(g);
    return in.Install(ctx, *g, raw_, [&](const fetch::Progress& p) {
      std::lock_guard lock(mu_);
      done_ = p.Done;
      cv_.notify_all();
    });
  }
  std::map<std::string, std::vector<RawRequest>> requests() const {
    std::map<std::string, std::vector<RawRequest>> by;
    for (const RawRequest& r : pub_.Requests()) by[r.target.substr(1)].push_back(r);
    return by;
  }

  testing::TempDir dir_;
  FakePublisher pub_;
  testing::GameBuild build_;
  std::string raw_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int64_t done_ = 0;  // the last progress report's
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(true);
};

// Answers come only once the requests around them are in, and in groups
// that answer last-come first: one file at a time would never be
// answered, and an answer matched to the wrong file would not hash.
TEST_F(SmallFilesTest, ManyAtOnceOutOfOrderAllLandCheckedAndFetchedOnce) {
  const int n = 150;
  files(n, 3000);
  const int group = static_cast<int>(fetch::kConnections);
  int arrived = 0, answered = 0;
  std::set<int> left;  // arrivals not yet answered
  for (const auto& [rel, f] : build_.files) {
    pub_.OnFile(served(rel), [&, content = f.content](const RawRequest& r, RawConn& c) {
      std::unique_lock lock(mu_);
      const int me = arrived++;
      left.insert(me);
      cv_.notify_all();
      const int first = me / group * group;
      const int last = std::min(first + group, n + 1);  // n data files and bin/run
      // Its whole group is in, and every later arrival of it has answered.
      const bool ok = cv_.wait_for(lock, kGuard, [&] {
        return released_ || (arrived >= last && left.upper_bound(me) == left.lower_bound(last));
      });
      left.erase(me);
      ++answered;
      cv_.notify_all();
      lock.unlock();
      if (!ok) {
        c.Write(testing::Answer(500, ""));
        return;
      }
      FakePublisher::Serve(content, r, c);
    });
  }
  Installer in = installer();
  ASSERT_EQ(install(in), nullptr);
  for (const auto& [rel, f] : build_.files) {
    EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
    EXPECT_FALSE(std::filesystem::exists(path(rel) + ".part")) << rel;
  }
  const auto by = requests();
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(by.count(served(rel)) ? by.at(served(rel)).size() : 0u, 1u) << rel;
  // Over HTTP/1.1 a few connections, kept alive: not one per file, and no
  // more than the server expects of one client.
  EXPECT_LE(pub_.Connections(), fetch::kConnections);
}

// Each answer takes longer than the stall time, but comes on steadily:
// the files that wait for a connection meanwhile are not stalled, their
// timer runs from when their request goes out.
TEST_F(SmallFilesTest, AFileWaitingForItsTurnIsNotStalled) {
  const int n = 2 * static_cast<int>(fetch::kConnections);
  files(n, 900000);  // 14 pieces of 64 KiB, 100 ms apart: 1.4 s each
  for (const auto& [rel, f] : build_.files) pub_.OnFile(served(rel), FakePublisher::Trickle(f.content, 100ms));
  Installer in = installer(1s);
  ASSERT_EQ(install(in), nullptr);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
  const auto by = requests();
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(by.at(served(rel)).size(), 1u) << rel;
}

// The bad file answers last, once every other one has arrived: its error is
// the installation's, and the others stay, to be taken without a request.
TEST_F(SmallFilesTest, OneBadDigestFailsThatFileAloneAndTheOthersStay) {
  const int n = 100;
  files(n, 4000);
  const std::string bad = name(37);
  const int64_t others = 100 * 4000 - 4000 + static_cast<int64_t>(build_.files.at("bin/run").content.size());
  std::atomic<bool> wrong{true};
  pub_.OnFile(served(bad), [&, content = build_.files.at(bad).content](const RawRequest& r, RawConn& c) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kGuard, [&] { return released_ || done_ >= others; });
    }
    std::string sent = content;
    if (wrong) sent[100] = static_cast<char>(sent[100] ^ 1);
    FakePublisher::Serve(sent, r, c);
  });
  Installer in = installer();
  Err e = install(in);
  ASSERT_TRUE(Is(e, fetch::ErrCorrupt)) << Text(e);
  EXPECT_NE(Text(e).find(bad), std::string::npos) << Text(e);
  EXPECT_FALSE(std::filesystem::exists(path(bad)));
  EXPECT_FALSE(std::filesystem::exists(path(bad) + ".part"));

  wrong = false;
  ASSERT_EQ(install(in), nullptr);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
  const auto by = requests();
  for (const auto& [rel, f] : build_.files) {
    EXPECT_EQ(by.at(served(rel)).size(), rel == bad ? 2u : 1u) << rel;
  }
}

// A cancel while many files are under way ends them at once, their
// servers still holding the rest; each keeps what came in its side file,
// and the next installation asks only for the rest.
TEST_F(SmallFilesTest, ACancelInTheMiddleStopsAtOnceAndLeavesResumableSideFiles) {
  const int n = 40;
  const size_t size = 600000, first = 300000;  // past one buffer, which the side file is written from
  files(n, size);
  for (const auto& [rel, f] : build_.files) {
    pub_.OnFile(served(rel), [&, content = f.content](const RawRequest& r, RawConn& c) {
      if (!*held_) {
        FakePublisher::Serve(content, r, c);
        return;
      }
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
      c.Write(std::string_view(content).substr(0, first));
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kGuard, [&] { return released_ || !*held_; });
    });
  }
  Installer in = installer();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Err e;
  std::thread t([&, ctx = ctx] { e = install(in, ctx); });
  {
    // Some bytes are on the disk: the transfers are well under way.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kGuard, [&] { return done_ > 0; }));
  }
  cancel();
  t.join();
  // Returned while every answer was still held.
  EXPECT_TRUE(held_->load());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(Is(e, fetch::ErrInterrupted) || Is(e, ErrCanceled)) << Text(e);

  // Each kept what came, a prefix of the file.
  std::map<std::string, int64_t> kept;
  for (const auto& [rel, f] : build_.files) {
    EXPECT_FALSE(std::filesystem::exists(path(rel))) << rel;
    auto part = ReadFile(path(rel) + ".part");
    if (!part || part->empty()) continue;
    EXPECT_LE(part->size(), std::min(first, f.content.size())) << rel;
    EXPECT_EQ(f.content.compare(0, part->size(), *part), 0) << rel;
    kept[rel] = static_cast<int64_t>(part->size());
  }
  EXPECT_GE(kept.size(), 1u);

  {
    std::lock_guard lock(mu_);
    *held_ = false;
  }
  cv_.notify_all();
  ASSERT_EQ(install(in), nullptr);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
  const auto by = requests();
  for (const auto& [rel, at] : kept) {
    const auto& rs = by.at(served(rel));
    // One that came whole (bin/run) is only checked.
    if (at == static_cast<int64_t>(build_.files.at(rel).content.size())) {
      EXPECT_EQ(rs.size(), 1u) << rel;
      continue;
    }
    ASSERT_EQ(rs.size(), 2u) << rel;
    EXPECT_EQ(rs[1].header("range"), "bytes=" + std::to_string(at) + "-") << rel;
  }
}

// Thousands of tiny files under a low descriptor limit (ulimit -n 256):
// the ones in flight at once hold a side file and a few connections, no
// more, and every file lands.
TEST_F(SmallFilesTest, ThousandsOfTinyFilesUnderALowDescriptorLimit) {
  files(3000, 100);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Installer in = installer();
  Err e = install(in);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(e, nullptr) << Text(e);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
}

// Sizes at the edge of the lanes: empty, one byte short of a small file's
// limit, at it and one byte past it, in one build.
TEST_F(SmallFilesTest, FilesAtTheEdgeOfTheSmallLaneAllLand) {
  build_.files = {{"bin/run", {"#!/bin/sh\nexit 0\n", true}}};
  const int64_t sizes[] = {0, fetch::kSmallFile - 1, fetch::kSmallFile, fetch::kSmallFile + 1};
  for (int i = 0; i < 4; ++i) {
    build_.files[name(i)] = {testing::Payload(static_cast<size_t>(sizes[i]), static_cast<uint32_t>(i + 1))};
  }
  raw_ = build_.Publish(pub_);
  Installer in = installer();
  Err e = install(in);
  ASSERT_EQ(e, nullptr) << Text(e);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or("?"), f.content) << rel;
  const auto by = requests();
  EXPECT_EQ(by.count(served(name(0))), 0u);  // an empty file needs no request
}

// Every file's first answer is reset after a third of its bytes, all 64 at
// once: each resumes from what it kept, lands checked, and the bytes the
// card shows at the end are the build's, none counted twice.
TEST_F(SmallFilesTest, ResetsInTheMiddleOfManyAreResumedAndCountedOnce) {
  const int n = static_cast<int>(fetch::kStreams);
  const size_t size = 300000, cut = 100000;
  files(n, size);
  std::set<std::string> reset;
  for (const auto& [rel, f] : build_.files) {
    pub_.OnFile(served(rel), [&, rel = rel, content = f.content](const RawRequest& r, RawConn& c) {
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = reset.insert(rel).second;
      }
      if (!first || content.size() <= cut) {
        FakePublisher::Serve(content, r, c);
        return;
      }
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
      c.Write(std::string_view(content).substr(0, cut));
      c.Reset();
    });
  }
  Installer in = installer(30s, {1ms, 1ms, 1ms});
  std::vector<int64_t> reports;
  auto g = manifest::ParseGame(raw_, "demo");
  ASSERT_TRUE(g);
  int64_t total = 0;
  for (const auto& [rel, f] : build_.files) total += static_cast<int64_t>(f.content.size());
  Err e = in.Install(Context::Background(), *g, raw_, [&](const fetch::Progress& p) {
    std::lock_guard lock(mu_);
    reports.push_back(p.Done);
  });
  ASSERT_EQ(e, nullptr) << Text(e);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
  std::lock_guard lock(mu_);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), total);
  for (int64_t d : reports) EXPECT_LE(d, total);
  const auto by = requests();
  for (const auto& [rel, f] : build_.files) {
    if (f.content.size() <= cut) continue;
    const auto& rs = by.at(served(rel));
    ASSERT_EQ(rs.size(), 2u) << rel;
    EXPECT_TRUE(rs[1].header("range").rfind("bytes=", 0) == 0) << rel << " " << rs[1].header("range");
  }
}

// One stream gets its headers and a piece, then nothing, among many that
// flow: its own stall timer ends it with the stall error, and what it got
// stays in its side file.
TEST_F(SmallFilesTest, OneStreamStalledAmongManyEndsOfItsStallTimer) {
  const int n = 32;
  files(n, 200000);
  const std::string stuck = name(5);
  pub_.OnFile(served(stuck), [&, content = build_.files.at(stuck).content](const RawRequest&, RawConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n");
    c.Write(std::string_view(content).substr(0, 65536));
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kGuard, [&] { return released_; });
  });
  Installer in = installer(300ms);
  Err e = install(in);
  ASSERT_TRUE(Is(e, fetch::ErrStalled)) << Text(e);
  EXPECT_FALSE(std::filesystem::exists(path(stuck)));
  EXPECT_EQ(ReadFile(path(stuck) + ".part").value_or(""), build_.files.at(stuck).content.substr(0, 65536));
}

// One file's server sends bytes for ever, without a length: the transfer
// stops one byte past the file's size, as corrupt, and nothing is kept.
TEST_F(SmallFilesTest, AFileSentForEverStopsPastItsSizeAsCorrupt) {
  files(16, 5000);
  const std::string endless = name(3);
  pub_.OnFile(served(endless), [](const RawRequest&, RawConn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string piece(65536, 'z');
    for (int i = 0; i < 100000 && c.Write(piece); ++i) {
    }
  });
  Installer in = installer();
  Err e = install(in);
  ASSERT_TRUE(Is(e, fetch::ErrCorrupt)) << Text(e);
  EXPECT_NE(Text(e).find("got 5001 bytes, want 5000"), std::string::npos) << Text(e);
  EXPECT_FALSE(std::filesystem::exists(path(endless)));
  EXPECT_FALSE(std::filesystem::exists(path(endless) + ".part"));
}

// One small file is sent to another host: refused, nothing at its path.
TEST_F(SmallFilesTest, ARedirectOfOneFileToAnotherHostIsRefused) {
  files(16, 5000);
  const std::string moved = name(7);
  const std::string elsewhere = "http://localhost:" + pub_.Base().substr(pub_.Base().rfind(':') + 1) + served(moved);
  pub_.OnFile(served(moved), [elsewhere](const RawRequest&, RawConn& c) {
    c.Write(testing::Answer(302, "", {"Location: " + elsewhere}));
  });
  Installer in = installer();
  Err e = install(in);
  ASSERT_TRUE(Is(e, fetch::ErrRedirect)) << Text(e);
  EXPECT_FALSE(std::filesystem::exists(path(moved)));
}

// Two installations at once on one client (one shared handle), the first
// cancelled in the middle: it returns while its answers are held, the other
// lands every file.
TEST_F(SmallFilesTest, TwoInstallationsShareTheHandleAndACancelOfOneLeavesTheOther) {
  const int n = 40;
  files(n, 300000);
  for (const auto& [rel, f] : build_.files) pub_.OnFile(served(rel), FakePublisher::Trickle(f.content, 20ms));
  auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
  fetch::Client client = fetch::New("1.1.0");
  client.Retries = {};
  auto src = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub_.KeyText()));
  Installer a(store::Store(dir_.path() + "/a"), src, "linux-x86_64");
  Installer b(store::Store(dir_.path() + "/b"), src, "linux-x86_64");
  auto g = manifest::ParseGame(raw_, "demo");
  ASSERT_TRUE(g);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int64_t> aDone{0};
  Err ea, eb;
  std::thread ta([&, ctx = ctx] {
    ea = a.Install(ctx, *g, raw_, [&](const fetch::Progress& p) {
      aDone = p.Done;
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  });
  std::thread tb([&] { eb = b.Install(Context::Background(), *g, raw_, [](const fetch::Progress&) {}); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kGuard, [&] { return aDone > 0; }));
  }
  cancel();
  ta.join();
  tb.join();
  EXPECT_TRUE(Is(ea, fetch::ErrInterrupted) || Is(ea, ErrCanceled)) << Text(ea);
  ASSERT_EQ(eb, nullptr) << Text(eb);
  for (const auto& [rel, f] : build_.files) {
    EXPECT_EQ(ReadFile(dir_.path() + "/b/games/demo/" + rel).value_or(""), f.content) << rel;
  }
}

// Every file is moved to another path of the same host (a redirect the
// client follows), and each answer takes longer than the stall time but
// comes on steadily: the files whose second request waits for its turn
// meanwhile are not stalled, and each lands.
TEST_F(SmallFilesTest, AFileRedirectedOnTheSameHostWaitingForItsTurnIsNotStalled) {
  const int n = 2 * static_cast<int>(fetch::kConnections);
  files(n, 900000);  // 14 pieces of 64 KiB, 100 ms apart: 1.4 s each
  for (const auto& [rel, f] : build_.files) {
    pub_.OnFile(served(rel), [to = "/moved/" + rel](const RawRequest&, RawConn& c) {
      c.Write(testing::Answer(302, "", {"Location: " + to}));
    });
    pub_.OnFile("moved/" + rel, FakePublisher::Trickle(f.content, 100ms));
  }
  Installer in = installer(1s);
  Err e = install(in);
  ASSERT_EQ(e, nullptr) << Text(e);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
}

// The same with the client's retries (1, 2, 4 s) and six rounds of files
// for the connections: each lands, and none was stalled and asked again.
TEST_F(SmallFilesTest, AFileRedirectedOnTheSameHostWaitingForItsTurnIsAskedOnce) {
  const int n = 6 * static_cast<int>(fetch::kConnections);
  files(n, 900000);
  for (const auto& [rel, f] : build_.files) {
    pub_.OnFile(served(rel), [to = "/moved/" + rel](const RawRequest&, RawConn& c) {
      c.Write(testing::Answer(302, "", {"Location: " + to}));
    });
    pub_.OnFile("moved/" + rel, FakePublisher::Trickle(f.content, 100ms));
  }
  Installer in = installer(1s, {1s, 2s, 4s});
  Err e = install(in);
  ASSERT_EQ(e, nullptr) << Text(e);
  for (const auto& [rel, f] : build_.files) EXPECT_EQ(ReadFile(path(rel)).value_or(""), f.content) << rel;
  // None stalled: each file asked for once at each of its two places.
  const auto by = requests();
  int again = 0;
  for (const auto& [rel, f] : build_.files) {
    const size_t asked = by.count(served(rel)) ? by.at(served(rel)).size() : 0;
    again += asked != 1;
    EXPECT_EQ(asked, 1u) << rel;
  }
  EXPECT_EQ(again, 0) << "of " << build_.files.size();
}

}  // namespace
}  // namespace velmorine::install
