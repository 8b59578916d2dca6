#include "fetch/meter.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmorine::fetch {
namespace {

using namespace std::chrono_literals;

TEST(Meter, SpeedCountsOnlyReceivedBytesOverAboutFiveSeconds) {
  Meter m(1000000);
  const Clock::time_point t0{};
  m.Found(900000);  // found on disk: done, not speed
  Progress p = m.Snapshot(t0);
  EXPECT_EQ(p.Done, 900000);
  EXPECT_EQ(p.Speed, 0);
  EXPECT_EQ(p.ETA, 0ns);
  m.Transferred(500);
  EXPECT_EQ(m.Snapshot(t0 + 500ms).Speed, 0);  // under a second: unknown
  m.Transferred(500);
  p = m.Snapshot(t0 + 1s);
  EXPECT_DOUBLE_EQ(p.Speed, 1000);
  EXPECT_EQ(p.Done, 901000);
  EXPECT_EQ(p.ETA, 99s);
  // A pause: the window forgets the old bytes after five seconds.
  for (int i = 2; i <= 7; ++i) p = m.Snapshot(t0 + std::chrono::seconds(i));
  EXPECT_EQ(p.Speed, 0);
  EXPECT_EQ(p.ETA, 0ns);
  m.Found(-1000);
  EXPECT_EQ(m.Snapshot(t0 + 8s).Done, 900000);
}

// What files built from old copies write is counted apart: it is neither
// done nor received, and the speed and time left are the transfers' alone.
TEST(Meter, BuiltBytesAreCountedApart) {
  Meter m(100);
  m.Build(1000);
  m.Snapshot(Clock::time_point{});
  m.Built(400);
  m.Transferred(10);
  m.Build(-100);  // a build given up
  const Progress p = m.Snapshot(Clock::time_point{} + 2s);
  EXPECT_EQ(p.Done, 10);
  EXPECT_EQ(p.Total, 100);
  EXPECT_EQ(p.Built, 400);
  EXPECT_EQ(p.ToBuild, 900);
  EXPECT_DOUBLE_EQ(p.Speed, 5);
  EXPECT_EQ(p.ETA, 18s);
}

TEST(Meter, EtaIsZeroWhenDoneAndNeverOverflows) {
  Meter done(10);
  done.Transferred(12);
  Progress p = done.Snapshot(Clock::time_point{} + 2s);
  p = done.Snapshot(Clock::time_point{} + 4s);
  EXPECT_EQ(p.ETA, 0ns);
  EXPECT_EQ(p.Fraction(), 1.0f);

  Meter huge(INT64_MAX);
  const Clock::time_point t0{};
  huge.Snapshot(t0);
  huge.Transferred(1);
  p = huge.Snapshot(t0 + 5s);
  EXPECT_GT(p.Speed, 0);
  EXPECT_EQ(p.ETA.count(), INT64_MAX);
}

TEST(Progress, Fraction) {
  EXPECT_EQ((Progress{5, 0}.Fraction()), 0.0f);
  EXPECT_EQ((Progress{-5, 10}.Fraction()), 0.0f);
  EXPECT_EQ((Progress{5, 10}.Fraction()), 0.5f);
  EXPECT_EQ((Progress{15, 10}.Fraction()), 1.0f);
}

TEST(Meter, ReportTicksAndDeliversAFinalCount) {
  Meter m(100);
  std::vector<Progress> seen;  // touched only by the reporter task until stop returns
  StopFunc stop = m.Report(20ms, [&](const Progress& p) { seen.push_back(p); });
  std::vector<std::jthread> feeders;
  for (int i = 0; i < 4; ++i) {
    feeders.emplace_back([&] {
      for (int k = 0; k < 25; ++k) m.Transferred(1);
    });
  }
  feeders.clear();
  std::this_thread::sleep_for(70ms);
  stop();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().Done, 100);
  const size_t n = seen.size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.size(), n);  // nothing after stop
}

}  // namespace
}  // namespace velmorine::fetch
