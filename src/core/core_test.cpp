#include "core/core.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "install/installer.h"
#include "play/proc.h"
#include "store/running.h"
#include "store/checks.h"
#include "selfupdate/updater.h"
#include "tests/support/coredeps.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/picture.h"
#include "tests/support/publisher.h"

extern char** environ;

namespace velmorine::core {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakePublisher;
using testing::RawRequest;

const std::string kSHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string gameDoc(const std::string& id, const std::string& version, bool linux = true) {
  std::string platforms = linux ? R"({"linux-x86_64":{"base":"g/","exe":"run","files":[{"path":"run","size":4,"sha256":")" +
                                      kSHA + R"("}]}})"
                                : "{}";
  return R"({"id":")" + id + R"(","name":"x","version":")" + version + R"(","platforms":)" + platforms + "}";
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    unsetenv("http_proxy");
    pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","tagline":"A","manifest":"games/alpha.json"},)"
                               R"({"id":"beta","name":"Beta","tagline":"B","manifest":"games/beta.json"},)"
                               R"({"id":"gamma","name":"Gamma","tagline":"","manifest":"games/gamma.json"}]})");
    pub_.Publish("games/alpha.json", gameDoc("alpha", "1.0.0"));
    pub_.Publish("games/beta.json", gameDoc("beta", "2.0.0", false));
    pub_.Publish("games/gamma.json", gameDoc("gamma", "3.0.0"));
    pub_.OnApi([this](const RawRequest& r) { return api(r); });
  }
  // Before any destructor runs: the fake server calls back into the fixture.
  void TearDown() override {
    core_.reset();
    pub_.Stop();
  }

  // The account service: accepts any sign-in; "me" answers for "good".
  virtual std::string api(const RawRequest& r) {
    if (r.target == "/api/me") {
      return r.header("authorization") == "Bearer good" ? Answer(200, R"({"email":"ana@example.org","status":"active"})")
                                                       : Answer(401, R"({"error":"unauthorized"})");
    }
    if (r.target == "/api/login") return Answer(200, R"({"email":"ana@example.org","session":"good"})");
    return Answer(204, "");
  }

  Core& core() {
    if (!core_) {
      Deps d = testing::CoreDeps(pub_, dir_.path() + "/data");
      if (managed_) {
        d.Updater = std::make_shared<selfupdate::Updater>(d.Source, d.Platform, "1.1.0", dir_.path() + "/bin/velmorine");
        d.Restart = [this](const std::string& path) {
          restarted_ = path;
          return NewError("restart refused in tests");
        };
      }
      {
        std::lock_guard lock(mu_);
        notifiedBefore_ = notified_;
      }
      core_ = std::make_unique<Core>(std::move(d), [this] {
        std::lock_guard lock(mu_);
        ++notified_;
        cv_.notify_all();
      });
    }
    return *core_;
  }

  // Waits until a snapshot satisfies pred; returns that snapshot. With
  // published, the snapshot is the one the window takes.
  State waitFor(const std::function<bool(const State&)>& pred, bool published = false) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // A change told while the state is read unlocked is not missed: the
      // wait below ends on any notice after this count.
      const int seen = notified_;
      lock.unlock();
      State s = published ? *core().Snapshot() : core().State();
      lock.lock();
      // Every change the window is told of moves the count it polls.
      EXPECT_GE(core().Changes(), static_cast<uint64_t>(notified_ - notifiedBefore_));
      if (pred(s)) return s;
      if (!cv_.wait_until(lock, until, [&] { return notified_ != seen; })) {
        ADD_FAILURE() << "state not reached; screen " << static_cast<int>(s.Screen) << " err " << Text(s.Err)
                      << " notice " << Text(s.Notice);
        return s;
      }
    }
  }
  State waitScreen(Screen screen) {
    return waitFor([screen](const State& s) { return s.Screen == screen && !s.Submitting; });
  }
  int count(const std::string& target) {
    int n = 0;
    for (const auto& r : pub_.Requests()) n += r.target == target;
    return n;
  }
  void saveSession(const std::string& token) {
    ASSERT_EQ(store::Store(dir_.path() + "/data").SaveSession({"ana@example.org", token, pub_.Base() + "api/"}), nullptr);
  }
  bool sessionSaved() { return std::filesystem::exists(dir_.path() + "/data/session.json"); }

  testing::TempDir dir_;
  FakePublisher pub_;
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
  int notifiedBefore_ = 0;  // by the cores made before this one
  std::unique_ptr<Core> core_;
  bool managed_ = false;
  std::string restarted_;
};

TEST_F(CoreTest, StartWithoutSessionShowsTheForm) {
  EXPECT_EQ(core().State().Screen, Screen::Checking);
  EXPECT_TRUE(core().State().Games.empty());
  core().Start();
  waitScreen(Screen::SignInForm);
  EXPECT_EQ(count("/api/me"), 0);
}

TEST_F(CoreTest, ASessionOfAnotherServiceIsNeverSent) {
  // Another studio's launcher sharing the data directory, a build pointed
  // elsewhere, a session saved before sessions named their service.
  for (const std::string service : {std::string("https://other.example.org/api/"), pub_.Base(), std::string()}) {
    ASSERT_EQ(store::Store(dir_.path() + "/data").SaveSession({"ana@example.org", "theirs", service}), nullptr);
    core().Start();
    waitScreen(Screen::SignInForm);
    for (const auto& r : pub_.Requests()) EXPECT_EQ(r.header("authorization").find("theirs"), std::string::npos) << service;
    EXPECT_EQ(count("/api/me"), 0) << service;
    core_.reset();
  }
}

TEST_F(CoreTest, SavedSessionLeadsToTheLibrary) {
  saveSession("good");
  ASSERT_EQ(store::Store(dir_.path() + "/data").WriteReceipt("alpha", {"0.9.0", "linux-x86_64", "run", {}}), nullptr);
  std::filesystem::create_directories(dir_.path() + "/data/games/gamma");
  std::ofstream(dir_.path() + "/data/games/gamma/installed.json") << "garbage";
  core().Start();
  State s = waitScreen(Screen::Library);
  EXPECT_EQ(s.Email, "ana@example.org");
  ASSERT_EQ(s.Games.size(), 3u);
  EXPECT_EQ(s.Games[0].ID, "alpha");
  EXPECT_EQ(s.Games[0].Installed, "0.9.0");
  EXPECT_EQ(s.Games[0].Available, "1.0.0");
  EXPECT_EQ(s.Games[0].Action, Action::Update);
  EXPECT_EQ(s.Games[1].Action, Action::Unavailable);
  EXPECT_EQ(s.Games[2].Installed, "");
  EXPECT_EQ(s.Games[2].Action, Action::Install);
  EXPECT_EQ(s.Games[2].Tagline, "");
}

TEST_F(CoreTest, CoversFollowTheLibrary) {
  // Alpha's picture is held back by the server, beta's does not match its
  // digest, gamma has none; a picture of an earlier catalogue lies on disk.
  const std::string alpha = testing::PNG(64, 36) + std::string(100 << 10, '\0');  // past the first 64 KiB sent
  const std::string beta = testing::JPEG(32, 32);
  auto cover = [](const std::string& url, const std::string& bytes, const std::string& digest) {
    return R"("cover":{"url":")" + url + R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" + digest +
           R"("})";
  };
  pub_.Publish("games.json",
               R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json",)" +
                   cover("covers/alpha.png", alpha, testing::Sha256Hex(alpha)) +
                   R"(},{"id":"beta","name":"Beta","manifest":"games/beta.json",)" +
                   cover("covers/beta.jpg", beta, testing::Sha256Hex("other")) +
                   R"(},{"id":"gamma","name":"Gamma","manifest":"games/gamma.json"}]})");
  auto held = std::make_shared<std::atomic<bool>>(true);
  pub_.OnFile("covers/alpha.png", FakePublisher::Hold(alpha, held));
  pub_.Put("covers/beta.jpg", beta);
  const std::string stale = dir_.path() + "/data/covers/" + testing::Sha256Hex("old picture");
  std::filesystem::create_directories(dir_.path() + "/data/covers");
  std::ofstream(stale) << "old picture";
  saveSession("good");
  core().Start();
  State s = waitScreen(Screen::Library);
  for (const Card& c : s.Games) EXPECT_EQ(c.Cover, "") << c.ID;  // the library did not wait for pictures
  held->store(false);
  s = waitFor([](const State& st) { return !st.Games.empty() && !st.Games[0].Cover.empty(); }, true);
  EXPECT_TRUE(testing::Slurp(s.Games[0].Cover) == alpha);
  EXPECT_EQ(s.Games[1].Cover, "");
  EXPECT_EQ(s.Games[2].Cover, "");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/covers/" + testing::Sha256Hex("other")));
  core_.reset();
  // The next run draws the same picture without fetching it again.
  pub_.OnFile("covers/alpha.png", [](const RawRequest& r, testing::RawConn& c) { FakePublisher::Serve("", r, c); });
  core().Start();
  s = waitFor([](const State& st) { return !st.Games.empty() && !st.Games[0].Cover.empty(); }, true);
  EXPECT_TRUE(testing::Slurp(s.Games[0].Cover) == alpha);
  EXPECT_EQ(count("/covers/alpha.png"), 1);
}

// Two games showing one picture: it is fetched once, held back until both
// would have asked for it, and both cards show it.
TEST_F(CoreTest, TwoGamesSharingAPictureFetchItOnceAndBothShowIt) {
  const std::string shared = testing::PNG(64, 36) + std::string(100 << 10, '\0');
  const std::string c = R"("cover":{"url":"covers/shared.png","size":)" + std::to_string(shared.size()) +
                        R"(,"sha256":")" + testing::Sha256Hex(shared) + R"("})";
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json",)" + c +
                                 R"(},{"id":"gamma","name":"Gamma","manifest":"games/gamma.json",)" + c + "}]}");
  auto held = std::make_shared<std::atomic<bool>>(true);
  pub_.OnFile("covers/shared.png", FakePublisher::Hold(shared, held));
  saveSession("good");
  core().Start();
  waitScreen(Screen::Library);
  held->store(false);
  State s = waitFor([](const State& st) {
    return st.Games.size() == 2 && !st.Games[0].Cover.empty() && !st.Games[1].Cover.empty();
  });
  EXPECT_EQ(s.Games[0].Cover, s.Games[1].Cover);
  EXPECT_TRUE(testing::Slurp(s.Games[0].Cover) == shared);
  EXPECT_EQ(count("/covers/shared.png"), 1);
}

TEST_F(CoreTest, ACoverTheWindowRefusesIsFetchedAgainOnce) {
  const std::string alpha = testing::PNG(64, 36), digest = testing::Sha256Hex(alpha);
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json",)"
                             R"("cover":{"url":"covers/alpha.png","size":)" +
                                 std::to_string(alpha.size()) + R"(,"sha256":")" + digest + R"("}}]})");
  pub_.Put("covers/alpha.png", alpha);
  saveSession("good");
  core().Start();
  State s = waitFor([](const State& st) { return !st.Games.empty() && !st.Games[0].Cover.empty(); }, true);
  const std::string path = s.Games[0].Cover;
  EXPECT_EQ(s.Games[0].CoverCopy, 0u);
  // Swapped on disk after its check, for bytes of the same size: the
  // window refuses it. A report on a copy the card does not show counts
  // for nothing.
  std::ofstream(path, std::ios::trunc) << std::string(alpha.size(), 'x');
  core().CoverRefused(path, 7);
  core().CoverRefused(dir_.path() + "/elsewhere/" + digest, 0);
  core().CoverRefused(path, 0);
  s = waitFor([](const State& st) { return st.Games[0].CoverCopy == 1; }, true);
  EXPECT_EQ(s.Games[0].Cover, path);
  EXPECT_TRUE(testing::Slurp(path) == alpha);
  EXPECT_EQ(count("/covers/alpha.png"), 2);
  // Refused again: the card goes without, and nothing is fetched.
  core().CoverRefused(path, 1);
  s = waitFor([](const State& st) { return st.Games[0].Cover.empty(); }, true);
  core().CoverRefused(path, 1);
  EXPECT_EQ(count("/covers/alpha.png"), 2);
}

TEST_F(CoreTest, IdentityCheckRefusals) {
  struct Case {
    std::string answer;
    Screen screen;
    bool sessionKept;
  } cases[] = {
      {Answer(401, R"({"error":"unauthorized"})"), Screen::SignInForm, false},
      {Answer(403, R"({"error":"pending","message":"En attente"})"), Screen::SignInForm, false},
      {Answer(500, "boom"), Screen::Failed, true},
      {Answer(401, R"({"error":"other"})"), Screen::Failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    core_.reset();
    saveSession("good");
    pub_.OnApi([&](const RawRequest&) { return c.answer; });
    core().Start();
    State s = waitScreen(c.screen);
    EXPECT_EQ(sessionSaved(), c.sessionKept);
    if (c.screen == Screen::SignInForm) {
      EXPECT_NE(s.Notice, nullptr);
      EXPECT_EQ(s.Err, nullptr);
    } else {
      EXPECT_NE(As<api::Error>(s.Err), nullptr);
    }
  }
  // Retry after a server error runs the whole start-up again.
  pub_.OnApi([this](const RawRequest& r) { return api(r); });
  core().Retry();
  waitScreen(Screen::Library);
}

TEST_F(CoreTest, NetworkFailureAtStartIsFailedAndRetryable) {
  saveSession("good");
  pub_.OnApi([](const RawRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"); });
  core().Start();
  State s = waitScreen(Screen::Failed);
  EXPECT_NE(As<fetch::NetError>(s.Err), nullptr) << Text(s.Err);
  EXPECT_TRUE(sessionSaved());
}

TEST_F(CoreTest, SignInSendsOneRequestWithTrimmedEmail) {
  std::atomic<int> logins{0};
  pub_.OnApi([&](const RawRequest& r) {
    if (r.target == "/api/login") {
      ++logins;
      std::this_thread::sleep_for(200ms);
    }
    return api(r);
  });
  core().Start();
  waitScreen(Screen::SignInForm);
  core().SignIn("  ana@example.org\t\n", " pass word ");
  core().SignIn("  ana@example.org\t\n", " pass word ");  // a second click while in flight
  EXPECT_TRUE(core().State().Submitting);
  State s = waitScreen(Screen::Library);
  EXPECT_EQ(logins.load(), 1);
  EXPECT_EQ(s.Email, "ana@example.org");
  EXPECT_EQ(s.Games.size(), 3u);
  for (const auto& r : pub_.Requests()) {
    if (r.target == "/api/login") {
      EXPECT_EQ(r.body, R"({"device":"host","email":"ana@example.org","password":" pass word "})");
    }
  }
  EXPECT_EQ(store::Store(dir_.path() + "/data").LoadSession()->Token, "good");
}

TEST_F(CoreTest, SignInRefusals) {
  core().Start();
  waitScreen(Screen::SignInForm);
  core().SignIn(" \t ", "pw");
  State s = core().State();
  EXPECT_EQ(s.Notice, ErrMissingCredentials);
  EXPECT_FALSE(s.Submitting);
  core().Register("a@b", "", "");
  EXPECT_EQ(core().State().Notice, ErrMissingCredentials);
  // A registration's faults each have their own refusal, before the
  // service is asked.
  struct Reg {
    const char* email;
    const char* password;
    const char* confirm;
    Err want;
  } regs[] = {
      {"nobody", "secret", "secret", ErrBadEmail},
      {"a@b@c", "secret", "secret", ErrBadEmail},
      {"a b@c.fr", "secret", "secret", ErrBadEmail},
      {"a@b.fr", "abc", "abc", ErrShortPassword},
      {"a@b.fr", "secret", "secreT", ErrPasswordsDiffer},
      {"a@b.fr", "secret", "", ErrPasswordsDiffer},
  };
  for (const Reg& r : regs) {
    core().Register(r.email, r.password, r.confirm);
    EXPECT_EQ(core().State().Notice, r.want) << r.email << " " << r.password << " " << r.confirm;
    EXPECT_FALSE(core().State().Submitting);
  }
  EXPECT_EQ(count("/api/login") + count("/api/register"), 0);

  pub_.OnApi([](const RawRequest&) { return Answer(401, R"({"error":"invalid","message":"Mot de passe incorrect"})"); });
  core().SignIn("a@b", "pw");
  s = waitFor([](const State& st) { return !st.Submitting && st.Notice != nullptr; });
  EXPECT_EQ(s.Screen, Screen::SignInForm);
  EXPECT_EQ(As<api::Error>(s.Notice)->Message, "Mot de passe incorrect");
  // The same pair again, at once or later, is not sent: it would only be
  // refused, and counted; another password is.
  const int logins = count("/api/login");
  core().SignIn("a@b", "pw");
  core().SignIn(" a@b ", "pw");
  EXPECT_FALSE(core().State().Submitting);
  EXPECT_EQ(count("/api/login"), logins);
  EXPECT_EQ(As<api::Error>(core().State().Notice)->Message, "Mot de passe incorrect");
  core().SignIn("a@b", "pw2");
  s = waitFor([](const State& st) { return !st.Submitting && st.Notice != nullptr; });
  EXPECT_EQ(count("/api/login"), logins + 1);

  pub_.OnApi([](const RawRequest&) { return Answer(204, ""); });
  core().SignIn("a@b", "pw");
  s = waitFor([](const State& st) { return !st.Submitting && st.Notice != nullptr; });
  EXPECT_EQ(Text(s.Notice), "api: login returned no session");
  // Not the credentials' fault: the same pair goes again.
  core().SignIn("a@b", "pw");
  s = waitFor([](const State& st) { return !st.Submitting && st.Notice != nullptr; });
  EXPECT_EQ(count("/api/login"), logins + 3);

  // 426: screen Failed, and Retry runs the start-up again.
  pub_.OnApi([](const RawRequest&) { return Answer(426, "{}"); });
  core().SignIn("a@b", "pw");
  s = waitScreen(Screen::Failed);
  EXPECT_TRUE(Is(s.Err, api::ErrLauncherOutdated));
  core().Retry();
  waitScreen(Screen::SignInForm);
}

TEST_F(CoreTest, SessionThatCannotBeSavedStaysOnTheForm) {
  std::filesystem::create_directories(dir_.path() + "/data/session.json/blocked");
  core().Start();
  waitScreen(Screen::SignInForm);
  core().SignIn("a@b", "pw");
  State s = waitFor([](const State& st) { return !st.Submitting && st.Notice != nullptr; });
  EXPECT_EQ(s.Screen, Screen::SignInForm);
  EXPECT_NE(Text(s.Notice).find("session.json"), std::string::npos) << Text(s.Notice);
  EXPECT_EQ(count("/games.json"), 0);
  // Nobody is signed in: signing out sends no logout.
  core().SignOut();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("/api/logout"), 0);
}

TEST_F(CoreTest, RegisterThenBackToSignIn) {
  core().Start();
  waitScreen(Screen::SignInForm);
  // Refused before the account is made; once made, the same pair goes.
  pub_.OnApi([](const RawRequest& r) {
    return r.target == "/api/login" ? Answer(401, R"({"error":"invalid","message":"Mot de passe incorrect"})")
                                    : Answer(204, "");
  });
  core().SignIn("new@example.org", "\u00e9t\u00e9s");
  waitFor([](const State& st) { return !st.Submitting && st.Notice != nullptr; });
  core().SignIn("new@example.org", "\u00e9t\u00e9s");
  EXPECT_EQ(count("/api/login"), 1);
  core().Register(" new@example.org ", "\u00e9t\u00e9s", "\u00e9t\u00e9s");  // four characters
  waitScreen(Screen::Registered);
  core().BackToSignIn();
  core().SignIn("new@example.org", "\u00e9t\u00e9s");
  waitFor([](const State& st) { return !st.Submitting && st.Notice != nullptr; });
  EXPECT_EQ(count("/api/login"), 2);
  core().Register(" new@example.org ", "\u00e9t\u00e9s", "\u00e9t\u00e9s");
  waitScreen(Screen::Registered);
  EXPECT_FALSE(sessionSaved());
  core().BackToSignIn();
  EXPECT_EQ(core().State().Screen, Screen::SignInForm);
}

TEST_F(CoreTest, SignOutForgetsTheSessionAndTellsTheServer) {
  saveSession("good");
  core().Start();
  waitScreen(Screen::Library);
  core().SignOut();
  EXPECT_EQ(core().State().Screen, Screen::SignInForm);
  // The address stays for the form, the session goes.
  EXPECT_EQ(core().State().Email, "ana@example.org");
  EXPECT_FALSE(sessionSaved());
  for (int i = 0; i < 500 && count("/api/logout") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count("/api/logout"), 1);
  for (const auto& r : pub_.Requests()) {
    if (r.target == "/api/logout") {
      EXPECT_EQ(r.header("authorization"), "Bearer good");
    }
  }
}

// One game's trouble at load stays on its card: the others show and act,
// and its "Réessayer" fetches it again.
TEST_F(CoreTest, OneGamesTroubleAtLoadStaysOnItsCard) {
  saveSession("good");
  const std::string good = gameDoc("gamma", "3.0.0");
  std::string unsafe = good;
  unsafe.replace(unsafe.find(R"("path":"run")"), 12, R"("path":"../run")");
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::function<bool(const Err&)> want;
  } cases[] = {
      {"missing", [&] { pub_.Remove("games/gamma.json"); }, [](const Err& e) { return As<fetch::StatusError>(e) != nullptr; }},
      {"unsigned", [&] { pub_.Remove("games/gamma.json.sig"); }, [](const Err& e) { return As<fetch::StatusError>(e) != nullptr; }},
      {"badly signed", [&] { pub_.Put("games/gamma.json.sig", pub_.signer().Sign("tampered")); },
       [](const Err& e) { return Is(e, trust::ErrBadSignature); }},
      {"invalid", [&] { pub_.Publish("games/gamma.json", "{\"id\":"); }, [](const Err& e) { return Is(e, manifest::ErrInvalid); }},
      {"refused for its platform", [&] { pub_.Publish("games/gamma.json", unsafe); },
       [](const Err& e) { return Is(e, manifest::ErrInvalid) && Text(e).find("linux-x86_64") != std::string::npos; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.reset();
    pub_.Publish("games/gamma.json", good);
    c.spoil();
    core().Start();
    State s = waitScreen(Screen::Library);
    ASSERT_EQ(s.Games.size(), 3u);
    EXPECT_EQ(s.Games[0].Action, Action::Install);
    EXPECT_EQ(s.Games[1].Action, Action::Unavailable);
    const Card& bad = s.Games[2];
    EXPECT_EQ(bad.Name, "Gamma");  // the catalogue's
    EXPECT_EQ(bad.Action, Action::Reload);
    EXPECT_TRUE(bad.Enabled);
    EXPECT_TRUE(c.want(bad.Err)) << Text(bad.Err);
    EXPECT_EQ(bad.Available, "");

    // Tried again while still wrong: the card says so again.
    const int before = count("/games/gamma.json");
    core().Act("gamma");
    s = waitFor([&](const State& st) { return count("/games/gamma.json") > before && st.Games[2].Action == Action::Reload; });
    EXPECT_TRUE(c.want(s.Games[2].Err)) << Text(s.Games[2].Err);
    // Repaired, it is a game like the others.
    pub_.Publish("games/gamma.json", good);
    core().Act("gamma");
    s = waitFor([](const State& st) { return st.Games[2].Action == Action::Install; });
    EXPECT_EQ(s.Games[2].Err, nullptr);
    EXPECT_EQ(s.Games[2].Available, "3.0.0");
  }

  // No game's document at all: the server's trouble, not a game's.
  core_.reset();
  for (const char* id : {"alpha", "beta", "gamma"}) pub_.Remove(std::string("games/") + id + ".json");
  core().Start();
  State none = waitScreen(Screen::Failed);
  EXPECT_NE(As<fetch::StatusError>(none.Err), nullptr);
  EXPECT_TRUE(none.Games.empty());

  // Without its catalogue there is no library.
  core_.reset();
  pub_.Put("games.json.sig", pub_.signer().Sign("tampered"));
  core().Start();
  State s = waitScreen(Screen::Failed);
  EXPECT_TRUE(Is(s.Err, trust::ErrBadSignature));
  EXPECT_TRUE(s.Games.empty());
}

// A look again while the library shows brings the catalogue's news, here
// when the window comes back after being away.
TEST_F(CoreTest, TheWindowBackAfterAWhileLooksForNews) {
  saveSession("good");
  core().RecheckEvery = 1h;
  core().RecheckAway = 0s;
  core().Start();
  waitScreen(Screen::Library);
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha 2","tagline":"A","manifest":"games/alpha.json"},)"
                             R"({"id":"delta","name":"Delta","tagline":"","manifest":"games/delta.json"}]})");
  pub_.Publish("games/delta.json", gameDoc("delta", "0.1.0"));
  core().Focused(true);  // never away: nothing to look at
  core().Focused(false);
  core().Focused(true);
  State s = waitFor([](const State& st) { return st.Games.size() == 2; });
  EXPECT_EQ(s.Games[0].Name, "Alpha 2");
  EXPECT_EQ(s.Games[1].Available, "0.1.0");
  EXPECT_EQ(s.Screen, Screen::Library);
}

TEST_F(CoreTest, EmptyCatalogueAndUnreadableReceipt) {
  saveSession("good");
  pub_.Publish("games.json", R"({"games":[]})");
  core().Start();
  State s = waitScreen(Screen::Library);
  EXPECT_TRUE(s.Games.empty());

  core_.reset();
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"}]})");
  std::filesystem::create_directories(dir_.path() + "/data/games/alpha/installed.json/x");
  core().Start();
  s = waitScreen(Screen::Failed);
  EXPECT_NE(Text(s.Err).find("installed.json"), std::string::npos) << Text(s.Err);
}

TEST_F(CoreTest, DestroyingTheCoreEndsItsTasks) {
  std::atomic<bool> released = false;
  pub_.OnApi([&](const RawRequest&) {
    testing::WaitUntil([&] { return released.load(); }, 30s);  // a server that hangs
    return Answer(204, "");
  });
  core().Start();
  waitScreen(Screen::SignInForm);
  core().SignIn("a@b", "pw");
  const auto start = std::chrono::steady_clock::now();
  core_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  released = true;
}

TEST_F(CoreTest, ManagedLauncherUpdatesItselfFirst) {
  managed_ = true;
  std::filesystem::create_directories(dir_.path() + "/bin");
  std::ofstream(dir_.path() + "/bin/velmorine") << "old";
  // No launcher.json: the start-up stops on Failed, and Retry starts over.
  core().Start();
  State s = waitScreen(Screen::Failed);
  EXPECT_NE(As<fetch::StatusError>(s.Err), nullptr);
  // The same version: on to the form.
  pub_.Publish("launcher.json", R"({"id":"launcher","version":"1.1.0"})");
  core().Retry();
  waitScreen(Screen::SignInForm);
  // A newer one is downloaded and put in place, then the process restarts.
  const std::string binary = "new launcher";
  pub_.Put("dl/velmorine.exe", binary);
  pub_.Publish("launcher.json", R"({"id":"launcher","version":"1.2.0","platforms":{"linux-x86_64":{"url":"dl/velmorine.exe","size":12,"sha256":")" +
                                    testing::Sha256Hex(binary) + R"("}}})");
  core().Start();
  s = waitScreen(Screen::Failed);
  EXPECT_EQ(Text(s.Err), "restart refused in tests");
  EXPECT_EQ(s.UpdateVersion, "1.2.0");
  EXPECT_EQ(s.Update.Done, 12);
  EXPECT_EQ(restarted_, dir_.path() + "/bin/velmorine");
  EXPECT_EQ(ReadFile(dir_.path() + "/bin/velmorine").value(), binary);
}

// A game whose program writes its ticket and working directory, then waits
// for a "go" file before it exits — or for its directory to vanish, so that
// no game outlives the test's temporary tree.
class ActionTest : public CoreTest {
 protected:
  ActionTest() {
    build_.id = "alpha";
    build_.files = {{"bin/run", {"#!/bin/sh\nprintf '%s' \"$VELMORINE_TICKET\" > ticket.txt\npwd > cwd.txt\n"
                                 "while [ ! -e go ] && [ -e cwd.txt ]; do sleep 0.01; done\n", true}},
                    {"data/level.pak", {std::string(100000, 'L')}}};
    build_.Publish(pub_);
    pub_.Publish("games.json", catalogDoc_);
    saveSession("good");
  }
  ~ActionTest() override { std::ofstream(gameDir() + "/go") << ""; }

  std::string api(const RawRequest& r) override {
    if (r.target == "/api/launch") {
      ++launches_;
      return launchAnswer_.empty() ? Answer(200, R"({"ticket":"t-42"})") : launchAnswer_;
    }
    return CoreTest::api(r);
  }
  std::string gameDir() const { return dir_.path() + "/data/games/alpha"; }
  const std::string catalogDoc_ = R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"},)"
                                  R"({"id":"beta","name":"Beta","manifest":"games/beta.json"}]})";
  // Installs alpha, then asks to play it while the catalogue is held back:
  // the action waits in Preparing until hold is cleared.
  void playHeldBack(std::atomic<bool>& hold) {
    library();
    core().Act("alpha");
    waitAction(Action::Play);
    pub_.OnFile("games.json", [this, &hold](const RawRequest& r, testing::RawConn& c) {
      while (hold) std::this_thread::sleep_for(5ms);
      FakePublisher::Serve(catalogDoc_, r, c);
    });
    core().Act("alpha");
    waitFor([this](const State& st) { return card(st).Phase == Phase::Preparing; });
  }
  Card card(const State& s, const std::string& id = "alpha") {
    for (const auto& c : s.Games) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << "no card " << id;
    return {};
  }
  // Lets a held transfer go on when the test ends, whichever way.
  struct ReleaseOnExit {
    std::shared_ptr<std::atomic<bool>> held;
    ~ReleaseOnExit() { *held = false; }
  };
  State waitAction(Action a, const std::string& id = "alpha") {
    return waitFor([&](const State& s) {
      for (const auto& c : s.Games) {
        if (c.ID == id) return c.Action == a;
      }
      return false;
    });
  }
  State library() {
    core().Start();
    return waitScreen(Screen::Library);
  }

  testing::GameBuild build_;
  std::atomic<int> launches_{0};
  std::string launchAnswer_;
};

TEST_F(ActionTest, InstallThenPlayStartsTheGameWithItsTicket) {
  State s = library();
  EXPECT_EQ(card(s).Action, Action::Install);
  int64_t total = 0;
  for (const auto& [path, f] : build_.files) total += static_cast<int64_t>(f.content.size());
  EXPECT_EQ(card(s).Size, total);  // shown before installing
  auto shown = [](Action a) {
    return [a](const State& p) { return !p.Games.empty() && p.Games[0].ID == "alpha" && p.Games[0].Action == a; };
  };
  waitFor(shown(Action::Install), true);
  core().Act("alpha");
  EXPECT_EQ(card(core().State()).Action, Action::Busy);
  EXPECT_EQ(card(core().State()).Phase, Phase::Preparing);
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.0.0");
  EXPECT_EQ(s.Screen, Screen::Library);
  // The window's snapshot follows.
  waitFor(shown(Action::Play), true);

  core().Act("alpha");
  core().Act("alpha");  // the second click meets Busy
  s = waitAction(Action::Running);
  EXPECT_EQ(card(s).Phase, Phase::Idle);
  // The game writes its files after the shell made them: wait for what is in them.
  testing::WaitUntil([&] {
    return !ReadFile(gameDir() + "/ticket.txt").value_or("").empty() && !ReadFile(gameDir() + "/cwd.txt").value_or("").empty();
  });
  EXPECT_EQ(ReadFile(gameDir() + "/ticket.txt").value_or(""), "t-42");
  EXPECT_EQ(ReadFile(gameDir() + "/cwd.txt").value_or(""), gameDir() + "\n");
  EXPECT_EQ(launches_.load(), 1);
  std::ofstream(gameDir() + "/go") << "";
  waitAction(Action::Play);
}

TEST_F(ActionTest, PlayInstallsANewerVersionFirstAndSaysSo) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  EXPECT_FALSE(card(core().State()).UpdatesFirst);
  build_.version = "1.1.0";
  build_.files["data/level.pak"].content = std::string(100000, 'M');
  build_.Publish(pub_);
  auto held = std::make_shared<std::atomic<bool>>(true);
  ReleaseOnExit release{held};
  pub_.OnFile("files/alpha/1.1.0/data/level.pak", FakePublisher::Hold(build_.files["data/level.pak"].content, held));
  core().Act("alpha");
  State s = waitFor([this](const State& st) { return card(st).Phase == Phase::Installing && card(st).UpdatesFirst; });
  *held = false;
  s = waitAction(Action::Running);
  EXPECT_EQ(card(s).Installed, "1.1.0");
  EXPECT_EQ(card(s).Available, "1.1.0");
  EXPECT_FALSE(card(s).UpdatesFirst);
}

// A game that ends may have been updated while it ran: its card says so.
TEST_F(ActionTest, AGameThatEndsLooksForItsUpdate) {
  core().RecheckEvery = 1h;
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  core().Act("alpha");
  waitAction(Action::Running);
  build_.version = "1.1.0";
  build_.Publish(pub_);
  std::ofstream(gameDir() + "/go") << "";
  State s = waitAction(Action::Update);
  EXPECT_EQ(card(s).Available, "1.1.0");
  EXPECT_EQ(card(s).UpdateSize, 0);  // the same files under a new version
}

// The periodic look finds a new version of an installed game: its card
// offers the update, with what it fetches, before any click.
TEST_F(ActionTest, UpdatesAnnounceThemselves) {
  core().RecheckEvery = 20ms;
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  build_.version = "1.1.0";
  build_.files["data/level.pak"].content = std::string(100000, 'M');
  build_.files["data/new.pak"].content = "new";
  build_.Publish(pub_);
  State s = waitAction(Action::Update);
  EXPECT_EQ(card(s).Installed, "1.0.0");
  EXPECT_EQ(card(s).Available, "1.1.0");
  EXPECT_EQ(card(s).UpdateSize, 100003);  // the changed file and the new one; bin/run is kept
  EXPECT_EQ(card(s, "beta").Action, Action::Unavailable);
  core().Act("alpha");
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.1.0");
  EXPECT_EQ(card(s).UpdateSize, 0);
}

// Playing an update: its checks, its download and the check before the
// launch fill one bar that never goes back; each phase's line says what it
// has left.
TEST_F(ActionTest, OneBarForAnUpdateThenPlayNeverGoesBack) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  build_.version = "1.1.0";
  build_.files["data/level.pak"].content = std::string(60000, 'L') + std::string(40000, 'N');
  build_.files["data/more.pak"] = {std::string(300000, 'M')};
  build_.Publish(pub_);
  core().Act("alpha");
  float last = 0;
  State s = waitFor([&](const State& st) {
    const Card c = card(st);
    if (c.Action == Action::Busy) {
      EXPECT_GE(c.Fraction, last) << "phase " << static_cast<int>(c.Phase);
      last = std::max(last, c.Fraction);
      if (c.Phase == Phase::Installing || c.Phase == Phase::Verifying) {
        EXPECT_EQ(c.Left, c.Building ? c.Progress.ToBuild - c.Progress.Built : c.Progress.Total - c.Progress.Done);
      }
    }
    return c.Action == Action::Running;
  });
  EXPECT_EQ(card(s).Installed, "1.1.0");
  EXPECT_EQ(card(s).Fraction, 0);  // at rest, no bar
}

// "Arrêter" ends the game; its time in play is counted, kept in the data
// directory and shown again after a restart, and adds up over runs.
TEST_F(ActionTest, StoppingAGameCountsItsTimeAndTheCountIsKept) {
  library();
  core().Act("alpha");
  State s = waitAction(Action::Play);
  EXPECT_EQ(card(s).LastPlayed, Time{});
  EXPECT_FALSE(card(s).CanStop);
  core().StopGame("alpha");  // not running: nothing
  core().Act("alpha");
  s = waitAction(Action::Running);
  EXPECT_TRUE(card(s).CanStop);
  const Time before = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  core().StopGame("alpha");
  s = waitAction(Action::Play);
  const Card first = card(s);
  EXPECT_GT(first.Played.count(), 0);
  EXPECT_GE(first.LastPlayed, before);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/data/played.json"));

  core_.reset();
  s = library();
  EXPECT_EQ(card(s).LastPlayed, first.LastPlayed);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(card(s).Played),
            std::chrono::duration_cast<std::chrono::seconds>(first.Played));
  core().Act("alpha");
  waitAction(Action::Running);
  std::ofstream(gameDir() + "/go") << "";  // ends by itself this time
  s = waitAction(Action::Play);
  EXPECT_GT(card(s).LastPlayed, first.LastPlayed);
  EXPECT_GE(card(s).Played, std::chrono::duration_cast<std::chrono::seconds>(first.Played));
}

// The count of alpha's time as played.json has it, in whole seconds.
int64_t savedSeconds(const std::string& data) {
  const store::PlayLog log = store::LoadPlayed(store::Store(data));
  const auto it = log.find("alpha");
  return it == log.end() ? 0 : std::chrono::duration_cast<std::chrono::seconds>(it->second.Total).count();
}

// Counted while it runs, a game's time is counted once all the same: a
// count that comes before its end leaves the end only what followed it.
TEST_F(ActionTest, ACountWhileTheGamePlaysThenItsEndCountTheTimeOnce) {
  const auto began = std::chrono::steady_clock::now();
  core().CheckpointEvery = 20ms;
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  core().Act("alpha");
  waitAction(Action::Running);
  const std::string data = dir_.path() + "/data";
  ASSERT_TRUE(testing::WaitUntil([&] { return savedSeconds(data) >= 1; }));
  EXPECT_TRUE(std::filesystem::exists(data + "/running/alpha.json"));
  std::ofstream(gameDir() + "/go") << "";
  const State s = waitAction(Action::Play);
  const auto played = card(s).Played;
  EXPECT_GE(played, 1s);
  EXPECT_LE(played, std::chrono::steady_clock::now() - began);
  EXPECT_EQ(savedSeconds(data), std::chrono::duration_cast<std::chrono::seconds>(played).count());
  EXPECT_FALSE(std::filesystem::exists(data + "/running/alpha.json"));
}

// The launcher closes while its game plays: the time so far is kept, and
// the next launcher shows the game being played, with nothing else to do
// than end it, and counts the rest once when it ends.
TEST_F(ActionTest, ALauncherStartedAgainFindsItsGameRunningAndCountsItOnce) {
  const auto began = std::chrono::steady_clock::now();
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  core().Act("alpha");
  waitAction(Action::Running);
  const auto playing = std::chrono::steady_clock::now();
  const std::string data = dir_.path() + "/data";
  // Long enough to show in whole seconds.
  ASSERT_TRUE(testing::WaitUntil([&] { return std::chrono::steady_clock::now() - playing > 1100ms; }));
  // The window's quit, which tears nothing down, saves the count.
  core().Quit();
  const int64_t first = savedSeconds(data);
  EXPECT_GE(first, 1);
  core_.reset();
  ASSERT_TRUE(std::filesystem::exists(data + "/running/alpha.json"));

  State s = library();
  Card c = card(s);
  EXPECT_EQ(c.Action, Action::Running);
  EXPECT_TRUE(c.CanStop);
  EXPECT_FALSE(c.Enabled);
  EXPECT_FALSE(c.CanUninstall);
  EXPECT_FALSE(c.CanCheck);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c.Played).count(), first);
  core().Uninstall("alpha");  // not offered: nothing
  core().Act("alpha");
  EXPECT_EQ(card(core().State()).Phase, Phase::Idle);
  EXPECT_TRUE(std::filesystem::exists(gameDir() + "/bin/run"));

  std::ofstream(gameDir() + "/go") << "";
  s = waitAction(Action::Play);
  const auto played = card(s).Played;
  EXPECT_GE(played, std::chrono::seconds(first));
  EXPECT_LE(played, std::chrono::steady_clock::now() - began);
  EXPECT_EQ(savedSeconds(data), std::chrono::duration_cast<std::chrono::seconds>(played).count());
  EXPECT_FALSE(std::filesystem::exists(data + "/running/alpha.json"));
}

// A record that does not name a running game of ours is dropped at start,
// the time it counted kept as it was, and never taken for a game being
// played: another process has its number now, another boot wrote it, its
// process ended, or it does not read.
TEST_F(ActionTest, ARecordOfNoRunningGameIsDroppedAndAddsNothing) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  core_.reset();
  const std::string data = dir_.path() + "/data";
  const store::Store st(data);
  pid_t ended = 0;
  {
    // A process that ended and was reaped: its number names nothing.
    std::vector<char*> argv{const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(posix_spawn(&ended, "/bin/true", nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  }
  const pid_t self = getpid();
  const uint64_t selfStart = play::StartOf(self).value();
  const std::string boot = play::BootID();
  const Time when(1800000000s);
  const auto counted = std::chrono::steady_clock::now().time_since_epoch() - 1h;
  struct Case {
    const char* name;
    std::string text;
    bool damaged;
  } cases[] = {
      {"another process's number", store::EncodeRunning({boot, {{self, selfStart + 1}}, when, counted}), false},
      {"another boot", store::EncodeRunning({"not-" + boot, {{self, selfStart}}, when, counted}), false},
      {"ended", store::EncodeRunning({boot, {{ended, 1}}, when, counted}), false},
      {"unreadable", "{\"boot\":", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store::SavePlayed(st, {{"alpha", {when, 100s}}}), nullptr);
    ASSERT_EQ(store::WriteAtomic(data + "/running/alpha.json", c.text, 0644), nullptr);
    const Card got = card(library());
    EXPECT_EQ(got.Action, Action::Play);
    EXPECT_EQ(got.Played, 100s);
    EXPECT_EQ(savedSeconds(data), 100);
    EXPECT_FALSE(std::filesystem::exists(data + "/running/alpha.json"));
    EXPECT_EQ(std::filesystem::exists(data + "/running/alpha.json.damaged"), c.damaged);
    core_.reset();
    std::filesystem::remove(data + "/running/alpha.json.damaged");
  }
}

// A launch script that starts the game in a session of its own and ends:
// the card stays "En jeu" while the game plays, and "Arrêter" ends it.
TEST_F(ActionTest, AGameThatLeavesItsSessionIsStillPlayedAndStopped) {
  build_.files["bin/run"] = {"#!/bin/sh\nsetsid sh -c 'echo $$ > escaped.pid; "
                             "while [ ! -e go ] && [ -e escaped.pid ]; do sleep 0.01; done' &\n",
                             true};
  build_.Publish(pub_);
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  core().Act("alpha");
  waitAction(Action::Running);
  pid_t escaped = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {
    const std::string text = ReadFile(gameDir() + "/escaped.pid").value_or("");
    if (text.ends_with("\n")) escaped = std::stoi(text);
    return escaped > 0;
  }));
  // The script is gone; the game it started plays on.
  ASSERT_TRUE(testing::WaitUntil([&] {
    const auto r = store::LoadRunning(store::Store(dir_.path() + "/data"));
    return r.contains("alpha") && r.at("alpha").Procs.size() == 1 && r.at("alpha").Procs[0].Pid == escaped;
  })) << "the record does not name the escaped process alone";
  Card c = card(core().State());
  EXPECT_EQ(c.Action, Action::Running);
  EXPECT_TRUE(c.CanStop);
  core().StopGame("alpha");
  waitAction(Action::Play);
  EXPECT_NE(::kill(escaped, 0), 0) << "the game outlived its stop";
}

TEST_F(ActionTest, DamageOffersRepairQuietly) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  const std::string level = gameDir() + "/data/level.pak";
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {"short", [&] { std::ofstream(level) << "short"; }},
      // A FIFO once made the check wait for good for a writer.
      {"fifo", [&] { std::filesystem::remove(level), mkfifo(level.c_str(), 0644); }},
      {"link loop", [&] { std::filesystem::remove(level), std::filesystem::create_symlink(level, level); }},
      {"parent replaced by a file", [&] {
         std::filesystem::remove_all(gameDir() + "/data");
         std::ofstream(gameDir() + "/data") << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    core().Act("alpha");
    State s = waitAction(Action::Repair);
    EXPECT_EQ(s.Screen, Screen::Library);
    EXPECT_EQ(launches_.load(), 0);
    core().Act("alpha");
    s = waitAction(Action::Play);
    EXPECT_EQ(ReadFile(level).value().size(), 100000u);
  }
}

// "Vérifier les fichiers" reads every byte: it finds damage that no change
// of identity shows (bytes a disk lost under a record that still vouches
// for them), which the check before a start does not read.
TEST_F(ActionTest, CheckingTheFilesReadsEveryByteAndDamageOffersRepair) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  EXPECT_TRUE(card(core().State()).CanCheck);
  core().CheckFiles("alpha");
  waitAction(Action::Play);

  const std::string level = gameDir() + "/data/level.pak";
  {
    std::fstream f(level, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('!');
  }
  // A record that vouches for the damaged file as it is now, taken once
  // the file system's clock is past its change.
  const store::GamePlace place{"alpha", dir_.path() + "/data/games", gameDir()};
  const std::string copy = ReadFile(gameDir() + "/manifest.json").value();
  const auto files = manifest::ParseGame(copy, "alpha")->Platforms.at("linux-x86_64").Files;
  store::FileStat changed;
  ASSERT_EQ(store::StatPath(level, changed), 0);
  std::optional<store::ChecksWriter> w;
  for (int i = 0; i < 10000 && (!w || w->Taken() <= changed.ID.Ctime); ++i) {
    w.reset();
    std::this_thread::sleep_for(1ms);
    w.emplace(std::move(store::ChecksWriter::Begin(place).value()));
  }
  store::Checks c;
  c.For = testing::Sha256Hex(copy);
  c.FullAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (const manifest::File& f : files) {
    store::FileStat st;
    ASSERT_EQ(store::StatPath(gameDir() + "/" + f.Path, st), 0);
    c.Files.push_back(st.ID);
  }
  ASSERT_EQ(w->Commit(std::move(c)), nullptr);

  core().CheckFiles("alpha");
  State s = waitAction(Action::Repair);
  EXPECT_EQ(s.Screen, Screen::Library);
  EXPECT_FALSE(card(s).Err);
  EXPECT_EQ(launches_.load(), 0);
  core().Act("alpha");
  waitAction(Action::Play);
  EXPECT_EQ(ReadFile(level).value(), std::string(100000, 'L'));
}

TEST_F(ActionTest, CancelStopsQuietlyAndTheNextInstallResumes) {
  const std::string level(100000, 'L');
  // The rest of the file waits until the test lets it go: the cancel meets
  // the transfer however slow the machine is.
  auto held = std::make_shared<std::atomic<bool>>(true);
  ReleaseOnExit release{held};
  pub_.OnFile("files/alpha/1.0.0/data/level.pak", FakePublisher::Hold(level, held));
  library();
  core().Act("alpha");
  waitFor([this](const State& st) { return card(st).Phase == Phase::Installing && card(st).Progress.Done > 0; });
  core().Cancel("alpha");
  State s = waitAction(Action::Install);
  EXPECT_EQ(s.Screen, Screen::Library);  // no error screen
  EXPECT_FALSE(std::filesystem::exists(gameDir() + "/installed.json"));
  const auto kept = std::filesystem::file_size(gameDir() + "/data/level.pak.part");
  EXPECT_GT(kept, 0u);
  pub_.OnFile("files/alpha/1.0.0/data/level.pak", nullptr);
  core().Act("alpha");
  waitAction(Action::Play);
  std::string range;
  for (const auto& r : pub_.Requests()) {
    if (r.target.ends_with("level.pak")) range = r.header("range");
  }
  EXPECT_EQ(range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(ReadFile(gameDir() + "/data/level.pak").value(), level);
}

TEST_F(ActionTest, CancelBeforePlayReturnsToPlayAndDuringAnUpdateShowsNoError) {
  // Play waits on a slow catalogue; the player cancels.
  std::atomic<bool> slow{true};
  playHeldBack(slow);
  core().Cancel("alpha");
  State s = waitAction(Action::Play);
  EXPECT_EQ(s.Screen, Screen::Library);
  EXPECT_EQ(launches_.load(), 0);
  slow = false;
  pub_.OnFile("games.json", nullptr);

  // An update cancelled in its download: no error screen; the old version
  // is no longer whole, so the card offers to install the new one, which
  // resumes.
  build_.version = "1.1.0";
  build_.files["data/level.pak"] = {std::string(100000, 'M')};
  build_.Publish(pub_);
  auto held = std::make_shared<std::atomic<bool>>(true);
  ReleaseOnExit release{held};
  pub_.OnFile("files/alpha/1.1.0/data/level.pak", FakePublisher::Hold(std::string(100000, 'M'), held));
  core().Act("alpha");
  waitFor([this](const State& st) { return card(st).Phase == Phase::Installing && card(st).Progress.Done > 0; });
  core().Cancel("alpha");
  s = waitAction(Action::Install);
  EXPECT_EQ(s.Screen, Screen::Library);
  EXPECT_FALSE(std::filesystem::exists(gameDir() + "/installed.json"));
  pub_.OnFile("files/alpha/1.1.0/data/level.pak", nullptr);
  core().Act("alpha");
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.1.0");
}

TEST_F(ActionTest, UninstallRemovesTheGameAndIsRefusedWhilePlaying) {
  // Refused while an action of the game runs.
  std::atomic<bool> slow{true};
  playHeldBack(slow);
  core().Uninstall("alpha");
  EXPECT_NE(card(core().State()).Phase, Phase::Uninstalling);
  slow = false;
  pub_.OnFile("games.json", nullptr);
  core().Act("alpha");
  waitAction(Action::Running);
  core().Uninstall("alpha");  // refused: the game runs
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(gameDir() + "/installed.json"));
  std::ofstream(gameDir() + "/go") << "";
  waitAction(Action::Play);
  core().Uninstall("alpha");
  State s = waitAction(Action::Install);
  EXPECT_EQ(card(s).Installed, "");
  EXPECT_EQ(card(s).Available, "1.0.0");
  EXPECT_FALSE(std::filesystem::exists(gameDir()));
  core().Act("alpha");  // and it installs again
  waitAction(Action::Play);
}

TEST_F(ActionTest, UnauthorizedLaunchSignsOut) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  launchAnswer_ = Answer(401, R"({"error":"unauthorized","message":"Session expirée"})");
  core().Act("alpha");
  State s = waitScreen(Screen::SignInForm);
  EXPECT_TRUE(Is(s.Notice, api::ErrUnauthorized));
  EXPECT_FALSE(sessionSaved());
}

TEST_F(ActionTest, AFailureStaysOnItsCardWhileAnotherGameActs) {
  // Delta's data is held back while alpha's download fails.
  testing::GameBuild delta;
  delta.id = "delta";
  delta.files = {{"bin/run", {"#!/bin/sh\n", true}}, {"data/big.pak", {std::string(100000, 'D')}}};
  delta.Publish(pub_);
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"},)"
                             R"({"id":"delta","name":"Delta","manifest":"games/delta.json"}]})");
  std::atomic<bool> release{false};
  pub_.OnFile("files/delta/1.0.0/data/big.pak", [&](const RawRequest& r, testing::RawConn& c) {
    while (!release) std::this_thread::sleep_for(5ms);
    FakePublisher::Serve(std::string(100000, 'D'), r, c);
  });
  const std::string level = "files/alpha/1.0.0/data/level.pak";
  pub_.OnFile(level, [](const RawRequest&, testing::RawConn& c) { c.Write(Answer(503, "")); });
  library();
  core().Act("delta");
  waitFor([this](const State& st) { return card(st, "delta").Phase == Phase::Installing; });
  core().Act("alpha");
  State s = waitFor([this](const State& st) { return card(st).Phase == Phase::Idle && card(st).Err != nullptr; });
  EXPECT_EQ(s.Screen, Screen::Library);
  ASSERT_NE(As<fetch::StatusError>(card(s).Err), nullptr) << Text(card(s).Err);
  EXPECT_EQ(As<fetch::StatusError>(card(s).Err)->Code, 503);
  EXPECT_EQ(card(s).Action, Action::Install);  // what acting again does
  EXPECT_EQ(card(s, "delta").Phase, Phase::Installing);
  EXPECT_EQ(card(s, "delta").Err, nullptr);
  // The other game goes on to its end; alpha's error stays meanwhile.
  release = true;
  s = waitAction(Action::Play, "delta");
  EXPECT_NE(card(s).Err, nullptr);
  // Acting again clears it at once, and this time the install goes through.
  pub_.OnFile(level, nullptr);
  core().Act("alpha");
  EXPECT_EQ(card(core().State()).Err, nullptr);
  s = waitAction(Action::Play);
  EXPECT_EQ(s.Screen, Screen::Library);
  EXPECT_EQ(card(s).Err, nullptr);
}

TEST_F(ActionTest, WhatACancelledDownloadKeptShowsAfterARestartAndCanBeRemoved) {
  pub_.OnFile("files/alpha/1.0.0/data/level.pak", FakePublisher::Trickle(std::string(100000, 'L'), 2s));
  library();
  core().Act("alpha");
  waitFor([this](const State& st) { return card(st).Phase == Phase::Installing && card(st).Progress.Done > 0; });
  core().Cancel("alpha");
  State s = waitAction(Action::Install);
  const auto part = static_cast<int64_t>(std::filesystem::file_size(gameDir() + "/data/level.pak.part"));
  const int64_t kept = card(s).Kept;
  EXPECT_GE(kept, part);
  EXPECT_LT(kept, card(s).Size);
  // A launcher started again (after a crash, or closed) finds the same.
  core_.reset();
  s = library();
  EXPECT_EQ(card(s).Kept, kept);
  EXPECT_EQ(card(s).Action, Action::Install);
  // Removing it leaves nothing of the game.
  core().Uninstall("alpha");
  s = waitFor([this](const State& st) { return card(st).Phase == Phase::Idle && card(st).Kept == 0; });
  EXPECT_FALSE(std::filesystem::exists(gameDir()));
  EXPECT_EQ(card(s).Action, Action::Install);
}

TEST_F(ActionTest, FailuresOfEachStepStayOnTheCardUntilTheLibraryReloads) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    int status;  // of the error the card shows
  } cases[] = {
      {"manifest refused",
       [&] { pub_.OnFile("games/alpha.json", [](const RawRequest&, testing::RawConn& c) { c.Write(Answer(503, "")); }); }, 503},
      {"launch ticket refused",
       [&] {
         pub_.OnFile("games/alpha.json", nullptr);
         launchAnswer_ = Answer(502, R"({"error":"unavailable"})");
       },
       502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    core().Act("alpha");
    State s = waitFor([this](const State& st) { return card(st).Phase == Phase::Idle && card(st).Err != nullptr; });
    EXPECT_EQ(s.Screen, Screen::Library);
    EXPECT_EQ(card(s).Action, Action::Play);
    const auto* st = As<fetch::StatusError>(card(s).Err);
    const auto* ae = As<api::Error>(card(s).Err);
    EXPECT_EQ(st ? st->Code : ae ? ae->Status : 0, c.status) << Text(card(s).Err);
  }
  EXPECT_EQ(launches_.load(), 1);
  // A reload of the library clears the card's error.
  core().Start();
  waitFor([this](const State& st) { return st.Screen == Screen::Library && card(st).Err == nullptr; });
  launchAnswer_.clear();
  core().Act("alpha");
  waitAction(Action::Running);
}

TEST_F(ActionTest, UnavailableOrRemovedGames) {
  State s = library();
  EXPECT_EQ(card(s, "beta").Action, Action::Unavailable);
  int before;
  {
    std::lock_guard lock(mu_);
    before = notified_;
  }
  core().Act("beta");
  core().Act("nobody");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(notified_, before);
  }
  // Alpha leaves the catalogue: the retry reloads the library.
  pub_.Publish("games.json", R"({"games":[{"id":"beta","name":"Beta","manifest":"games/beta.json"}]})");
  core().Act("alpha");
  s = waitScreen(Screen::Failed);
  EXPECT_EQ(s.Err, ErrGameRemoved);
  core().Retry();
  s = waitScreen(Screen::Library);
  ASSERT_EQ(s.Games.size(), 1u);
  EXPECT_EQ(s.Games[0].ID, "beta");
}

TEST_F(ActionTest, BusyGameSurvivesAReloadAndBlocksSignOut) {
  // Alpha's data trickles in while the rest goes on.
  std::atomic<bool> release{false};
  pub_.OnFile("files/alpha/1.0.0/data/level.pak", [&](const RawRequest& r, testing::RawConn& c) {
    while (!release) std::this_thread::sleep_for(5ms);
    FakePublisher::Serve(std::string(100000, 'L'), r, c);
  });
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"},)"
                             R"({"id":"gamma","name":"Gamma","manifest":"games/gamma.json"}]})");
  State s = library();
  core().Act("alpha");
  waitFor([this](const State& st) { return card(st).Phase == Phase::Installing; });
  core().SignOut();  // refused while a game is busy
  EXPECT_EQ(core().State().Screen, Screen::Library);
  EXPECT_TRUE(sessionSaved());

  // Gamma is removed: its failure's retry reloads the library while alpha
  // still installs.
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"}]})");
  core().Act("gamma");
  waitScreen(Screen::Failed);
  core().Retry();
  s = waitScreen(Screen::Library);
  EXPECT_EQ(card(s).Phase, Phase::Installing);
  EXPECT_EQ(card(s).Action, Action::Busy);
  core().Act("alpha");  // still busy: no second action
  release = true;
  s = waitAction(Action::Play);
  EXPECT_EQ(card(s).Installed, "1.0.0");
  int gets = 0;
  for (const auto& r : pub_.Requests()) gets += r.target.ends_with("level.pak");
  EXPECT_EQ(gets, 1);
}

TEST_F(ActionTest, AReloadThatReadTheDiskBeforeAnInstallEndedKeepsWhatTheInstallLearnt) {
  std::atomic<bool> releaseData{false}, releaseBeta{false}, betaAsked{false};
  pub_.OnFile("files/alpha/1.0.0/data/level.pak", [&](const RawRequest& r, testing::RawConn& c) {
    while (!releaseData) std::this_thread::sleep_for(5ms);
    FakePublisher::Serve(std::string(100000, 'L'), r, c);
  });
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"},)"
                             R"({"id":"beta","name":"Beta","manifest":"games/beta.json"},)"
                             R"({"id":"gamma","name":"Gamma","manifest":"games/gamma.json"}]})");
  library();
  core().Act("alpha");
  waitFor([this](const State& st) { return card(st).Phase == Phase::Installing; });

  // A reload (the retry after gamma was withdrawn) reads alpha's receipt,
  // not there yet, then waits on beta's manifest ...
  pub_.Publish("games.json", R"({"games":[{"id":"alpha","name":"Alpha","manifest":"games/alpha.json"},)"
                             R"({"id":"beta","name":"Beta","manifest":"games/beta.json"}]})");
  core().Act("gamma");
  waitScreen(Screen::Failed);
  pub_.OnFile("games/beta.json", [&](const RawRequest& r, testing::RawConn& c) {
    betaAsked = true;
    while (!releaseBeta) std::this_thread::sleep_for(5ms);
    FakePublisher::Serve(gameDoc("beta", "2.0.0", false), r, c);
  });
  core().Retry();
  testing::WaitUntil([&] { return betaAsked.load(); });
  // ... while the install ends and alpha goes back to idle ...
  releaseData = true;
  waitAction(Action::Play);
  // ... and only then puts its records in place.
  releaseBeta = true;
  State s = waitScreen(Screen::Library);
  EXPECT_EQ(card(s).Installed, "1.0.0");
  EXPECT_EQ(card(s).Action, Action::Play);
}


// A game whose launch failed is then uninstalled: the card offers to
// install it, not to try the failed launch again.
TEST_F(ActionTest, UninstallingAGameWhoseLaunchFailedLeavesNoErrorOnItsCard) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  launchAnswer_ = Answer(502, R"({"error":"unavailable"})");
  core().Act("alpha");
  waitFor([this](const State& st) { return card(st).Phase == Phase::Idle && card(st).Err != nullptr; });
  core().Uninstall("alpha");
  const State s = waitAction(Action::Install);
  EXPECT_FALSE(std::filesystem::exists(gameDir()));
  EXPECT_EQ(card(s).Err, nullptr) << Text(card(s).Err);
}


// Sets or clears the immutable flag of a file (root on a file system that
// has it); false when that cannot be done here.
bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A removal that fails stays on the game's card, with the library still
// there; trying again removes what is left.
TEST_F(ActionTest, AFailedUninstallStaysOnTheCardAndTryingAgainRemovesTheRest) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  const std::string pinned = gameDir() + "/data/level.pak";
  if (!setImmutable(pinned, true)) GTEST_SKIP() << "no immutable files here";
  struct Unpin {
    std::string path;
    ~Unpin() { setImmutable(path, false); }
  } unpin{pinned};
  core().Uninstall("alpha");
  State s = waitFor([this](const State& st) { return card(st).Phase == Phase::Idle && card(st).Err != nullptr; });
  EXPECT_EQ(s.Screen, Screen::Library);
  EXPECT_EQ(s.Err, nullptr);
  EXPECT_TRUE(std::filesystem::exists(pinned));
  ASSERT_TRUE(setImmutable(pinned, false));
  core().Act("alpha");
  s = waitFor([this](const State& st) { return card(st).Phase == Phase::Idle && card(st).Action == Action::Install; });
  EXPECT_EQ(card(s).Err, nullptr) << Text(card(s).Err);
  EXPECT_FALSE(std::filesystem::exists(gameDir()));
  EXPECT_EQ(launches_.load(), 0);
}

TEST_F(ActionTest, AGameLeavingTheCatalogueMidActionStaysBusyUntilItsActionEnds) {
  std::atomic<bool> release{false};
  std::atomic<int> asked{0};
  pub_.OnFile("files/alpha/1.0.0/data/level.pak", [&](const RawRequest& r, testing::RawConn& c) {
    ++asked;
    while (!release) std::this_thread::sleep_for(5ms);
    FakePublisher::Serve(std::string(100000, 'L'), r, c);
  });
  pub_.Publish("games/delta.json", gameDoc("delta", "1.0.0"));
  auto cat = [](std::vector<std::string> ids) {
    std::string s = R"({"games":[)";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) s += ",";
      s += R"({"id":")" + ids[i] + R"(","name":"x","manifest":"games/)" + ids[i] + R"(.json"})";
    }
    return s + "]}";
  };
  pub_.Publish("games.json", cat({"alpha", "gamma", "delta"}));
  library();
  core().Act("alpha");
  waitFor([this](const State& st) { return card(st).Phase == Phase::Installing; });
  testing::WaitUntil([&] { return asked.load() == 1; });

  pub_.Publish("games.json", cat({"gamma"}));
  core().Act("delta");
  waitScreen(Screen::Failed);
  core().Retry();
  State s = waitScreen(Screen::Library);
  // Alpha still downloads, unlisted: its card stays, with what stops it,
  // until the download ends, and signing out waits for it.
  ASSERT_EQ(s.Games.size(), 2u);
  EXPECT_EQ(s.Games[1].ID, "alpha");
  EXPECT_TRUE(s.Games[1].CanCancel);
  EXPECT_FALSE(s.CanSignOut) << "sign-out offered while alpha's install runs";

  pub_.Publish("games.json", cat({"alpha"}));
  core().Act("gamma");
  waitScreen(Screen::Failed);
  core().Retry();
  s = waitScreen(Screen::Library);
  ASSERT_EQ(s.Games.size(), 1u);
  EXPECT_EQ(card(s).Action, Action::Busy) << "alpha's first install still runs";
  core().Act("alpha");  // listed again: its card is busy, nothing starts
  release = true;
  waitAction(Action::Play);
  EXPECT_EQ(asked.load(), 1) << "a second install of alpha ran beside the first";
}
}  // namespace
}  // namespace velmorine::core

namespace velmorine::core {
namespace {

// A record naming the launcher's own process with its true start (a record
// damaged or forged, or written for a game that exec'd a launcher): no game
// plays, yet the card would show "En jeu" for as long as the launcher runs,
// its time counted all along.
TEST_F(ActionTest, ARecordNamingTheLauncherItselfIsNoGameBeingPlayed) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);
  core_.reset();
  const std::string data = dir_.path() + "/data";
  const pid_t self = getpid();
  const uint64_t selfStart = play::StartOf(self).value();
  const auto counted = std::chrono::steady_clock::now().time_since_epoch();
  ASSERT_EQ(store::WriteAtomic(data + "/running/alpha.json",
                               store::EncodeRunning({play::BootID(), {{self, selfStart}}, Time(1800000000s), counted}), 0644),
            nullptr);
  const Card got = card(library());
  EXPECT_EQ(got.Action, Action::Play) << "the launcher's own process is taken for the game";
  EXPECT_FALSE(std::filesystem::exists(data + "/running/alpha.json"));
}

// Two launchers on one data directory (the desktop entry clicked twice gets
// only one; two cores in one process are what is left of it): the second,
// opened before the game started in the first, is refused what would change
// the files of the game being played, or start it again.
TEST_F(ActionTest, ASecondLauncherOnTheSameDataNeverRemovesTheFilesOfAGamePlayedInTheFirst) {
  library();
  core().Act("alpha");
  waitAction(Action::Play);

  Core other(testing::CoreDeps(pub_, dir_.path() + "/data"), [] {});
  other.Start();
  auto otherCard = [&]() -> std::optional<Card> {
    const State s = other.State();
    if (s.Screen != Screen::Library) return std::nullopt;
    for (const auto& c : s.Games) {
      if (c.ID == "alpha") return c;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return otherCard() && otherCard()->Action == Action::Play; }));

  core().Act("alpha");  // played in the first launcher
  waitAction(Action::Running);
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(gameDir() + "/cwd.txt"); }));
  ASSERT_TRUE(std::filesystem::exists(dir_.path() + "/data/running/alpha.json"));

  // Refused at once: no action begins.
  other.Uninstall("alpha");
  other.Act("alpha");
  other.InstallElsewhere("alpha");
  const Card seen = *otherCard();
  EXPECT_EQ(seen.Phase, Phase::Idle);
  EXPECT_NE(seen.Action, Action::Busy);
  EXPECT_TRUE(std::filesystem::exists(gameDir() + "/data/level.pak")) << "the files of the game being played were removed";
  std::ofstream(gameDir() + "/go") << "";
  waitAction(Action::Play);
}

}  // namespace
}  // namespace velmorine::core
