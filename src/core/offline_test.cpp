// The library without the server: opened from the kept documents at a start
// that cannot reach it, played where the publisher allows it, and online
// again when the server answers.
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/core.h"
#include "selfupdate/updater.h"
#include "tests/support/coredeps.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::core {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakePublisher;
using testing::RawRequest;

// alpha may be played without the server, beta may not.
const std::string kCatalog = R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json","offline":true},)"
                             R"({"id":"beta","name":"Beta","manifest":"games/beta.json"}]})";

// A catalogue with its place in the publisher's order.
std::string sequenced(int64_t seq, const std::string& catalogue) {
  return R"({"sequence":)" + std::to_string(seq) + "," + catalogue.substr(1);
}

class OfflineTest : public ::testing::Test {
 protected:
  OfflineTest() {
    unsetenv("http_proxy");
    for (const std::string id : {"alpha", "beta"}) {
      testing::GameBuild b;
      b.id = id;
      // Records what it was given, then waits for its go file.
      b.files = {{"bin/run", {"#!/bin/sh\nprintf '%s' \"$VELMORINE_TICKET\" > ticket.txt\n"
                              "printf '%s' \"$VELMORINE_OFFLINE\" > offline.txt\npwd > cwd.txt\n"
                              "while [ ! -e go ] && [ -e cwd.txt ]; do sleep 0.01; done\n",
                              true}},
                 {"data/level.pak", {testing::Payload(50000, id.size())}}};
      b.Publish(pub_);
      builds_[id] = b;
    }
    pub_.Publish("games.json", kCatalog);
    pub_.OnApi([this](const RawRequest& r) { return api(r); });
    EXPECT_EQ(store().SaveSession({"ana@example.org", "good", pub_.Base() + "api/"}), nullptr);
  }
  ~OfflineTest() override {
    for (const std::string id : {"alpha", "beta"}) std::ofstream(gameDir(id) + "/go") << "";
  }
  void TearDown() override {
    core_.reset();
    pub_.Stop();
  }

  std::string api(const RawRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/api/me") return me_;
    if (r.target == "/api/launch") {
      ++launches_;
      return Answer(200, R"({"ticket":"t-42"})");
    }
    return Answer(204, "");
  }
  void answerMe(std::string a) {
    std::lock_guard lock(mu_);
    me_ = std::move(a);
  }

  store::Store store() const { return store::Store(dir_.path() + "/data"); }
  std::string gameDir(const std::string& id) const { return dir_.path() + "/data/games/" + id; }

  Core& core() {
    if (!core_) {
      Deps d = testing::CoreDeps(pub_, dir_.path() + "/data");
      if (managed_) {
        d.Updater = std::make_shared<selfupdate::Updater>(d.Source, d.Platform, "1.1.0", dir_.path() + "/bin/velmorine");
      }
      core_ = std::make_unique<Core>(std::move(d), [this] {
        std::lock_guard lock(mu_);
        ++notified_;
        cv_.notify_all();
      });
      core_->ReconnectEvery = reconnectEvery_;
    }
    return *core_;
  }
  State waitFor(const std::function<bool(const State&)>& pred) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const int seen = notified_;
      lock.unlock();
      State s = core().State();
      lock.lock();
      if (pred(s)) return s;
      if (!cv_.wait_until(lock, until, [&] { return notified_ != seen; })) {
        ADD_FAILURE() << "state not reached; screen " << static_cast<int>(s.Screen) << " err " << Text(s.Err);
        return s;
      }
    }
  }
  State waitScreen(Screen screen) {
    return waitFor([screen](const State& s) { return s.Screen == screen; });
  }
  static Card card(const State& s, const std::string& id) {
    for (const Card& c : s.Games) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << "no card " << id;
    return {};
  }
  State waitAction(const std::string& id, Action a) {
    return waitFor([&](const State& s) {
      return std::any_of(s.Games.begin(), s.Games.end(), [&](const Card& c) { return c.ID == id && c.Action == a; });
    });
  }
  // Online: both games installed, their documents kept; then the core goes.
  void installBoth() {
    core().Start();
    waitScreen(Screen::Library);
    for (const std::string id : {"alpha", "beta"}) {
      core().Act(id);
      waitAction(id, Action::Play);
    }
    core_.reset();
  }
  // A start with the server down.
  State startOffline() {
    pub_.SetDown(true);
    core().Start();
    return waitFor([](const State& s) { return s.Screen != Screen::Checking; });
  }

  testing::TempDir dir_;
  FakePublisher pub_;
  std::map<std::string, testing::GameBuild> builds_;
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
  std::string me_ = Answer(200, R"({"email":"ana@example.org","status":"active"})");
  int launches_ = 0;
  std::chrono::nanoseconds reconnectEvery_ = std::chrono::hours(1);
  bool managed_ = false;
  std::unique_ptr<Core> core_;
};

// Only no answer at all is the server unreachable: any HTTP answer is the
// server's, even one cut short.
TEST(Unreachable, NoAnswerAtAllNotAnAnswerOfAnyKind) {
  unsetenv("http_proxy");
  FakePublisher pub;
  std::string answer;
  std::mutex mu;
  pub.OnApi([&](const RawRequest&) {
    std::lock_guard lock(mu);
    return answer;
  });
  struct Case {
    std::string name;
    bool down;
    std::string base, answer;
    bool want;
  } cases[] = {
      {"nothing listens", false, "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/api/", "", true},
      {"closed without an answer", true, "", "", true},
      {"an error status", false, "", Answer(503, R"({"error":"busy"})"), false},
      {"a refusal", false, "", Answer(401, R"({"error":"unauthorized"})"), false},
      {"an answer cut short", false, "", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      answer = c.answer;
    }
    pub.SetDown(c.down);
    const std::string base = c.base.empty() ? pub.Base() + "api/" : c.base;
    api::Client client(boost::urls::url(boost::urls::parse_uri(base).value()), "1.1.0");
    auto me = client.Me(Context::Background(), "good");
    ASSERT_FALSE(me);
    EXPECT_EQ(unreachable(me.error()), c.want) << Text(me.error());
  }
  pub.Stop();
}

TEST_F(OfflineTest, ServerDownPlaysOnlyWhatThePublisherAllowsWithoutATicket) {
  installBoth();
  State s = startOffline();
  ASSERT_EQ(s.Screen, Screen::Library) << Text(s.Err);
  EXPECT_TRUE(s.Offline);
  EXPECT_EQ(s.Email, "ana@example.org");
  EXPECT_FALSE(s.CanSignOut);
  const Card alpha = card(s, "alpha"), beta = card(s, "beta");
  EXPECT_EQ(alpha.Action, Action::Play);
  EXPECT_TRUE(alpha.Enabled);
  EXPECT_TRUE(alpha.CanUninstall);  // needs no server
  EXPECT_EQ(alpha.Installed, "1.0.0");
  EXPECT_EQ(beta.Action, Action::NeedsConnection);
  EXPECT_FALSE(beta.Enabled);
  EXPECT_FALSE(beta.CanUninstall);
  EXPECT_EQ(beta.Err, nullptr);

  // What waits for the server is refused, with no change.
  core().Act("beta");
  core().Uninstall("beta");
  core().SignOut();
  s = core().State();
  EXPECT_EQ(s.Screen, Screen::Library);
  EXPECT_EQ(card(s, "beta").Phase, Phase::Idle);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/session.json"));

  // Catalogues without a sequence leave no record: all reads as before.
  EXPECT_FALSE(std::filesystem::exists(store().SequenceFile()));

  core().Act("alpha");
  waitAction("alpha", Action::Running);
  for (int i = 0; i < 1000 && !std::filesystem::exists(gameDir("alpha") + "/cwd.txt"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFile(gameDir("alpha") + "/ticket.txt").value_or("?"), "");
  EXPECT_EQ(ReadFile(gameDir("alpha") + "/offline.txt").value_or("?"), "1");
  std::lock_guard lock(mu_);
  EXPECT_EQ(launches_, 0);
}

TEST_F(OfflineTest, ACheckBeforeOfflinePlayStillFindsADamagedFile) {
  installBoth();
  {
    std::fstream f(gameDir("alpha") + "/data/level.pak", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('!');
  }
  startOffline();
  core().Act("alpha");
  // Damaged: a repair needs the server.
  State s = waitFor([](const State& st) { return card(st, "alpha").Phase == Phase::Idle && card(st, "alpha").Action != Action::Play; });
  EXPECT_EQ(card(s, "alpha").Action, Action::NeedsConnection);
  EXPECT_FALSE(std::filesystem::exists(gameDir("alpha") + "/cwd.txt"));
}

TEST_F(OfflineTest, AManagedLauncherWhoseUpdateCheckFindsNoServerOpensOffline) {
  managed_ = true;
  pub_.Publish("launcher.json", R"({"id":"launcher","version":"1.1.0"})");
  installBoth();
  State s = startOffline();
  EXPECT_EQ(s.Screen, Screen::Library) << Text(s.Err);
  EXPECT_TRUE(s.Offline);
  EXPECT_EQ(card(s, "alpha").Action, Action::Play);
  // A refusal of the check is a failure, as before.
  core_.reset();
  pub_.SetDown(false);
  pub_.Remove("launcher.json");
  core().Start();
  s = waitFor([](const State& st) { return st.Screen != Screen::Checking; });
  EXPECT_EQ(s.Screen, Screen::Failed);
}

TEST_F(OfflineTest, WithoutASessionOrKeptDocumentsOrOnARefusalNothingChanges) {
  struct Case {
    std::string name;
    bool session, kept, down;
    std::string me;
    Screen want;
  } cases[] = {
      {"no session, server down", false, true, true, "", Screen::SignInForm},
      {"nothing kept, server down", true, false, true, "", Screen::Failed},
      {"server answers an error", true, true, false, Answer(503, R"({"error":"busy"})"), Screen::Failed},
      {"session refused", true, true, false, Answer(401, R"({"error":"unauthorized"})"), Screen::SignInForm},
  };
  installBoth();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.reset();
    ASSERT_EQ(store().SaveSession({"ana@example.org", "good", pub_.Base() + "api/"}), nullptr);
    if (!c.session) ASSERT_EQ(store().ClearSession(), nullptr);
    const std::string docs = store().DocumentsDir();
    if (!c.kept) std::filesystem::rename(docs, docs + ".away");
    answerMe(c.me);
    pub_.SetDown(c.down);
    core().Start();
    State s = waitFor([](const State& st) { return st.Screen != Screen::Checking; });
    EXPECT_EQ(s.Screen, c.want) << Text(s.Err);
    EXPECT_FALSE(s.Offline);
    if (!c.kept) std::filesystem::rename(docs + ".away", docs);
  }
}

TEST_F(OfflineTest, ADamagedKeptCopyIsRefusedNeverTrusted) {
  installBoth();
  const std::string docs = store().DocumentsDir();
  auto damage = [](const std::string& path) {
    std::string bytes = ReadFile(path).value();
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_EQ(store::WriteAtomic(path, bytes, 0644), nullptr);
  };
  // A game's document or its signature: that card waits for the server,
  // saying why.
  for (const std::string file : {"games/alpha.json", "games/alpha.json.sig"}) {
    SCOPED_TRACE(file);
    core_.reset();
    const std::string good = ReadFile(docs + "/" + file).value();
    damage(docs + "/" + file);
    State s = startOffline();
    ASSERT_EQ(s.Screen, Screen::Library);
    EXPECT_EQ(card(s, "alpha").Action, Action::NeedsConnection);
    EXPECT_TRUE(Is(card(s, "alpha").Err, trust::ErrBadSignature)) << Text(card(s, "alpha").Err);
    EXPECT_EQ(card(s, "beta").Action, Action::NeedsConnection);
    ASSERT_EQ(store::WriteAtomic(docs + "/" + file, good, 0644), nullptr);
  }
  // Damaged after the library opened: refused at the play, nothing starts.
  core_.reset();
  State s = startOffline();
  ASSERT_EQ(card(s, "alpha").Action, Action::Play);
  damage(docs + "/games/alpha.json.sig");
  core().Act("alpha");
  s = waitFor([](const State& st) { return card(st, "alpha").Err != nullptr && card(st, "alpha").Phase == Phase::Idle; });
  EXPECT_TRUE(Is(card(s, "alpha").Err, trust::ErrBadSignature)) << Text(card(s, "alpha").Err);
  EXPECT_FALSE(std::filesystem::exists(gameDir("alpha") + "/cwd.txt"));
  // The catalogue: no library without the server, as before.
  core_.reset();
  damage(docs + "/games.json");
  s = startOffline();
  EXPECT_EQ(s.Screen, Screen::Failed);
  EXPECT_FALSE(s.Offline);
}

TEST_F(OfflineTest, TheServerBackTakesTheLibraryOnlineWithoutARestart) {
  installBoth();
  // Quietly, every ReconnectEvery.
  reconnectEvery_ = 20ms;
  ASSERT_TRUE(startOffline().Offline);
  pub_.SetDown(false);
  State s = waitFor([](const State& st) { return !st.Offline; });
  EXPECT_EQ(s.Screen, Screen::Library);
  EXPECT_TRUE(s.CanSignOut);
  EXPECT_EQ(card(s, "beta").Action, Action::Play);
  core().Act("beta");
  waitAction("beta", Action::Running);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(launches_, 1);
  }
  std::ofstream(gameDir("beta") + "/go") << "";
  waitAction("beta", Action::Play);

  // At once on "Réessayer", with the identity check: a session ended
  // meanwhile goes back to the form.
  core_.reset();
  reconnectEvery_ = std::chrono::hours(1);
  ASSERT_TRUE(startOffline().Offline);
  pub_.SetDown(false);
  answerMe(Answer(403, R"({"error":"banned","message":"Compte suspendu"})"));
  core().Retry();
  EXPECT_TRUE(core().State().Reconnecting);
  s = waitScreen(Screen::SignInForm);
  EXPECT_TRUE(Is(s.Notice, api::ErrPendingOrBanned)) << Text(s.Notice);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/session.json"));
}

TEST_F(OfflineTest, AnUpdateNotInstalledLeavesTheInstalledVersionPlayable) {
  installBoth();
  testing::GameBuild next = builds_["alpha"];
  next.version = "1.1.0";
  next.Publish(pub_);
  core().Start();
  waitAction("alpha", Action::Update);
  core_.reset();
  State s = startOffline();
  EXPECT_EQ(card(s, "alpha").Action, Action::Play);
  EXPECT_EQ(card(s, "alpha").Available, "1.0.0");
}

// The kept catalogue withdraws offline play after the library opened (as an
// online look would leave it): the click reads it again and starts nothing.
TEST_F(OfflineTest, PlayReadsTheKeptEntryAgain) {
  installBoth();
  const std::string docs = store().DocumentsDir();
  const std::string oldDoc = ReadFile(docs + "/games.json").value();
  const std::string oldSig = ReadFile(docs + "/games.json.sig").value();
  std::string revoked = kCatalog;
  revoked.replace(revoked.find(R"("offline":true)"), 14, R"("offline":false)");
  pub_.Publish("games.json", revoked);
  core().Start();
  waitScreen(Screen::Library);
  core_.reset();
  const std::string newDoc = ReadFile(docs + "/games.json").value();
  const std::string newSig = ReadFile(docs + "/games.json.sig").value();
  ASSERT_EQ(store::WriteAtomic(docs + "/games.json", oldDoc, 0644), nullptr);
  ASSERT_EQ(store::WriteAtomic(docs + "/games.json.sig", oldSig, 0644), nullptr);
  State s = startOffline();
  ASSERT_EQ(card(s, "alpha").Action, Action::Play);
  ASSERT_EQ(store::WriteAtomic(docs + "/games.json", newDoc, 0644), nullptr);
  ASSERT_EQ(store::WriteAtomic(docs + "/games.json.sig", newSig, 0644), nullptr);
  core().Act("alpha");
  s = waitFor([](const State& st) { return !st.Games.empty() && card(st, "alpha").Action != Action::Busy; });
  EXPECT_TRUE(Is(card(s, "alpha").Err, ErrNeedsConnection)) << Text(card(s, "alpha").Err);
  EXPECT_FALSE(std::filesystem::exists(gameDir("alpha") + "/cwd.txt"));
}

// The publisher withdraws alpha's offline play; the documents kept while it
// was allowed, genuinely signed, are put back wholesale. Without the server
// they are no library: the record outside them says a newer one was
// verified, and the newer one, put back in turn, still withdraws it.
TEST_F(OfflineTest, AnOlderSignedCatalogueCannotBringWithdrawnOfflinePlayBack) {
  pub_.Publish("games.json", sequenced(5, kCatalog));
  installBoth();
  const std::string docs = store().DocumentsDir(), then = dir_.path() + "/then", now = dir_.path() + "/now";
  std::filesystem::copy(docs, then, std::filesystem::copy_options::recursive);
  std::string revoked = kCatalog;
  revoked.replace(revoked.find(R"(,"offline":true)"), 15, "");
  pub_.Publish("games.json", sequenced(6, revoked));
  core().Start();
  waitScreen(Screen::Library);
  core_.reset();
  std::filesystem::copy(docs, now, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(docs);
  std::filesystem::copy(then, docs, std::filesystem::copy_options::recursive);

  // As when nothing kept is usable: the start's own failure, retried.
  State s = startOffline();
  EXPECT_EQ(s.Screen, Screen::Failed);
  EXPECT_FALSE(s.Offline);
  EXPECT_TRUE(unreachable(s.Err)) << Text(s.Err);
  EXPECT_EQ(ReadFile(store().SequenceFile()).value_or(""), "6\n");

  core_.reset();
  std::filesystem::remove_all(docs);
  std::filesystem::copy(now, docs, std::filesystem::copy_options::recursive);
  s = startOffline();
  ASSERT_EQ(s.Screen, Screen::Library) << Text(s.Err);
  EXPECT_TRUE(s.Offline);
  EXPECT_EQ(card(s, "alpha").Action, Action::NeedsConnection);
}

// A cache serves the catalogue before the newest for a moment: the library
// shows it (online play has the server's tickets), but the copy kept for a
// start without the server, and the record, stay the newest's.
TEST_F(OfflineTest, AStaleCatalogueOnlineIsShownButNotKept) {
  pub_.Publish("games.json", sequenced(6, kCatalog));
  installBoth();
  const std::string docs = store().DocumentsDir();
  const std::string newest = ReadFile(docs + "/games.json").value();
  std::string stale = kCatalog;  // beta allowed offline, once
  stale.replace(stale.find(R"("name":"Beta")"), 13, R"("name":"Beta","tagline":"ancien","offline":true)");
  pub_.Publish("games.json", sequenced(5, stale));
  core().Start();
  State s = waitScreen(Screen::Library);
  EXPECT_EQ(card(s, "beta").Tagline, "ancien");
  core_.reset();
  EXPECT_EQ(ReadFile(docs + "/games.json").value(), newest);
  EXPECT_EQ(ReadFile(store().SequenceFile()).value_or(""), "6\n");
  s = startOffline();
  ASSERT_EQ(s.Screen, Screen::Library) << Text(s.Err);
  EXPECT_EQ(card(s, "alpha").Action, Action::Play);
  EXPECT_EQ(card(s, "beta").Action, Action::NeedsConnection);
  EXPECT_EQ(card(s, "beta").Tagline, "");
}

// A ban learnt while an offline start checks its files: the start is for
// the session it began in, which the ban ended.
TEST_F(OfflineTest, ABanLearntDuringAnOfflineStartStopsIt) {
  installBoth();
  State s = startOffline();
  ASSERT_EQ(card(s, "alpha").Action, Action::Play);
  pub_.SetDown(false);
  answerMe(Answer(403, R"({"error":"banned","message":"Compte suspendu"})"));
  core().Act("alpha");
  core().Retry();
  waitScreen(Screen::SignInForm);
  for (int i = 0; i < 300 && !std::filesystem::exists(gameDir("alpha") + "/cwd.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/session.json"));
  EXPECT_FALSE(std::filesystem::exists(gameDir("alpha") + "/cwd.txt"));
}

}  // namespace
}  // namespace velmorine::core
