/*
 * Tests the rule that a game's card offers exactly what the game accepts, and the game's
 * transitions. kStates drives fresh games into named states only through public transitions. One
 * test checks each state's next action, idle and while played. Another checks each card offer
 * against the call it stands for. A table of step sequences, each starting from an up-to-date
 * installed game, checks the resulting card. Smaller tests cover a retried removal, the cover
 * picture, a late Stage, offline offers and the bar's cap while busy.
 */
#include "core/game.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/core.h"

namespace velmorine::core {
namespace {

const std::string kLinux = "linux-x86_64";

// With build false the document has no build under kLinux, so Build() is null and an idle, loaded
// game that is not absent gets Unavailable. The default version matches receipt()'s, so defaults
// make an up-to-date game.
manifest::Game latest(bool build = true, std::string version = "1.2.0") {
  manifest::Game g;
  g.Version = std::move(version);
  if (build) g.Platforms[kLinux] = manifest::Build{};
  return g;
}

manifest::Entry entry() {
  manifest::Entry e;
  e.ID = "alpha";
  e.Name = "Alpha";
  return e;
}

// The defaults equal latest()'s version and kLinux, so NeedsInstall() is false for a game
// installed with them; "run" becomes Exe().
store::Receipt receipt(std::string version = "1.2.0", std::string platform = kLinux) {
  return store::Receipt{std::move(version), std::move(platform), "run", {}};
}

// Learn marks the game installed, clears broken_ and absent_ and moves the stamp from 0 to 1; the
// game starts loaded.
Game installed(manifest::Game l = latest(), store::Receipt r = receipt()) {
  Game g(entry(), std::move(l), kLinux);
  g.Learn(std::move(r));
  return g;
}

// A record brought to a state through its transitions; cancel is what its
// action would be stopped with.
using Setup = std::function<Game(CancelFunc cancel)>;

// name is also the key of NextAction's expectations, which asserts that every state has one.
struct State {
  const char* name;
  Setup setup;
};

const State kStates[] = {
    {"not installed", [](CancelFunc) { return Game(entry(), latest(), kLinux); }},
    {"a download kept",
     [](CancelFunc) {
       Game g(entry(), latest(), kLinux);
       // The Look's fields are since, receipt, kept and update; kept 1000 on a game not installed
       // becomes kept_, so the card is Resumable and can uninstall the leftovers.
       g.Reload(entry(), latest(), Look{g.Stamp(), std::nullopt, 1000, {}});
       return g;
     }},
    {"on a disk not there",
     [](CancelFunc) {
       Game g(entry(), latest(), kLinux);
       // A non-empty absent folder on a game not installed makes Next return Absent before
       // nextOnline runs.
       g.Reload(entry(), latest(), Look{g.Stamp(), std::nullopt, 0, 0, "/mnt/jeux"});
       return g;
     }},
    {"on a disk not there, without a build",
     [](CancelFunc) {
       // Absent is chosen before Build() is consulted, so a missing build still shows Absent
       // rather than Unavailable.
       Game g(entry(), latest(false), kLinux);
       g.Reload(entry(), latest(false), Look{g.Stamp(), std::nullopt, 0, 0, "/mnt/jeux"});
       return g;
     }},
    {"installed elsewhere, its disk gone",
     [](CancelFunc c) {
       Game g(entry(), latest(), kLinux);
       g.Reload(entry(), latest(), Look{g.Stamp(), std::nullopt, 0, 0, "/mnt/jeux"});
       // Accepted because an Absent card offers CanInstallElsewhere; the later Learn clears the
       // absent folder, so the settled game plays.
       g.BeginElsewhere(false, c);
       g.Stage(Phase::Installing);
       g.Learn(receipt());
       g.Settle(0);
       return g;
     }},
    {"up to date", [](CancelFunc) { return installed(); }},
    {"newer installed", [](CancelFunc) { return installed(latest(), receipt("9.0.0")); }},
    {"other platform", [](CancelFunc) { return installed(latest(), receipt("1.2.0", "windows-x86_64")); }},
    {"empty receipt", [](CancelFunc) { return installed(latest(), store::Receipt{}); }},
    {"broken",
     [](CancelFunc) {
       Game g = installed();
       g.Damaged();
       return g;
     }},
    {"broken and outdated",
     [](CancelFunc) {
       // NeedsInstall is tested before broken_ in nextOnline, so this game shows Update, not
       // Repair.
       Game g = installed(latest(), receipt("1.1.0"));
       g.Damaged();
       return g;
     }},
    {"installed without a build", [](CancelFunc) { return installed(latest(false)); }},
    {"not installed without a build", [](CancelFunc) { return Game(entry(), latest(false), kLinux); }},
    {"preparing",
     [](CancelFunc c) {
       // The game is up to date, so Begin starts a Play and the phase is Preparing, one of the
       // phases the card lets be cancelled.
       Game g = installed();
       g.Begin(false, c);
       return g;
     }},
    {"installing",
     [](CancelFunc c) {
       Game g(entry(), latest(), kLinux);
       g.Begin(false, c);
       g.Stage(Phase::Installing);
       return g;
     }},
    {"verifying",
     [](CancelFunc c) {
       Game g = installed();
       g.Begin(false, c);
       g.Stage(Phase::Verifying);
       return g;
     }},
    {"launching",
     [](CancelFunc c) {
       // Launching is not among the cancellable phases, so this busy state offers no Annuler.
       Game g = installed();
       g.Begin(false, c);
       g.Stage(Phase::Launching);
       return g;
     }},
    {"uninstalling",
     [](CancelFunc) {
       // No cancel function is taken here, and Uninstalling is not cancellable either.
       Game g = installed();
       g.BeginUninstall(false);
       return g;
     }},
    {"a removal failed",
     [](CancelFunc) {
       Game g = installed();
       g.BeginUninstall(false);
       // Learn(nullopt) first marks the game gone, so Settle(500) keeps 500 bytes and Next is
       // Install; removalFailed_ makes the next Begin a removal.
       g.Learn(std::nullopt);
       g.FailRemoval(NewError("busy"));
       g.Settle(500);
       return g;
     }},
    {"an action settled",
     [](CancelFunc c) {
       Game g = installed();
       g.Begin(false, c);
       g.Stage(Phase::Installing);
       // Settle leaves installed_ alone, so the card is back to Play.
       g.Settle(0);
       return g;
     }},
};

// What each state's card shows, idle or being played.
TEST(Game, NextAction) {
  struct Want {
    Action idle, running;
  };
  const std::map<std::string, Want> want = {
      {"not installed", {Action::Install, Action::Running}},
      {"a download kept", {Action::Install, Action::Running}},
      {"on a disk not there", {Action::Absent, Action::Running}},
      {"on a disk not there, without a build", {Action::Absent, Action::Running}},
      {"installed elsewhere, its disk gone", {Action::Play, Action::Running}},
      {"up to date", {Action::Play, Action::Running}},
      {"newer installed", {Action::Update, Action::Running}},
      {"other platform", {Action::Update, Action::Running}},
      {"empty receipt", {Action::Update, Action::Running}},
      {"broken", {Action::Repair, Action::Running}},
      {"broken and outdated", {Action::Update, Action::Running}},
      {"installed without a build", {Action::Unavailable, Action::Running}},
      {"not installed without a build", {Action::Unavailable, Action::Running}},
      {"preparing", {Action::Busy, Action::Busy}},
      {"installing", {Action::Busy, Action::Busy}},
      {"verifying", {Action::Busy, Action::Busy}},
      {"launching", {Action::Busy, Action::Busy}},
      {"uninstalling", {Action::Busy, Action::Busy}},
      {"a removal failed", {Action::Install, Action::Running}},
      {"an action settled", {Action::Play, Action::Running}},
  };
  // running only matters once phase_ is Idle: busy states give Busy both ways, and every idle
  // state, Absent and Unavailable included, gives Running.
  for (const State& s : kStates) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(want.contains(s.name));
    EXPECT_EQ(s.setup(CancelFunc()).Card(false).Action, want.at(s.name).idle);
    EXPECT_EQ(s.setup(CancelFunc()).Card(true).Action, want.at(s.name).running);
  }
}

// In every state, what the card offers is exactly what the record accepts:
// its button, "Annuler", "Désinstaller" or "Supprimer".
TEST(Game, TheCardOffersWhatTheRecordAccepts) {
  for (const State& s : kStates) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (running ? ", played" : ""));
      // Setups that begin an action store this cancel, so only a Cancel the game accepts can set
      // ctx's cause; of the games below only stopping calls Cancel.
      auto [ctx, cancel] = WithCancel(Context::Background());
      // The card comes from its own fresh game, so the calls on the games below cannot change what
      // it shows.
      const Card card = s.setup(cancel).Card(running);

      Game acting = s.setup(cancel);
      EXPECT_EQ(acting.Begin(running, CancelFunc()).has_value(), card.Enabled);
      // A game whose removal failed starts Uninstalling instead of Preparing.
      if (card.Enabled) EXPECT_TRUE(acting.Phase() == Phase::Preparing || acting.Phase() == Phase::Uninstalling);

      Game removing = s.setup(cancel);
      EXPECT_EQ(removing.BeginUninstall(running), card.CanUninstall);
      if (card.CanUninstall) EXPECT_EQ(removing.Phase(), Phase::Uninstalling);

      Game stopping = s.setup(cancel);
      EXPECT_EQ(stopping.Cancel(ErrStoppedByPlayer), card.CanCancel);
      // Checks that an accepted Cancel really reached the function the action began with, and that
      // a refused one called nothing.
      EXPECT_EQ(Is(ctx.Cause(), ErrStoppedByPlayer), card.CanCancel);

      Game elsewhere = s.setup(cancel);
      EXPECT_EQ(elsewhere.BeginElsewhere(running, CancelFunc()).has_value(), card.CanInstallElsewhere);
      if (card.CanInstallElsewhere) {
        EXPECT_EQ(elsewhere.Phase(), Phase::Preparing);
      }
      // A game whose disk is not there names it, and only offers to go
      // elsewhere.
      if (card.Action == Action::Absent) {
        EXPECT_NE(card.AbsentFolder, "");
        EXPECT_FALSE(card.Enabled || card.CanUninstall || card.CanCancel);
      }

      // Offer derives Resumable from Action and Kept alone, whatever the state.
      EXPECT_EQ(card.Resumable, card.Action == Action::Install && card.Kept > 0);
    }
  }
}

// Each case starts from installed(), an up-to-date game, and compares action, phase, installed
// version, failure and kept bytes; failures compare as the same Err object.
TEST(Game, Transitions) {
  const Err oops = NewError("oops");
  struct Case {
    const char* name;
    std::function<void(Game&)> steps;
    Action action;
    core::Phase phase;
    std::string installed;
    Err err;
    int64_t kept;
  } cases[] = {
      {"a failure stays once the action settles",
       [&](Game& g) {
         // Settle resets the phase and bar but not err_, so the failure outlives the action.
         g.Begin(false, CancelFunc());
         g.Fail(oops);
         g.Settle(0);
       },
       Action::Play, Phase::Idle, "1.2.0", oops, 0},
      {"acting again clears the failure",
       [&](Game& g) {
         g.Fail(oops);
         g.Begin(false, CancelFunc());
       },
       Action::Busy, Phase::Preparing, "1.2.0", nullptr, 0},
      {"a reload clears the failure",
       [&](Game& g) {
         g.Fail(oops);
         g.Reload(entry(), latest(), Look{g.Stamp(), receipt(), 0, {}});
       },
       Action::Play, Phase::Idle, "1.2.0", nullptr, 0},
      {"a reload leaves a busy game's action and receipt",
       [&](Game& g) {
         g.Begin(false, CancelFunc());
         g.Stage(Phase::Installing);
         // While busy Reload skips seen, so the receipt stays 1.2.0 and kept stays 0 despite the
         // Look's 7; the newer document still replaces latest_.
         g.Reload(entry(), latest(true, "1.3.0"), Look{g.Stamp(), std::nullopt, 7, {}});
       },
       Action::Busy, Phase::Installing, "1.2.0", nullptr, 0},
      {"a look older than what the game learnt is dropped",
       [&](Game& g) {
         const uint64_t since = g.Stamp();
         g.Learn(receipt("1.1.0"));
         // Learn moved the stamp past since, so the look's missing receipt and its kept 7 are
         // dropped; the game keeps 1.1.0 and offers Update.
         g.Reload(entry(), latest(), Look{since, std::nullopt, 7, {}});
       },
       Action::Update, Phase::Idle, "1.1.0", nullptr, 0},
      {"a look of a game gone from its disk",
       [&](Game& g) { g.Refresh(Look{g.Stamp(), std::nullopt, 40, {}}); }, Action::Install, Phase::Idle, "", nullptr, 40},
      {"a look at the disk clears the failure",
       [&](Game& g) {
         g.Fail(oops);
         g.Refresh(Look{g.Stamp(), receipt(), 0, {}});
       },
       Action::Play, Phase::Idle, "1.2.0", nullptr, 0},
      {"but not a failed removal of a game still there",
       [&](Game& g) {
         g.BeginUninstall(false);
         g.FailRemoval(oops);
         g.Settle(0);
         // installed_ did not change and removalFailed_ is set, so Refresh keeps oops.
         g.Refresh(Look{g.Stamp(), receipt(), 0, {}});
       },
       Action::Play, Phase::Idle, "1.2.0", oops, 0},
      {"its disk unplugged",
       [&](Game& g) { g.Refresh(Look{g.Stamp(), std::nullopt, 0, 0, "/mnt/jeux"}); }, Action::Absent, Phase::Idle, "",
       nullptr, 0},
      {"its disk plugged back",
       [&](Game& g) {
         // This first Refresh marks the game not installed, sets the absent folder and moves the
         // stamp, which the second Look then carries.
         g.Refresh(Look{g.Stamp(), std::nullopt, 0, 0, "/mnt/jeux"});
         g.Fail(oops);
         // installed_ changes from false to true, so the failure is cleared whatever
         // removalFailed_ says, and the empty folder clears Absent.
         g.Refresh(Look{g.Stamp(), receipt(), 0, 0, ""});
       },
       Action::Play, Phase::Idle, "1.2.0", nullptr, 0},
      {"what an uninstalled game kept counts once it settles",
       [&](Game& g) {
         g.BeginUninstall(false);
         g.Learn(std::nullopt);
         g.Settle(30);
       },
       Action::Install, Phase::Idle, "", nullptr, 30},
      {"an installed game keeps nothing to resume",
       [&](Game& g) {
         g.Begin(false, CancelFunc());
         // Settle counts kept only for a game not installed, so the 30 becomes 0.
         g.Settle(30);
       },
       Action::Play, Phase::Idle, "1.2.0", nullptr, 0},
      {"a document that could not be had shows on the card, which fetches it again",
       [&](Game& g) { g.Missing(entry(), oops, Look{g.Stamp(), receipt(), 0}); },
       Action::Reload, Phase::Idle, "1.2.0", oops, 0},
      {"a busy game keeps its action and document when its document fails",
       [&](Game& g) {
         g.Begin(false, CancelFunc());
         // Missing returns right after taking the entry while busy; Begin had already cleared the
         // failure, so none is shown.
         g.Missing(entry(), oops, Look{g.Stamp(), std::nullopt, 0});
       },
       Action::Busy, Phase::Preparing, "1.2.0", nullptr, 0},
      {"the document had again, the card is the game's",
       [&](Game& g) {
         g.Missing(entry(), oops, Look{g.Stamp(), receipt(), 0});
         // Missing cleared loaded_, so Recheck drops its failure; Missing left the stamp alone, so
         // this look is still taken, and 1.3.0 against the 1.2.0 receipt gives Update.
         g.Recheck(entry(), latest(true, "1.3.0"), Look{g.Stamp(), receipt(), 0, 99});
       },
       Action::Update, Phase::Idle, "1.2.0", nullptr, 0},
      {"a look again keeps the failure of an action",
       [&](Game& g) {
         g.Fail(oops);
         // With the document already loaded, Recheck leaves err_ as it was.
         g.Recheck(entry(), latest(), Look{g.Stamp(), receipt(), 0});
       },
       Action::Play, Phase::Idle, "1.2.0", oops, 0},
      {"a look again reads the receipt, not the files: damage found stands",
       [&](Game& g) {
         g.Damaged();
         // seen keeps broken_ only when the look's receipt equals the current one, so both rounds
         // leave Repair.
         g.Recheck(entry(), latest(), Look{g.Stamp(), receipt(), 0});
         g.Reload(entry(), latest(), Look{g.Stamp(), receipt(), 0});
       },
       Action::Repair, Phase::Idle, "1.2.0", nullptr, 0},
      {"another installation found by a look is not the damaged one",
       [&](Game& g) {
         g.Damaged();
         // A different receipt means another installation, so broken_ is cleared; it matches the
         // new 1.3.0 document, giving Play.
         g.Recheck(entry(), latest(true, "1.3.0"), Look{g.Stamp(), receipt("1.3.0"), 0});
       },
       Action::Play, Phase::Idle, "1.3.0", nullptr, 0},
      {"a repair makes the files whole",
       [&](Game& g) {
         g.Damaged();
         g.Begin(false, CancelFunc());
         // Learn clears broken_, so the settled game plays again.
         g.Learn(receipt());
         g.Settle(0);
       },
       Action::Play, Phase::Idle, "1.2.0", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Game g = installed();
    c.steps(g);
    const Card card = g.Card(false);
    EXPECT_EQ(card.Action, c.action);
    EXPECT_EQ(card.Phase, c.phase);
    EXPECT_EQ(card.Installed, c.installed);
    EXPECT_EQ(card.Err, c.err);
    EXPECT_EQ(card.Kept, c.kept);
  }
}

TEST(Game, AFailedRemovalIsTriedAgainByTheButtonAndCannotBeStopped) {
  Game g = installed();
  ASSERT_TRUE(g.BeginUninstall(false));
  g.Learn(std::nullopt);
  g.FailRemoval(NewError("busy"));
  g.Settle(500);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // On the removal path Begin does not store this cancel function.
  const auto begun = g.Begin(false, cancel);
  ASSERT_TRUE(begun.has_value());
  EXPECT_TRUE(begun->removal);
  EXPECT_EQ(g.Phase(), Phase::Uninstalling);
  EXPECT_EQ(g.Card(false).Err, nullptr);
  // The card is Busy in Uninstalling, which is not a cancellable phase, so Cancel refuses.
  EXPECT_FALSE(g.Cancel(ErrStoppedByPlayer));
  // Once it settles, the button does the card's own action again.
  g.Settle(0);
  // Begin took removalFailed_ with std::exchange, so this press runs the card's own Install.
  const auto next = g.Begin(false, cancel);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->removal);
}

TEST(Game, ANewPictureLeavesTheCardUntilItIsFetched) {
  Game g = installed();
  manifest::Entry e = entry();
  e.Cover = manifest::Cover{"a.png", 10, "aa"};
  g.Reload(e, latest(), Look{g.Stamp(), receipt(), 0, {}});
  g.ShowCover("/covers/aa");
  // Same Cover as before, so cover_ keeps the shown path; the next, different Cover clears it and
  // resets coverCopy_.
  g.Reload(e, latest(), Look{g.Stamp(), receipt(), 0, {}});
  EXPECT_EQ(g.Card(false).Cover, "/covers/aa");
  e.Cover = manifest::Cover{"b.png", 10, "bb"};
  g.Reload(e, latest(), Look{g.Stamp(), receipt(), 0, {}});
  EXPECT_EQ(g.Card(false).Cover, "");
}

TEST(Game, AStageAfterTheActionSettledChangesNothing) {
  Game g(entry(), latest(), kLinux);
  // Stage returns early on an idle game, so the phase stays Idle and nothing becomes cancellable.
  g.Stage(Phase::Installing);
  EXPECT_EQ(g.Phase(), Phase::Idle);
  EXPECT_FALSE(g.Card(false).CanCancel);
  EXPECT_FALSE(g.Cancel(ErrStoppedByPlayer));
}
}  // namespace
}  // namespace velmorine::core

namespace velmorine::core {
namespace {

// Without the server, only the play of an installed game whose entry says
// offline stays offered; the rest waits, and the server back offers it all.
TEST(Game, OfflineOffersOnlyThePlayThePublisherAllows) {
  // allowed sets the entry's Offline flag, the one case Next leaves Play offered without a
  // connection; a null receipt leaves the game not installed.
  auto make = [](bool allowed, manifest::Game l, std::optional<store::Receipt> r) {
    manifest::Entry e = entry();
    e.Offline = allowed;
    Game g(e, std::move(l), kLinux);
    g.Learn(std::move(r));
    return g;
  };
  struct Case {
    const char* name;
    Game game;
    Action want;
  } cases[] = {
      {"up to date, allowed", make(true, latest(), receipt()), Action::Play},
      {"up to date, not allowed", make(false, latest(), receipt()), Action::NeedsConnection},
      {"not installed", make(true, latest(), std::nullopt), Action::NeedsConnection},
      {"update pending", make(true, latest(), receipt("1.0.0")), Action::NeedsConnection},
      {"no build here", make(true, latest(false), receipt()), Action::Unavailable},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The online action is taken first so that, after going back online, Next must return it
    // unchanged.
    const Action online = c.game.Next(false);
    c.game.SetOffline(true);
    EXPECT_EQ(c.game.Next(false), c.want);
    EXPECT_EQ(c.game.Card(false).Enabled, c.want == Action::Play);
    // running is checked before anything about the connection, so a played game shows Running
    // offline too.
    EXPECT_EQ(c.game.Next(true), Action::Running);
    c.game.SetOffline(false);
    EXPECT_EQ(c.game.Next(false), online);
  }
  // Damaged, or its document not had: the repair and the fetch wait too.
  Game broken = make(true, latest(), receipt());
  broken.Damaged();
  broken.SetOffline(true);
  // Repair is not Play, so offline it waits like any other action.
  EXPECT_EQ(broken.Next(false), Action::NeedsConnection);
  manifest::Entry e = entry();
  e.Offline = true;
  Game missing = make(true, latest(), receipt());
  // Missing clears loaded_, so Next offline gives NeedsConnection instead of Reload, and Begin is
  // refused because that card is not Enabled.
  missing.Missing(e, NewError("x"), Look{missing.Stamp(), receipt(), 0});
  missing.SetOffline(true);
  EXPECT_EQ(missing.Next(false), Action::NeedsConnection);
  EXPECT_FALSE(missing.Begin(false, CancelFunc()));
}

TEST(Game, ABarIsFullOnlyOnceItsActionEnds) {
  Game g(entry(), latest(), kLinux);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(g.Begin(false, cancel).has_value());
  g.Stage(Phase::Installing);
  // A patch between two of its ranges: what it asked for so far is there.
  g.Advance(Progress{100, 100, 0, std::chrono::nanoseconds(0)});
  EXPECT_LT(g.Card(false).Fraction, 1.0f);
}
}  // namespace
}  // namespace velmorine::core
