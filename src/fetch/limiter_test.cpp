#include "fetch/limiter.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "fetch/client.h"
#include "durable/sha256.h"
#include "tests/support/rawserver.h"

namespace velmorine::fetch {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;

// A clock that moves only when the test moves it.
struct ManualClock {
  std::atomic<int64_t> ns{0};
  Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
  Limiter::Now fn() {
    return [this] { return now(); };
  }
};

TEST(Limiter, WithoutACapEverythingGoesAndIsCounted) {
  ManualClock clock;
  Limiter l(clock.fn());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(l.Delay(), 0ns);
    l.Take(MiB);
  }
  EXPECT_EQ(l.Taken(), 100 * MiB);
}

// Transfers that each take a piece whenever the bucket lets them, stepped
// on a simulated clock: the sum, not each one, meets the rate, in every
// second and on average.
TEST(Limiter, TheSumOfAllTransfersMeetsTheRate) {
  struct Case {
    int64_t rate, piece;
    int transfers;
    std::chrono::milliseconds tick;
  };
  for (const Case c : {Case{20 * MiB, 16 << 10, 4, 1ms}, Case{20 * MiB, 256 << 10, 4, 50ms},
                       Case{MiB, 16 << 10, 8, 5ms}, Case{100'000, 16 << 10, 1, 20ms}, Case{3 * MiB, 1 << 10, 16, 1ms}}) {
    SCOPED_TRACE(::testing::Message() << "rate " << c.rate << " piece " << c.piece << " transfers " << c.transfers);
    ManualClock clock;
    Limiter l(clock.fn());
    l.SetRate(c.rate);
    const int seconds = 20;
    int64_t lastSecond = 0;
    for (auto t = 0ms; t < std::chrono::seconds(seconds); t += c.tick) {
      for (int i = 0; i < c.transfers; ++i) {
        if (l.Delay() == 0ns) l.Take(c.piece);
      }
      clock.advance(c.tick);
      if ((t + c.tick) % 1s == 0ms) {
        const int64_t inSecond = l.Taken() - lastSecond;
        lastSecond = l.Taken();
        // At most the rate, a burst and one piece per transfer in debt.
        EXPECT_LE(inSecond, c.rate + Burst(c.rate) + c.transfers * c.piece);
      }
    }
    const double average = static_cast<double>(l.Taken()) / seconds;
    EXPECT_NEAR(average, static_cast<double>(c.rate), 0.02 * static_cast<double>(c.rate));
  }
}

TEST(Limiter, AnIdleBucketSavesAtMostABurst) {
  ManualClock clock;
  Limiter l(clock.fn());
  l.SetRate(10 * MiB);
  clock.advance(1h);
  int64_t went = 0;
  while (l.Delay() == 0ns) {
    l.Take(4096);
    went += 4096;
  }
  EXPECT_LE(went, Burst(10 * MiB) + 4096);
  EXPECT_GE(went, Burst(10 * MiB));
}

TEST(Limiter, ANewRateHoldsAtOnceForWhatIsOwed) {
  ManualClock clock;
  Limiter l(clock.fn());
  l.SetRate(MiB);
  l.Take(2 * MiB);  // two seconds owed at 1 MiB/s
  EXPECT_EQ(l.Delay(), 2s);
  l.SetRate(10 * MiB);  // the same debt, paid ten times faster
  EXPECT_EQ(l.Delay(), 200ms);
  l.SetRate(0);
  EXPECT_EQ(l.Delay(), 0ns);
  // A cap set again starts from an empty bucket, owing nothing.
  l.SetRate(MiB);
  EXPECT_EQ(l.Delay(), 0ns);
  l.Take(MiB / 2);
  EXPECT_EQ(l.Delay(), 500ms);
  clock.advance(500ms);
  EXPECT_EQ(l.Delay(), 0ns);
}

// Four downloads at once from a local server through one client and one
// cap, on a clock that moves only when every running transfer is held: the
// bytes taken never run ahead of what the clock allows for all of them
// together, and lifting the cap lets held transfers finish without a
// restart.
class SharedCap : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    unsetenv("all_proxy");
    char tmpl[] = "/tmp/vm-limit-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Nothing : Counter {
    std::atomic<int64_t> n{0};
    void Found(int64_t) override {}
    void Transferred(int64_t k) override { n += k; }
  };

  // Starts n downloads of size bytes each; returns their threads' results.
  void start(const Client& client, int n, int64_t size) {
    data_.assign(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
    durable::Sha256 h;
    h.Update(data_);
    digest_ = h.HexDigest();
    errs_.assign(static_cast<size_t>(n), nullptr);
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &client, i] {
        Target t{boost::urls::url(boost::urls::parse_uri(server_->URL("/f" + std::to_string(i))).value()),
                 dir_ + "/f" + std::to_string(i), static_cast<int64_t>(data_.size()), digest_, 0644};
        errs_[static_cast<size_t>(i)] = client.File(Context::Background(), counter_, t);
        ++finished_;
      });
    }
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (const Err& e : errs_) EXPECT_EQ(e, nullptr) << Text(e);
    for (size_t i = 0; i < errs_.size(); ++i) EXPECT_EQ(ReadFile(dir_ + "/f" + std::to_string(i)).value(), data_);
  }
  // Waits until every unfinished transfer is held and none may go on; false
  // when they all finished.
  bool allHeld(Limiter& l, int n) {
    const auto giveUp = Clock::now() + 120s;  // a guard against a hang, not a timing
    while (Clock::now() < giveUp) {
      const int live = n - finished_.load();
      if (live == 0) return false;
      if (l.Held() == live && l.Delay() > 0ns) return true;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "transfers neither held nor finished";
    return false;
  }

  std::string dir_;
  std::string data_, digest_;
  std::unique_ptr<testing::RawServer> server_ =
      std::make_unique<testing::RawServer>([this](const testing::RawRequest&, testing::RawConn& c) {
        c.Write(testing::Answer(200, data_));
      });
  Nothing counter_;
  std::vector<std::thread> threads_;
  std::vector<Err> errs_;
  std::atomic<int> finished_{0};
};

TEST_F(SharedCap, AllTransfersTogetherStayWithinTheRate) {
  ManualClock clock;
  auto limiter = std::make_shared<Limiter>(clock.fn());
  const int64_t rate = MiB;
  limiter->SetRate(rate);
  Client client = New("1.1.0", "", limiter);
  client.Stall = 60s;
  const int n = 4;
  const int64_t size = MiB, piece = 256 << 10;  // libcurl hands over at most its buffer at once
  start(client, n, size);
  int steps = 0;
  while (allHeld(*limiter, n)) {
    // What the clock allowed so far, a burst, and one piece per transfer.
    const int64_t allowed = rate * steps / 10 + Burst(rate) + n * piece;
    ASSERT_LE(limiter->Taken(), allowed) << "after " << steps << " tenths of a second";
    EXPECT_LE(counter_.n.load(), limiter->Taken());
    clock.advance(100ms);
    ++steps;
  }
  join();
  EXPECT_EQ(limiter->Taken(), n * size);
  // Four transfers each at the full rate would have needed a quarter of it.
  EXPECT_GE(rate * (steps + 1) / 10 + Burst(rate) + n * piece, n * size);
  EXPECT_GE(steps, 10 * (n * size - Burst(rate) - n * piece) / rate - 1);
}

TEST_F(SharedCap, LiftingTheCapLetsHeldTransfersFinish) {
  ManualClock clock;  // never moves: only lifting the cap lets them go on
  auto limiter = std::make_shared<Limiter>(clock.fn());
  limiter->SetRate(64 << 10);
  Client client = New("1.1.0", "", limiter);
  // Waiting for the cap is no stall: held for longer than this, they go on.
  client.Stall = 2s;
  start(client, 4, 3 * MiB);
  ASSERT_TRUE(allHeld(*limiter, 4));
  EXPECT_LE(limiter->Taken(), Burst(64 << 10) + 4 * (256 << 10));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(limiter->Held(), 4);
  limiter->SetRate(0);
  join();
  // Each file was asked for once: the held transfers went on.
  EXPECT_EQ(server_->requests().size(), 4u);
  EXPECT_EQ(limiter->Held(), 0);
}

}  // namespace
}  // namespace velmorine::fetch
