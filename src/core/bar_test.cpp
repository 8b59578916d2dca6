#include "core/bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorine::core {
namespace {

// One phase of an action as the installer reports it: the phase, then its
// meter's reports (Done, Total).
struct Step {
  Phase phase;
  std::vector<std::pair<int64_t, int64_t>> reports;
};

struct Case {
  const char* name;
  bool installs, verifies;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"a fresh install", true, false,
     {{Phase::Installing, {}}, {Phase::Installing, {{0, 1000}, {200, 1000}, {600, 1000}, {1000, 1000}}}}},
    {"a download resumed: what is there counts for nothing", true, false,
     {{Phase::Installing, {}}, {Phase::Installing, {{450, 1000}, {500, 1000}, {1000, 1000}}}}},
    {"an update: the check of what is kept, the old copies, the rest fetched", true, false,
     {{Phase::Installing, {}},
      {Phase::Verifying, {{0, 800}, {300, 800}, {800, 800}}},
      {Phase::Verifying, {{0, 300}, {150, 300}, {300, 300}}},
      {Phase::Installing, {{760, 900}, {800, 900}, {900, 900}}}}},
    {"a patch become a whole download grows its total", true, false,
     {{Phase::Installing, {}},
      {Phase::Verifying, {{0, 900}, {900, 900}}},
      {Phase::Installing, {{900, 950}, {940, 950}, {940, 1000}, {960, 1000}, {1000, 1000}}}}},
    {"playing an update: installed, then checked", true, true,
     {{Phase::Installing, {}},
      {Phase::Verifying, {{0, 500}, {500, 500}}},
      {Phase::Installing, {{500, 1000}, {700, 1000}, {1000, 1000}}},
      {Phase::Verifying, {{0, 1000}, {400, 1000}, {1000, 1000}}},
      {Phase::Launching, {}}}},
    {"playing: the check alone", false, true,
     {{Phase::Verifying, {{0, 1000}, {10, 1000}, {990, 1000}, {1000, 1000}}}, {Phase::Launching, {}}}},
    {"an update with nothing left to fetch", true, false,
     {{Phase::Installing, {}}, {Phase::Verifying, {{0, 1000}, {1000, 1000}}}, {Phase::Installing, {{1000, 1000}}}}},
};

TEST(Bar, NeverGoesBackAndIsFullOnlyAtTheEnd) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bar bar(1000, c.installs, c.verifies);
    float last = 0;
    size_t lastWorking = 0;  // the last step that reports bytes
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (!c.steps[i].reports.empty()) lastWorking = i;
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      bar.Stage(s.phase);
      EXPECT_EQ(bar.Fraction(), last);
      const float start = last;
      for (size_t r = 0; r < s.reports.size(); ++r) {
        const auto [done, total] = s.reports[r];
        bar.Advance(Progress{done, total});
        EXPECT_GE(bar.Fraction(), last) << done << "/" << total;
        last = bar.Fraction();
        const bool end = i == lastWorking && r + 1 == s.reports.size();
        if (!end) {
          EXPECT_LT(bar.Fraction(), 1.0f) << done << "/" << total;
        }
        EXPECT_EQ(bar.Left(), total - done);
      }
      // A phase that does work moves the bar on.
      if (s.reports.size() > 1 && s.reports.back().first > s.reports.front().first) {
        EXPECT_GT(last, start);
      }
    }
    EXPECT_EQ(last, 1.0f);
  }
}

TEST(Bar, ShareFollowsTheBytes) {
  // A check of 100 bytes before a download of 900: the check's end is a
  // tenth of the bar.
  Bar bar(1000, true, false);
  bar.Stage(Phase::Verifying);
  bar.Advance(Progress{100, 100});
  EXPECT_NEAR(bar.Fraction(), 0.1f, 1e-6);
  bar.Stage(Phase::Installing);
  bar.Advance(Progress{100, 1000});  // the kept bytes, found
  EXPECT_NEAR(bar.Fraction(), 0.1f, 1e-6);
  EXPECT_EQ(bar.Left(), 900);
  bar.Advance(Progress{550, 1000});
  EXPECT_NEAR(bar.Fraction(), 0.55f, 1e-6);
  // Playing after: the whole build is read again, as much as the rest.
  Bar play(1000, false, true);
  play.Stage(Phase::Verifying);
  play.Advance(Progress{500, 1000});
  EXPECT_NEAR(play.Fraction(), 0.5f, 1e-6);
  Bar update(1000, true, true);
  update.Stage(Phase::Installing);
  update.Advance(Progress{0, 1000});
  update.Advance(Progress{1000, 1000});
  EXPECT_NEAR(update.Fraction(), 0.5f, 1e-6);
  EXPECT_EQ(update.Left(), 0);
}

}  // namespace
}  // namespace velmorine::core
