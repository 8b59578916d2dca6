// Updates at a real distance: the publisher behind a relay that adds a
// round trip of 50 ms at 100 Mbit/s. On loopback a patch that waits for
// each range before asking the next costs nothing; here it costs a round
// trip per piece, which is what these tests would see.
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "chunk/index.h"
#include "install/installer.h"
#include "tests/support/delayproxy.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kRtt = 50ms;

class Distance : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("http_proxy");
    v1_.files["bin/run"] = {"#!/bin/sh\n", true};
    setBig(v1_, Payload(16 << 20, 1));
    // A repack in miniature: a stretch put in at the front and a small
    // change in each of 200 members.
    std::string b = Payload(100000, 2) + v1_.files["data/big.pak"].content;
    for (size_t i = 0; i < kPieces; ++i) b.replace(100000 + i * (b.size() - 100000) / kPieces + 136, 12, Payload(12, 3 + static_cast<uint32_t>(i)));
    v2_ = v1_;
    v2_.version = "2.0.0";
    setBig(v2_, std::move(b));
  }
  static void setBig(GameBuild& g, std::string content) {
    std::string index = chunk::Encode(chunk::Of(content, chunk::Default()));
    g.files["data/big.pak"] = {std::move(content), false, std::move(index)};
  }
  install::Installer installer(const std::string& base) {
    auto src = std::make_shared<remote::Source>(fetch::New("1.1.0"), boost::urls::url(boost::urls::parse_uri(base).value()),
                                                *trust::ParseKey(pub_.KeyText()));
    return install::Installer(store::Store(dir_.path() + "/data"), src, "linux-x86_64");
  }
  Err install(const GameBuild& g, const std::string& base) {
    const std::string raw = g.Publish(pub_);
    auto game = manifest::ParseGame(raw, "demo");
    EXPECT_TRUE(game);
    return installer(base).Install(Context::Background(), *game, raw, nullptr);
  }
  // The update of v1 to v2 through the relay: its time, and the requests
  // for the big file.
  std::pair<std::chrono::duration<double>, int> update() {
    EXPECT_EQ(install(v1_, pub_.Base()), nullptr);  // on loopback: only the update is far
    DelayProxy far(std::stoi(pub_.Base().substr(pub_.Base().rfind(':') + 1)), {std::chrono::duration_cast<std::chrono::microseconds>(kRtt), 100'000'000});
    const size_t mark = pub_.Requests().size();
    const auto start = Clock::now();
    EXPECT_EQ(install(v2_, far.URL("/")), nullptr);
    const std::chrono::duration<double> took = Clock::now() - start;
    int requests = 0;
    const auto reqs = pub_.Requests();
    for (size_t i = mark; i < reqs.size(); ++i) {
      requests += reqs[i].target == "/files/demo/2.0.0/data/big.pak";
      EXPECT_FALSE(reqs[i].target == "/files/demo/2.0.0/data/big.pak" && reqs[i].header("range").empty()) << "fetched whole";
    }
    EXPECT_TRUE(ReadFile(dir_.path() + "/data/games/demo/data/big.pak").value_or("") == v2_.files["data/big.pak"].content);
    return {took, requests};
  }

  static constexpr size_t kPieces = 200;
  TempDir dir_;
  FakePublisher pub_;
  GameBuild v1_, v2_;
};

// Several ranges to a request: the 200 pieces cost a few round trips (one
// at a time they cost 200, 10 s).
TEST_F(Distance, APatchOfManyPiecesWaitsOnAFewRoundTrips) {
  const auto [took, requests] = update();
  EXPECT_LE(requests, 12) << took.count() << " s";
}

// A server that answers one range per request: the pieces go four at a
// time (one at a time they cost 200 round trips).
TEST_F(Distance, OneRangePerRequestTheyGoFourAtATime) {
  const std::string path = "files/demo/2.0.0/data/big.pak";
  // Shared, not copied with the handler at each request.
  auto content = std::make_shared<const std::string>(v2_.files["data/big.pak"].content);
  // The first requests wait (a while at most) for another to come beside
  // them: requests sent at once meet, requests sent one after the other
  // never do.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int inflight = 0, most = 0, asked = 0;
  };
  auto meet = std::make_shared<Meeting>();
  pub_.OnFile(path, [content, meet](const RawRequest& r, RawConn& c) {
    {
      std::unique_lock lock(meet->mu);
      meet->most = std::max(meet->most, ++meet->inflight);
      meet->cv.notify_all();
      if (++meet->asked <= 4) meet->cv.wait_for(lock, std::chrono::seconds(5), [&] { return meet->inflight > 1; });
    }
    std::string range = r.header("range");
    if (const size_t comma = range.find(','); comma != std::string::npos) range.resize(comma);
    RawRequest one = r;
    one.headers["range"] = range;
    FakePublisher::Serve(*content, one, c);
    std::lock_guard lock(meet->mu);
    --meet->inflight;
  });
  const auto [took, requests] = update();
  EXPECT_GE(requests, static_cast<int>(kPieces) / 2);
  std::lock_guard lock(meet->mu);
  EXPECT_GE(meet->most, 2) << requests << " requests in " << took.count() << " s: one at a time";
}

}  // namespace
}  // namespace velmorine::testing
