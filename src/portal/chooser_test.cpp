/*
 * Tests PathOfURI on its own, and tests Chooser against a FakePortal on a PrivateBus. The
 * PathOfURI table lists which URIs map to local paths and which are refused. Each ChooserTest
 * builds one Chooser bound to its private bus, starts a FakePortal scripted by a PortalAnswer, and
 * asks through ask(). The tests cover every answer code, the OpenFile arguments the portal
 * receives, a missing portal or bus, a cancelled wait that must send Request.Close to the
 * request's handle, and a portal that leaves the bus.
 */
#include "portal/chooser.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fakeportal.h"

namespace velmorine::portal {
namespace {

using testing::FakePortal;
using testing::PortalAnswer;
using testing::PrivateBus;

TEST(PathOfURI, FileURIsOnly) {
  struct Case {
    const char* uri;
    // Null means PathOfURI must refuse the URI with ErrNotLocal.
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"file:///home/joueur/Mes%20Jeux/%C3%A9t%C3%A9", "/home/joueur/Mes Jeux/\u00e9t\u00e9"},
      {"file://localhost/mnt/Jeux/", "/mnt/Jeux"},
      {"FILE:///srv/a/../b", "/srv/b"},
      {"file:/mnt/disque", "/mnt/disque"},
      {"https://example.com/Jeux", nullptr},
      {"smb://nas/Jeux", nullptr},
      {"file://nas/Jeux", nullptr},
      {"file:Jeux", nullptr},
      {"file:///mnt/a%00b", nullptr},
      {"file:///mnt/a?b", nullptr},
      {"file:///mnt/a#b", nullptr},
      {"/mnt/Jeux", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = PathOfURI(c.uri);
    if (c.path) {
      ASSERT_TRUE(got) << c.uri << ": " << Text(got.error());
      EXPECT_EQ(*got, c.path) << c.uri;
    } else {
      // The message, and with it *got, is evaluated only when the assertion fails, that is when
      // got holds a path.
      ASSERT_FALSE(got) << c.uri << " gave " << *got;
      EXPECT_TRUE(Is(got.error(), ErrNotLocal)) << c.uri;
    }
  }
}

class ChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no private bus there is nothing to ask; the test is skipped with the bus's reason.
    if (bus_.Address().empty()) GTEST_SKIP() << bus_.Why();
  }
  // An answer that never comes fails the test instead of holding it.
  Result<std::optional<std::string>> ask(const Ask& a = {"Choisir un dossier de jeux", "", ""}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    // Calls cancel when ask returns, so each context's timer ends with its question.
    CancelOnExit end(cancel);
    return chooser_.ChooseFolder(ctx, a);
  }
  PrivateBus bus_;
  // Declared after bus_, so bus_ is built before chooser_ reads its address.
  Chooser chooser_{bus_.Address()};
};

TEST_F(ChooserTest, EachAnswer) {
  struct Case {
    const char* name;
    PortalAnswer answer;
    std::optional<std::string> folder;  // when chosen
    bool closed = false;                // the player closed the chooser
    Err err = nullptr;                  // else
  };
  const std::string odd = "/tmp/Mes Jeux/\u00e9t\u00e9";
  using K = PortalAnswer::Kind;
  // "early" sends the Response before the OpenFile reply, and "ownPath" answers on a path other
  // than the one the token foresees. Code 2 ends like code 1, while code 3 reaches ChooseFolder's
  // default branch.
  const Case cases[] = {
      {"chosen", {.code = 0, .uris = {"file:///tmp/Mes%20Jeux/%C3%A9t%C3%A9"}}, odd},
      {"answered before the reply", {.code = 0, .uris = {"file:///tmp/Mes%20Jeux/%C3%A9t%C3%A9"}, .early = true}, odd},
      {"request named by the portal", {.code = 0, .uris = {"file:///mnt/Jeux"}, .ownPath = true}, "/mnt/Jeux"},
      {"named by the portal, answered before the reply",
       {.code = 0, .uris = {"file:///mnt/Jeux"}, .early = true, .ownPath = true}, "/mnt/Jeux"},
      {"cancelled by its own button", {.code = 1}, std::nullopt, true},
      {"closed by Escape or its window (GTK answers 2)", {.code = 2}, std::nullopt, true},
      {"an answer no portal gives", {.code = 3}, std::nullopt, false, ErrUnavailable},
      {"a location elsewhere", {.code = 0, .uris = {"sftp://nas/Jeux"}}, std::nullopt, false, ErrNotLocal},
      {"nothing chosen", {.code = 0}, std::nullopt, false, ErrUnavailable},
      {"no FileChooser", {.kind = K::NoChooser}, std::nullopt, false, ErrUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own FakePortal on the shared bus.
    FakePortal portal(bus_.Address(), c.answer);
    ASSERT_TRUE(portal.Ready());
    auto got = ask();
    if (c.err) {
      // Shows the folder, or "closed", that came back instead of the expected error.
      ASSERT_FALSE(got) << (*got ? **got : "closed");
      EXPECT_TRUE(Is(got.error(), c.err)) << Text(got.error());
      continue;
    }
    ASSERT_TRUE(got) << Text(got.error());
    EXPECT_EQ(*got, c.folder);
    EXPECT_EQ(!got->has_value(), c.closed);
  }
}

// What the portal is asked: a folder, modal, over the window, titled, at
// the folder given (a path of bytes ending in NUL), answered on the path
// the token names.
TEST_F(ChooserTest, TheQuestion) {
  FakePortal portal(bus_.Address(), {.code = 1});
  ASSERT_TRUE(portal.Ready());
  // A fresh fixture starts the counter at 0, so the two questions carry "velmorine1" and
  // "velmorine2".
  ASSERT_TRUE(ask({"Choisir un dossier de jeux", "x11:2a0001c", "/tmp/Mes Jeux"}));
  ASSERT_TRUE(ask({"Choisir un dossier de jeux", "", ""}));
  const auto asks = portal.Asks();
  ASSERT_EQ(asks.size(), 2u);
  const testing::PortalAsk& a = asks[0];
  EXPECT_EQ(a.title, "Choisir un dossier de jeux");
  EXPECT_EQ(a.parent, "x11:2a0001c");
  EXPECT_EQ(a.flags.at("directory"), true);
  EXPECT_EQ(a.flags.at("modal"), true);
  ASSERT_TRUE(a.currentFolder);
  // 14 bytes: the 13 characters of "/tmp/Mes Jeux" plus the NUL that openFile appends.
  EXPECT_EQ(*a.currentFolder, std::string("/tmp/Mes Jeux\0", 14));
  const std::string token = a.strings.at("handle_token");
  EXPECT_FALSE(token.empty());
  // The token becomes the last component of an object path, so only these characters may appear in
  // it.
  EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos);
  EXPECT_EQ(asks[1].parent, "");
  EXPECT_FALSE(asks[1].currentFolder);
  EXPECT_NE(asks[1].strings.at("handle_token"), token);
}

TEST_F(ChooserTest, NoPortalOrNoBus) {
  // No FakePortal runs here, so the call to the portal's service is refused.
  auto none = ask();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrUnavailable)) << Text(none.error());
  // Connecting to a socket that does not exist fails while the bus is opened.
  auto noBus = Chooser("unix:path=/nonexistent/velmorine-bus").ChooseFolder(Context::Background(), {});
  ASSERT_FALSE(noBus);
  EXPECT_TRUE(Is(noBus.error(), ErrUnavailable)) << Text(noBus.error());
}

// The player ends the wait (closes the window, presses "Parcourir…"
// again): the chooser is closed on the portal.
TEST_F(ChooserTest, AnEndedWaitClosesTheChooser) {
  FakePortal portal(bus_.Address(), {.kind = PortalAnswer::Kind::Never});
  ASSERT_TRUE(portal.Ready());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::optional<std::string>> got;
  // ChooseFolder blocks until an answer or cancellation comes, and a Never portal gives no answer,
  // so the question runs on its own thread.
  std::thread asking([&, ctx = ctx] { got = Chooser(bus_.Address()).ChooseFolder(ctx, {"t", "", ""}); });
  // Cancelling only after the portal has the question makes closeQuestion send Close rather than
  // give up early.
  ASSERT_TRUE(portal.WaitAsks(1));
  cancel();
  asking.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << Text(got.error());
  ASSERT_EQ(portal.Closed().size(), 1u);
  EXPECT_EQ(portal.Closed()[0], portal.Asks()[0].handle);
}

TEST_F(ChooserTest, APortalThatLeavesNeverAnswers) {
  FakePortal portal(bus_.Address(), {.kind = PortalAnswer::Kind::Never});
  ASSERT_TRUE(portal.Ready());
  Result<std::optional<std::string>> got;
  std::thread asking([&] { got = ask(); });
  ASSERT_TRUE(portal.WaitAsks(1));
  // The chooser's NameOwnerChanged watch turns the portal's departure into ErrUnavailable.
  portal.Leave();
  asking.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrUnavailable)) << Text(got.error());
}

}  // namespace
}  // namespace velmorine::portal
