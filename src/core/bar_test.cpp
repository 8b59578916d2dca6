#include "core/bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorine::core {
namespace {

// One report of a phase's meter: fetched or read (Done, Total), and what
// files built from their old copies wrote (Built, ToBuild; in a check, what
// the download after it will build).
struct Report {
  int64_t done, total, built = 0, toBuild = 0;
};

// One phase of an action as the installer reports it: the phase, then its
// meter's reports.
struct Step {
  Phase phase;
  std::vector<Report> reports;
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
    // The check of the old copy stops reading it once its bytes moved: its
    // total shrinks to what it read.
    {"an update that builds a big file from its old copy", true, false,
     {{Phase::Installing, {}},
      {Phase::Verifying, {{0, 100, 0, 800}, {100, 100, 0, 800}}},
      {Phase::Verifying, {{0, 800, 0, 800}, {8, 8, 0, 800}}},
      {Phase::Installing, {{100, 101, 0, 800}, {100, 103, 200, 800}, {103, 103, 500, 800}, {103, 103, 800, 800}}}}},
    {"a build before playing", true, true,
     {{Phase::Installing, {}},
      {Phase::Verifying, {{0, 900, 0, 900}, {5, 5, 0, 900}}},
      {Phase::Installing, {{0, 2, 0, 900}, {2, 2, 300, 900}, {2, 2, 900, 900}}},
      {Phase::Verifying, {{0, 900}, {450, 900}, {900, 900}}},
      {Phase::Launching, {}}}},
    {"a build given up for the whole file", true, false,
     {{Phase::Installing, {}},
      {Phase::Verifying, {{0, 1000, 0, 1000}, {1000, 1000, 0, 1000}}},
      {Phase::Installing, {{0, 10, 0, 1000}, {5, 10, 300, 1000}, {5, 1010, 300, 300}, {600, 1010, 300, 300},
                           {1010, 1010, 300, 300}}}}},
    {"a cut of the whole copy once the build began: it reads the copy", true, false,
     {{Phase::Installing, {}},
      {Phase::Installing, {{0, 4, 0, 600}, {4, 4, 300, 600}, {4, 4, 300, 1200}, {4, 4, 900, 1200}, {4, 4, 1200, 1200}}}}},
    {"a fresh install beside a build", true, false,
     {{Phase::Installing, {}},
      {Phase::Verifying, {{0, 400, 0, 600}, {400, 400, 0, 600}}},
      {Phase::Installing, {{0, 0, 0, 600}, {0, 3, 0, 600}, {3, 3, 100, 600}, {3, 3, 600, 600}}}}},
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
        const Report& at = s.reports[r];
        Progress p{at.done, at.total};
        p.Built = at.built;
        p.ToBuild = at.toBuild;
        bar.Advance(p);
        const std::string where = std::to_string(at.done) + "/" + std::to_string(at.total) + " built " +
                                  std::to_string(at.built) + "/" + std::to_string(at.toBuild);
        EXPECT_GE(bar.Fraction(), last) << where;
        // A build moves the bar on as it writes, however little it fetches.
        if (r > 0 && s.phase == Phase::Installing && at.built > s.reports[r - 1].built) {
          EXPECT_GT(bar.Fraction(), last) << where;
        }
        last = bar.Fraction();
        const bool end = i == lastWorking && r + 1 == s.reports.size();
        if (!end) {
          EXPECT_LT(bar.Fraction(), 1.0f) << where;
        }
        EXPECT_EQ(bar.Left(), bar.Building() ? at.toBuild - at.built : at.total - at.done) << where;
        // Only a download builds.
        if (s.phase != Phase::Installing) {
          EXPECT_FALSE(bar.Building()) << where;
        }
      }
      // A phase that does work moves the bar on.
      if (s.reports.size() > 1 && (s.reports.back().done > s.reports.front().done ||
                                   (s.phase == Phase::Installing && s.reports.back().built > s.reports.front().built))) {
        EXPECT_GT(last, start);
      }
    }
    EXPECT_EQ(last, 1.0f);
  }
}

Progress built(int64_t done, int64_t total, int64_t built, int64_t toBuild) {
  Progress p{done, total};
  p.Built = built;
  p.ToBuild = toBuild;
  return p;
}

TEST(Bar, ShareFollowsTheBytesByWhatTheyCost) {
  constexpr double kRead = kReadCost, kFetch = kFetchCost, kBuild = kBuildCost;
  // A check of 100 bytes before a download of 900: the check's end is its
  // cost's share.
  Bar bar(1000, true, false);
  bar.Stage(Phase::Verifying);
  bar.Advance(Progress{100, 100});
  const double checked = 100 * kRead / (100 * kRead + 900 * kFetch);
  EXPECT_NEAR(bar.Fraction(), checked, 1e-6);
  bar.Stage(Phase::Installing);
  bar.Advance(Progress{100, 1000});  // the kept bytes, found
  EXPECT_NEAR(bar.Fraction(), checked, 1e-6);
  EXPECT_EQ(bar.Left(), 900);
  bar.Advance(Progress{550, 1000});
  EXPECT_NEAR(bar.Fraction(), checked + (1 - checked) * 0.5, 1e-6);
  // Playing: the check alone.
  Bar play(1000, false, true);
  play.Stage(Phase::Verifying);
  play.Advance(Progress{500, 1000});
  EXPECT_NEAR(play.Fraction(), 0.5f, 1e-6);
  // Playing after a download: what it wrote is read again.
  Bar update(1000, true, true);
  update.Stage(Phase::Installing);
  update.Advance(Progress{0, 1000});
  update.Advance(Progress{1000, 1000});
  EXPECT_NEAR(update.Fraction(), kFetch / (kFetch + kRead), 1e-6);
  EXPECT_EQ(update.Left(), 0);
}

TEST(Bar, ABuildTakesTheShareOfItsBytes) {
  constexpr double kFetch = kFetchCost, kBuild = kBuildCost;
  // 10 bytes fetched and 1000 built: each byte written moves the bar on
  // by its share, and the line says what is left to build.
  const double fetched = 10 * kFetch / (10 * kFetch + 1000 * kBuild);
  Bar bar(1000, true, false);
  bar.Stage(Phase::Installing);
  bar.Advance(built(0, 10, 0, 1000));
  EXPECT_EQ(bar.Fraction(), 0);
  EXPECT_TRUE(bar.Building());
  EXPECT_EQ(bar.Left(), 1000);
  bar.Advance(built(10, 10, 0, 1000));
  EXPECT_NEAR(bar.Fraction(), fetched, 1e-6);
  for (int64_t n : {250, 500, 750}) {
    bar.Advance(built(10, 10, n, 1000));
    EXPECT_NEAR(bar.Fraction(), fetched + (1 - fetched) * static_cast<double>(n) / 1000, 1e-6) << n;
    EXPECT_EQ(bar.Left(), 1000 - n);
  }
  bar.Advance(built(10, 10, 1000, 1000));
  EXPECT_EQ(bar.Fraction(), 1.0f);
  EXPECT_FALSE(bar.Building());
  // Much to fetch and a little to build: the line names the download.
  Bar whole(1000, true, false);
  whole.Stage(Phase::Installing);
  whole.Advance(built(0, 900, 0, 100));
  EXPECT_FALSE(whole.Building());
  EXPECT_EQ(whole.Left(), 900);
  // A check before the download that sets a copy aside leaves the build
  // its share: the check's end is the share of the bytes it read.
  Bar update(1000, true, false);
  update.Stage(Phase::Verifying);
  update.Advance(built(0, 400, 0, 600));
  update.Advance(built(400, 400, 0, 600));
  const double checked = 400 / (400 + 600 * kBuild + 10 * kFetch);  // a hundredth of the game is the least to fetch
  EXPECT_NEAR(update.Fraction(), checked, 1e-6);
}

}  // namespace
}  // namespace velmorine::core
