// "Parcourir…" through the desktop's chooser: a portal of the tests' own on
// a private bus answers, and the core's Pick shows what the view takes.
#include <condition_variable>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/core.h"
#include "portal/chooser.h"
#include "tests/support/fakeportal.h"
#include "tests/support/peer.h"

namespace velmorine::core {
namespace {

using namespace std::chrono_literals;
using testing::FakePortal;
using testing::PortalAnswer;
using Phase = PickPhase;

// Each test builds one Core on first use through core(); its notify callback bumps notified_ under
// mu_ and wakes cv_, which is what waitFor sleeps on.
class PickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a private bus there is no portal to talk to, so the test is skipped rather than
    // failed.
    if (bus_.Address().empty()) GTEST_SKIP() << bus_.Why();
  }
  void TearDown() override { core_.reset(); }

  // withPortal only matters on the first call: later calls return the same core, so core(false)
  // followed by core() still has no portal.
  Core& core(bool withPortal = true) {
    if (!core_) {
      Deps d;
      d.Store = store::Store(dir_.path() + "/data");
      if (withPortal) d.Portal = std::make_shared<portal::Chooser>(bus_.Address());
      d.Window = "x11:3e00007";
      core_ = std::make_unique<Core>(std::move(d), [this] {
        std::lock_guard lock(mu_);
        ++notified_;
        cv_.notify_all();
      });
    }
    return *core_;
  }
  Pick waitFor(const std::function<bool(const Pick&)>& pred) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // The count is read before the state, so a change that lands between the read and the wait
      // still ends the wait.
      const int seen = notified_;
      lock.unlock();
      // mu_ is let go around the read so that the core's notify, which takes mu_, is not held up
      // meanwhile.
      Pick p = core().State().Pick;
      lock.lock();
      if (pred(p)) return p;
      // Gives up 60 s after the first call, records a failure and hands back the last Pick seen.
      if (!cv_.wait_until(lock, until, [&] { return notified_ != seen; })) {
        ADD_FAILURE() << "pick not reached: phase " << static_cast<int>(p.Phase);
        return p;
      }
    }
  }
  // Each PickFolder takes the next Round, so the first call is round 1, the second round 2, and so
  // on.
  Pick answered(uint64_t round) {
    return waitFor([round](const Pick& p) { return p.Round == round && p.Phase != Phase::Asking; });
  }

  testing::PrivateBus bus_;
  testing::TempDir dir_;
  std::unique_ptr<Core> core_;
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
};

TEST_F(PickTest, TheChosenFolderAsAsked) {
  const std::string odd = dir_.path() + "/Mes Jeux/\u00e9t\u00e9";
  // The portal answers with a percent-escaped URI; Path must come back with the real space and
  // accented letters of odd.
  FakePortal portal(bus_.Address(), {.uris = {"file://" + dir_.path() + "/Mes%20Jeux/%C3%A9t%C3%A9"}});
  ASSERT_TRUE(portal.Ready());
  // The trailing slash is cleaned off before the folder is offered, as the check on currentFolder
  // below shows.
  core().PickFolder(dir_.path() + "/", "Choisir un dossier de jeux");
  const Pick p = answered(1);
  EXPECT_EQ(p.Phase, Phase::Answered);
  EXPECT_EQ(p.Path, odd);
  EXPECT_FALSE(p.Err);
  // A field naming no folder leaves the chooser where the desktop puts it.
  core().PickFolder(dir_.path() + "/absent", "Choisir un dossier de jeux");
  EXPECT_EQ(answered(2).Path, odd);
  const auto asks = portal.Asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].title, "Choisir un dossier de jeux");
  EXPECT_EQ(asks[0].parent, "x11:3e00007");
  // The portal's current folder is a NUL-terminated byte string, hence the added '\0'.
  EXPECT_EQ(asks[0].currentFolder, dir_.path() + std::string(1, '\0'));
  // A field naming no existing folder sends no current folder at all.
  EXPECT_FALSE(asks[1].currentFolder);
}

TEST_F(PickTest, EachOtherAnswer) {
  struct Case {
    const char* name;
    std::optional<PortalAnswer> portal;  // none: nobody owns the portal's name
    Phase phase;
    Err err = nullptr;
  };
  // Answers 1 and 2 carry no URI and end as Answered with an empty Path; any other failure, apart
  // from a non-local URI, falls back to the settings' browser.
  const Case cases[] = {
      {"closed by the player", PortalAnswer{.code = 1}, Phase::Answered},
      {"closed by Escape (answer 2)", PortalAnswer{.code = 2}, Phase::Answered},
      {"an answer no portal gives", PortalAnswer{.code = 3}, Phase::FellBack},
      {"no FileChooser", PortalAnswer{.kind = PortalAnswer::Kind::NoChooser}, Phase::FellBack},
      {"no portal", std::nullopt, Phase::FellBack},
      {"elsewhere", PortalAnswer{.uris = {"smb://nas/Jeux"}}, Phase::Answered, portal::ErrNotLocal},
  };
  // One core serves every case, so the expected round keeps growing from one case to the next.
  uint64_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakePortal> portal;
    if (c.portal) {
      portal.emplace(bus_.Address(), *c.portal);
      ASSERT_TRUE(portal->Ready());
    }
    core().PickFolder("", "t");
    const Pick p = answered(++round);
    EXPECT_EQ(p.Phase, c.phase);
    EXPECT_EQ(p.Path, "");
    EXPECT_TRUE(c.err ? Is(p.Err, c.err) : !p.Err) << Text(p.Err);
  }
}

TEST_F(PickTest, WithoutAChooserItFallsBackAtOnce) {
  // Without a portal, Pick is set before PickFolder returns, so there is nothing to wait for.
  core(false).PickFolder("", "t");
  const Pick p = core().State().Pick;
  EXPECT_EQ(p.Phase, Phase::FellBack);
  EXPECT_EQ(p.Round, 1u);
}

// The player closes the chooser from the launcher ("Parcourir…" again, or
// leaving the settings): the portal is told, and nothing is chosen. One
// chooser at a time.
TEST_F(PickTest, ClosedFromTheLauncher) {
  FakePortal portal(bus_.Address(), {.kind = PortalAnswer::Kind::Never});
  ASSERT_TRUE(portal.Ready());
  core().PickFolder("", "t");
  ASSERT_TRUE(portal.WaitAsks(1));
  // Ignored while the first chooser is still asking: the portal still sees only one ask.
  core().PickFolder("", "t");
  EXPECT_EQ(core().State().Pick.Phase, Phase::Asking);
  // Cancels the task's context; the task then finds ctx.Done() and sets the phase to None.
  core().ClosePicker();
  const Pick p = answered(1);
  EXPECT_EQ(p.Phase, Phase::None);
  EXPECT_EQ(p.Path, "");
  ASSERT_EQ(portal.Closed().size(), 1u);
  EXPECT_EQ(portal.Asks().size(), 1u);
}

// The launcher's window closes while the chooser is open: it closes too.
TEST_F(PickTest, TheWindowClosingClosesTheChooser) {
  FakePortal portal(bus_.Address(), {.kind = PortalAnswer::Kind::Never});
  ASSERT_TRUE(portal.Ready());
  core().PickFolder("", "t");
  ASSERT_TRUE(portal.WaitAsks(1));
  // Destroying the core must close the open request, the one whose handle the ask carried.
  core_.reset();
  ASSERT_EQ(portal.Closed().size(), 1u);
  EXPECT_EQ(portal.Closed()[0], portal.Asks()[0].handle);
}

}  // namespace
}  // namespace velmorine::core
