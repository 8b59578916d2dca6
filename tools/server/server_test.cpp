// The account service on both back ends: the API's flow, expiry, the
// slowing and refusing of repeated failures, one-time tickets under
// concurrent redemption, schema migration, and two processes behind nginx
// serving one account space; its HTTP layer's bounds against hostile
// clients; the publish tree's downloads.
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "tests/support/peer.h"
#include "tools/server/accounts.h"
#include "tools/server/db.h"
#include "tools/server/files.h"
#include "tools/server/http.h"
#include "tools/server/observe.h"
#include "tools/server/service.h"

namespace velmorine::server {
namespace {

using nlohmann::json;
using testing::TempDir;

// As velmorine-server's main does: a client gone mid-download would end
// the test process otherwise.
[[maybe_unused]] const bool kNoSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// A database of the kind asked for, fresh for this test: a SQLite file in
// dir, or a new database in the run's PostgreSQL cluster (empty when no
// cluster was started).
std::string FreshDatabase(const std::string& kind, const std::string& dir) {
  if (kind == "sqlite") return dir + "/accounts.db";
  std::ifstream in(PG_STATE);
  std::string admin;
  std::getline(in, admin);
  const auto at = admin.find("/postgres?");
  if (at == std::string::npos) return "";
  const std::string name = "t_" + RandomToken(8);
  OpenDb(admin, 1)->Query("CREATE DATABASE " + name);
  return admin.substr(0, at) + "/" + name + admin.substr(at + 9);
}

#define SKIP_WITHOUT_POSTGRES(where)                                                                       \
  if ((where).empty())                                                                                     \
  GTEST_SKIP() << "no PostgreSQL cluster: tests/support/pgcluster needs Debian's postgresql package; the " \
                  "PostgreSQL back end is not tested"

struct Answer {
  int status = 0;
  json body;
  std::string retryAfter, upstream;
};

Answer call(httplib::Client& cli, const std::string& method, const std::string& path, const std::string& token = "",
            const json& body = nullptr, const std::string& forwardedFor = "") {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  // Lines apart by "\n": one header line each, as a proxy that adds its
  // own after the client's sends them.
  for (size_t from = 0; !forwardedFor.empty() && from <= forwardedFor.size();) {
    const size_t nl = std::min(forwardedFor.find('\n', from), forwardedFor.size());
    h.emplace("X-Forwarded-For", forwardedFor.substr(from, nl - from));
    from = nl + 1;
  }
  auto r = method == "GET" ? cli.Get(path.c_str(), h)
                           : cli.Post(path.c_str(), h, body.is_null() ? "" : body.dump(), "application/json");
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false), r->get_header_value("Retry-After"),
          r->get_header_value("X-Upstream")};
}

// A client socket no library would be: idle, trickling its request, not
// reading its answer.
class Raw {
 public:
  explicit Raw(int port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool connected() const { return connected_; }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads what arrives until the server ends the connection (true) or
  // nothing comes for `quiet` (false).
  bool Ended(std::chrono::milliseconds quiet) {
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (n > 0) {
        received_ += n;
        answer_.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096 - static_cast<ssize_t>(std::min<size_t>(answer_.size(), 4096)))));
      }
    }
  }
  // Reads what arrives until the first bytes the server sent hold s (true),
  // or it ends the connection or sends nothing for `quiet` (false).
  bool Until(std::string_view s, std::chrono::milliseconds quiet) {
    char buf[65536];
    while (answer_.find(s) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) {
        received_ += n;
        answer_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
  // The first bytes the server sent (Ended reads them).
  const std::string& answer() const { return answer_; }
  int64_t received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string answer_;
  int64_t received_ = 0;
};

// Bytes the process has allocated and not freed: what it holds, whatever
// pages the allocator keeps. Sanitizers bring allocators of their own, which
// count differently.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapCounted = false;
#else
constexpr bool kHeapCounted = true;
#endif
size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Room for the sockets of both ends of every connection a test opens.
void MoreDescriptors() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

class ServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    where_ = FreshDatabase(GetParam(), tmp_.path());
    SKIP_WITHOUT_POSTGRES(where_);
    db_ = OpenDb(where_, 4);
    accounts_ = std::make_unique<Accounts>(*db_);
    accounts_->Migrate(clock_, 30 * 86400);
  }
  void TearDown() override { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    svr_->Stop();
    thread_.join();
    svr_.reset();
  }

  // Starts the service with these options, on the test's clock and a cheap
  // password hash, and the publish tree when one is given.
  void start(ServiceOptions o = {}, HttpOptions h = {}, const std::string& publish = "", int64_t rate = 0) {
    o.now = [this] { return clock_.load(); };
    o.scryptN = 1 << 10;
    stop();
    svr_ = std::make_unique<HttpServer>(h);
    Mount(*svr_, *accounts_, o);
    if (!publish.empty()) MountFiles(*svr_, std::filesystem::canonical(publish).string(), rate);
    port_ = svr_->Bind(bindAddr_, 0);
    ASSERT_NE(port_, 0);
    thread_ = std::thread([this] { svr_->Run(); });
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  void addAccount(const std::string& email, const std::string& password, const std::string& status = "active") {
    const std::string salt = RandomToken(16);
    accounts_->Put({email, salt, PasswordHash(password, salt, 1 << 10), status});
  }

  Answer login(const std::string& email, const std::string& password, const std::string& forwardedFor = "") {
    return call(*cli_, "POST", "/api/login", "", {{"device", "pc"}, {"email", email}, {"password", password}},
                forwardedFor);
  }

  TempDir tmp_;
  std::string bindAddr_ = "127.0.0.1";  // clients always come from 127.0.0.1
  std::string where_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Accounts> accounts_;
  std::atomic<int64_t> clock_{1'800'000'000};
  std::unique_ptr<HttpServer> svr_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_P(ServiceTest, AnAccountFromRegistrationToSignOut) {
  start();
  auto& c = *cli_;
  EXPECT_EQ(call(c, "POST", "/api/register", "", {{"email", "ana@example.org"}, {"password", "secret"}}).status, 201);
  EXPECT_EQ(call(c, "POST", "/api/register", "", {{"email", "ana@example.org"}, {"password", "other"}}).status, 409);
  EXPECT_EQ(call(c, "POST", "/api/register", "", {{"email", "nobody"}, {"password", "secret"}}).status, 400);
  Answer pending = login("ana@example.org", "secret");
  EXPECT_EQ(pending.status, 403);
  EXPECT_EQ(pending.body["error"], "pending");

  ASSERT_TRUE(accounts_->SetStatus("ana@example.org", "active"));
  Answer in = login("ana@example.org", "secret");
  ASSERT_EQ(in.status, 200);
  const std::string token = in.body["session"];
  Answer me = call(c, "GET", "/api/me", token);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, (json{{"email", "ana@example.org"}, {"status", "active"}}));

  Answer launch = call(c, "POST", "/api/launch", token, {{"game", "vaste-monde"}, {"version", "1.0.0"}});
  ASSERT_EQ(launch.status, 200);
  const json ticket = {{"ticket", launch.body["ticket"]}};
  Answer redeemed = call(c, "POST", "/api/ticket", "", ticket);
  EXPECT_EQ(redeemed.status, 200);
  EXPECT_EQ(redeemed.body, (json{{"email", "ana@example.org"}, {"game", "vaste-monde"}}));
  EXPECT_EQ(call(c, "POST", "/api/ticket", "", ticket).status, 401);  // once only

  // A ticket not redeemed within its minute is refused.
  Answer late = call(c, "POST", "/api/launch", token, {{"game", "vaste-monde"}, {"version", "1.0.0"}});
  clock_ += 61;
  EXPECT_EQ(call(c, "POST", "/api/ticket", "", {{"ticket", late.body["ticket"]}}).status, 401);

  // A ticket issued before its account was banned is refused with it.
  const json issued = {{"ticket", call(c, "POST", "/api/launch", token, {{"game", "g"}, {"version", "1"}}).body["ticket"]}};
  ASSERT_TRUE(accounts_->SetStatus("ana@example.org", "banned"));
  EXPECT_EQ(call(c, "GET", "/api/me", token).body["error"], "banned");
  Answer banned = call(c, "POST", "/api/ticket", "", issued);
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body["error"], "banned");
  ASSERT_TRUE(accounts_->SetStatus("ana@example.org", "active"));

  EXPECT_EQ(call(c, "POST", "/api/logout", token).status, 204);
  Answer after = call(c, "GET", "/api/me", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body["error"], "unauthorized");
  EXPECT_EQ(after.body["message"], "Votre session a expiré. Reconnectez-vous.");
  EXPECT_EQ(call(c, "GET", "/api/me", "not-a-session").status, 401);
  Answer none = call(c, "GET", "/api/me");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body["message"], "Connectez-vous pour continuer.");
}

TEST_P(ServiceTest, SessionsEndUnusedAndLiveOnInUse) {
  ServiceOptions o;
  o.sessionSeconds = 100;
  start(o);
  addAccount("bo@example.org", "secret");
  const std::string kept = login("bo@example.org", "secret").body["session"];
  const std::string idle = login("bo@example.org", "secret").body["session"];
  clock_ += 60;  // past half its life: using it moves its end
  EXPECT_EQ(call(*cli_, "GET", "/api/me", kept).status, 200);
  clock_ += 50;
  EXPECT_EQ(call(*cli_, "GET", "/api/me", idle).status, 401);
  EXPECT_EQ(call(*cli_, "GET", "/api/me", kept).status, 200);
  clock_ += 101;
  EXPECT_EQ(call(*cli_, "GET", "/api/me", kept).status, 401);
  // The sweep removes what has ended.
  accounts_->Sweep(clock_, clock_);
  EXPECT_TRUE(db_->Query("SELECT 1 FROM sessions").empty());
}

TEST_P(ServiceTest, FailedSignInsAreSlowedThenRefusedForAWhile) {
  ServiceOptions o;
  o.loginPerAddress = {2, 4, 900, 600};
  start(o);
  addAccount("cy@example.org", "secret");
  EXPECT_EQ(login("cy@example.org", "wrong").status, 401);
  EXPECT_EQ(login("cy@example.org", "wrong").status, 401);
  // Two failures: the next attempt waits a second; even the right password.
  Answer slowed = login("CY@example.org", "secret");
  EXPECT_EQ(slowed.status, 429);
  EXPECT_EQ(slowed.retryAfter, "1");
  EXPECT_EQ(slowed.body, (json{{"error", "throttled"},
                               {"message", "Trop de tentatives de connexion. Réessayez dans une seconde."}}));
  clock_ += 1;
  EXPECT_EQ(login("cy@example.org", "wrong").status, 401);
  EXPECT_EQ(login("cy@example.org", "wrong").retryAfter, "2");  // the wait doubles
  clock_ += 2;
  EXPECT_EQ(login("cy@example.org", "wrong").status, 401);
  // Four failures: refused for ten minutes from the last.
  Answer refused = login("cy@example.org", "secret");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.retryAfter, "600");
  EXPECT_EQ(refused.body["message"], "Trop de tentatives de connexion. Réessayez dans 10 minutes.");
  EXPECT_EQ(login("dee@example.org", "wrong").status, 401);  // other addresses are not held up
  clock_ += 599;
  EXPECT_EQ(login("cy@example.org", "secret").status, 429);
  clock_ += 1;
  EXPECT_EQ(login("cy@example.org", "secret").status, 200);
  // A success forgives the address's failures.
  EXPECT_EQ(login("cy@example.org", "wrong").status, 401);
  EXPECT_EQ(login("cy@example.org", "secret").status, 200);
}

TEST_P(ServiceTest, OneClientIsCountedAcrossAddressesThroughTrustedProxiesOnly) {
  struct Case {
    std::vector<std::string> trusted;
    std::vector<std::string> forwardedFor;  // one per attempt
    int lastStatus;
    std::string listen = "127.0.0.1";
  };
  const std::vector<Case> cases = {
      // Straight from the client: its own address, whatever it claims.
      {{}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 429},
      // Through our proxy: each forwarded client counted on its own...
      {{"127.0.0.1"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 401},
      // ...as the address our proxy saw: what the client put in front of it
      // does not count...
      {{"127.0.0.1"}, {"10.0.0.1, 10.0.0.7", "10.0.0.2,10.0.0.7", "10.0.0.7"}, 429},
      // ...also when our proxy adds its line after the client's own.
      {{"127.0.0.1"}, {"10.0.0.1\n10.0.0.7", "10.0.0.2\n10.0.0.7", "10.0.0.3\n10.0.0.7"}, 429},
      // ...and through a chain of our proxies, the nearest address none of
      // them is.
      {{"127.0.0.1", "10.0.0.9"}, {"10.0.0.1, 10.0.0.9", "10.0.0.1,10.0.0.9", "10.0.0.1"}, 429},
      // Proxies named by their range.
      {{"127.0.0.0/8"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 401},
      {{"127.0.0.1", "10.0.0.0/24"}, {"10.0.0.1, 10.0.0.9", "10.0.0.1,10.0.0.200", "10.0.0.1"}, 429},
      {{"127.0.0.1", "10.0.0.0/24"}, {"10.0.1.1, 10.0.0.9", "10.0.1.2, 10.0.0.9", "10.0.1.3, 10.0.0.9"}, 401},
      // An IPv4 peer of a socket on "::" and a forwarded address in IPv6's
      // mapped form are the IPv4 addresses they carry, in any form given.
      {{"127.0.0.1"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 401, "::"},
      {{"::ffff:127.0.0.1"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 401},
      {{"127.0.0.1"}, {"::ffff:10.0.0.1", "10.0.0.1", "::FFFF:10.0.0.1"}, 429, "::"},
      {{"127.0.0.1", "10.0.0.9"}, {"10.0.0.1, ::ffff:10.0.0.9", "10.0.0.1, ::ffff:10.0.0.9", "10.0.0.1"}, 429},
      // An IPv6 client is its /64: one subscriber's block, however many of
      // its addresses it uses; the next block is another client.
      {{"127.0.0.1"}, {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:DB8:1:2:a:b:c:d"}, 429},
      {{"127.0.0.1"}, {"2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:4::1"}, 401},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    db_->Query("DELETE FROM strikes");
    ServiceOptions o;
    o.loginPerClient = {2, 3, 900, 900};
    for (const auto& t : cases[i].trusted) {
      auto n = ParseNetwork(t);
      ASSERT_TRUE(n) << t;
      o.trustedProxies.push_back(*n);
    }
    bindAddr_ = cases[i].listen;
    start(o);
    Answer last;
    for (size_t n = 0; n < cases[i].forwardedFor.size(); ++n) {
      last = login("user" + std::to_string(n) + "@example.org", "wrong", cases[i].forwardedFor[n]);
    }
    EXPECT_EQ(last.status, cases[i].lastStatus);
  }
}

TEST_P(ServiceTest, RegistrationsFromOneClientAreLimited) {
  ServiceOptions o;
  o.registerPerClient = {2, 3, 3600, 3600};
  start(o);
  auto reg = [&](int n) {
    return call(*cli_, "POST", "/api/register", "",
                {{"email", "new" + std::to_string(n) + "@example.org"}, {"password", "secret"}});
  };
  EXPECT_EQ(reg(1).status, 201);
  EXPECT_EQ(reg(2).status, 201);
  EXPECT_EQ(reg(3).status, 429);
  clock_ += 1;
  EXPECT_EQ(reg(3).status, 201);
  Answer refused = reg(4);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["message"], "Trop d'inscriptions depuis cette adresse. Réessayez dans 60 minutes.");
  EXPECT_FALSE(accounts_->Find("new4@example.org"));
}

TEST_P(ServiceTest, ATicketIsRedeemedOnceWhoeverAsksAtTheSameTime) {
  start();
  addAccount("eve@example.org", "secret");
  const std::string token = login("eve@example.org", "secret").body["session"];
  const json ticket = {{"ticket", call(*cli_, "POST", "/api/launch", token, {{"game", "g"}, {"version", "1"}})
                                      .body["ticket"]}};
  std::atomic<int> granted{0}, refused{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      httplib::Client c("127.0.0.1", port_);
      const int s = call(c, "POST", "/api/ticket", "", ticket).status;
      (s == 200 ? granted : refused)++;
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(refused, 7);
}

TEST_P(ServiceTest, MigrationRunsAgainAndAtOnceWithoutHarm) {
  std::vector<std::thread> starters;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i) {
    starters.emplace_back([&] {
      try {
        auto db = OpenDb(where_, 1);
        Accounts(*db).Migrate(clock_, 100);
      } catch (const std::exception& e) {
        ++failed;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(db_->Query("SELECT version FROM schema_version"), (Rows{{"3"}}));
  // A database from a newer server is not touched.
  db_->Query("UPDATE schema_version SET version = 99");
  EXPECT_THROW(accounts_->Migrate(clock_, 100), DbError);
}

TEST_P(ServiceTest, OneAccountPerCanonicalAddress) {
  ServiceOptions o;
  o.registerPerClient = {100, 100, 3600, 3600};
  start(o);
  auto reg = [&](const std::string& email) {
    return call(*cli_, "POST", "/api/register", "", {{"email", email}, {"password", "secret"}}).status;
  };
  EXPECT_EQ(reg("ALICE@Example.com"), 201);
  for (const char* lookAlike : {"alice@example.com", " alice@example.com ", "Alice@EXAMPLE.COM\t"}) {
    EXPECT_EQ(reg(lookAlike), 409) << lookAlike;
  }
  ASSERT_TRUE(accounts_->Find("alice@example.com"));
  ASSERT_TRUE(accounts_->SetStatus("alice@example.com", "active"));
  Answer in = login(" Alice@Example.COM", "secret");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body["email"], "alice@example.com");
  // The longest address a mailbox can have is taken; one byte more is not.
  const std::string local(254 - std::string("@example.com").size(), 'a');
  EXPECT_EQ(reg(local + "@example.com"), 201);
  EXPECT_EQ(reg("a" + local + "@example.com"), 400);
}

TEST_P(ServiceTest, OnlyASignInThatGetsASessionForgivesFailures) {
  ServiceOptions o;
  o.loginPerAddress = {2, 4, 900, 600};
  start(o);
  addAccount("pen@example.org", "secret", "pending");
  EXPECT_EQ(login("pen@example.org", "wrong").status, 401);
  EXPECT_EQ(login("pen@example.org", "wrong").status, 401);
  clock_ += 1;
  // The right password to an account that may not sign in forgives nothing.
  EXPECT_EQ(login("pen@example.org", "secret").status, 403);
  EXPECT_EQ(login("pen@example.org", "wrong").status, 429);
  ASSERT_TRUE(accounts_->SetStatus("pen@example.org", "active"));
  clock_ += 4;  // three attempts counted: the next waits 2 s
  EXPECT_EQ(login("pen@example.org", "secret").status, 200);
  EXPECT_EQ(login("pen@example.org", "wrong").status, 401);
}

// Signing in to one's own pending account costs a hash each time: those
// attempts stay counted, or they would buy hashes without end.
TEST_P(ServiceTest, RightPasswordsToAnAccountThatCannotSignInStayCounted) {
  ServiceOptions o;
  o.loginPerAddress = {2, 4, 900, 600};
  o.loginPerClient = {2, 4, 900, 600};
  start(o);
  addAccount("own@example.org", "secret", "pending");
  EXPECT_EQ(login("own@example.org", "secret").status, 403);
  EXPECT_EQ(login("own@example.org", "secret").status, 403);
  EXPECT_EQ(login("own@example.org", "secret").status, 429);
}

// Sixteen attempts at once against a limit of two free ones: exactly two are
// tried, and the right password right after them waits like any other.
TEST_P(ServiceTest, AttemptsMadeAtOnceAreCountedBeforeTheyAreTried) {
  ServiceOptions o;
  o.loginPerAddress = {2, 4, 900, 900};
  o.registerPerClient = {2, 3, 3600, 3600};
  start(o);
  addAccount("fay@example.org", "secret");
  struct Burst {
    std::string path;
    std::function<json(int)> body;
    int tried;  // the answer of an attempt the limit let through
  };
  const std::vector<Burst> bursts = {
      {"/api/login", [](int) { return json{{"email", "fay@example.org"}, {"password", "wrong"}}; }, 401},
      {"/api/register",
       [](int i) { return json{{"email", "burst" + std::to_string(i) + "@example.org"}, {"password", "secret"}}; }, 201},
  };
  for (const auto& burst : bursts) {
    std::atomic<int> tried{0}, refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60);
        const int status = call(c, "POST", burst.path, "", burst.body(i)).status;
        (status == burst.tried ? tried : refused) += status == burst.tried || status == 429;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(tried, 2) << burst.path;
    EXPECT_EQ(refused, 14) << burst.path;
  }
  EXPECT_EQ(login("fay@example.org", "secret").status, 429);
}

TEST_P(ServiceTest, MigrationGivesEachCanonicalAddressOneAccount) {
  struct Row {
    std::string email, status;
    bool session;
  };
  const std::vector<Row> rows = {
      {"Ana@Example.org", "active", true},      // alone: renamed, session kept
      {"alice@example.org", "active", true},    // already canonical: keeps it...
      {"ALICE@example.org", "pending", true},   // ...its look-alike is left out
      {"Bob@example.org", "active", true},      // neither canonical: the banned one
      {"BOB@example.org ", "banned", false},    // takes the address
  };
  for (const auto& r : rows) {
    accounts_->Put({r.email, "salt-" + r.email, "hash", r.status});
    if (r.session) accounts_->AddSession("t-" + r.email, r.email, "pc", clock_ + 100);
  }
  db_->Query("UPDATE schema_version SET version = 2");
  accounts_->Migrate(clock_, 100);
  auto owner = [&](const std::string& token) {
    auto s = accounts_->Session(token, clock_);
    return s ? s->email : std::string("none");
  };
  EXPECT_EQ(owner("t-Ana@Example.org"), "ana@example.org");
  EXPECT_EQ(owner("t-alice@example.org"), "alice@example.org");
  EXPECT_EQ(owner("t-ALICE@example.org"), "none");
  EXPECT_EQ(owner("t-Bob@example.org"), "none");
  EXPECT_EQ(accounts_->Find("bob@example.org")->salt, "salt-BOB@example.org ");
  EXPECT_EQ(accounts_->Find("bob@example.org")->status, "banned");
  EXPECT_EQ(accounts_->Find("alice@example.org")->status, "active");
  // The left-out rows are kept for the administrator.
  EXPECT_TRUE(accounts_->Find("ALICE@example.org"));
  EXPECT_TRUE(accounts_->Find("Bob@example.org"));
}

// Far more hostile sockets than a thread per connection could hold, kept
// open while a fresh client asks: it is answered.
TEST_P(ServiceTest, IdleTricklingAndSlowlyReadSocketsDoNotStarveAnAnswer) {
  MoreDescriptors();
  TempDir pub;
  std::filesystem::resize_file((std::ofstream(pub.path() + "/big"), pub.path() + "/big"), 16 << 20);
  HttpOptions h;
  h.idleTimeout = h.headTimeout = h.sendTimeout = std::chrono::minutes(10);
  start({}, h, pub.path(), 64 << 10);
  addAccount("gil@example.org", "secret");
  const std::string token = login("gil@example.org", "secret").body["session"];
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 300; ++i) held.push_back(std::make_unique<Raw>(port_));
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<Raw>(port_));
    held.back()->Send("GET /api/me HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<Raw>(port_, 4096));
    held.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& r : held) ASSERT_TRUE(r->connected());
  httplib::Client fresh("127.0.0.1", port_);
  fresh.set_connection_timeout(60);
  fresh.set_read_timeout(60);
  EXPECT_EQ(call(fresh, "GET", "/api/me", token).status, 200);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(held[i]->Ended(std::chrono::milliseconds(0))) << i;
}

// Every wait the server grants is bounded: a connection that never speaks,
// one that trickles its head, one idle after an answer, and a client that
// stops reading its download are all ended by the server.
TEST_P(ServiceTest, IdleTricklingAndStalledConnectionsAreEnded) {
  TempDir pub;
  const int64_t size = 16 << 20;
  std::filesystem::resize_file((std::ofstream(pub.path() + "/big"), pub.path() + "/big"), size);
  HttpOptions h;
  h.idleTimeout = std::chrono::milliseconds(300);
  h.headTimeout = h.sendTimeout = std::chrono::seconds(1);
  start({}, h, pub.path());
  Raw silent(port_), trickling(port_), answered(port_), stalled(port_, 4096);
  ASSERT_TRUE(trickling.Send("GET /api/me HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  ASSERT_TRUE(answered.Send("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::atomic<bool> done{false};
  std::thread trickle([&] {  // one byte every 50 ms, as long as the server listens
    while (!done && trickling.Send("a")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_TRUE(silent.Ended(std::chrono::seconds(60)));
  EXPECT_TRUE(trickling.Ended(std::chrono::seconds(60)));
  EXPECT_TRUE(answered.Ended(std::chrono::seconds(60)));
  EXPECT_TRUE(answered.answer().starts_with("HTTP/1.1 401 ")) << answered.answer();
  done = true;
  trickle.join();
  // The stalled download: the server gives up on it, and what arrived is
  // less than the file.
  EXPECT_TRUE(testing::WaitUntil([&] { return svr_->Open() == 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(stalled.Ended(std::chrono::seconds(60)));
  EXPECT_LT(stalled.received(), size);
}

// Connections past the cap are closed at once, so that no number of them
// swells the process; once some go, new ones are served again.
TEST_P(ServiceTest, ConnectionsPastTheCapAreClosedAtOnce) {
  HttpOptions h;
  h.maxConnections = 3;
  h.idleTimeout = std::chrono::seconds(120);  // the held ones stay, however slow the machine
  start({}, h);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Raw>(port_));
  ASSERT_TRUE(testing::WaitUntil([&] { return svr_->Open() == 3; }, std::chrono::seconds(60)));
  Raw extra(port_);
  extra.Send("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(extra.Ended(std::chrono::seconds(60)));
  EXPECT_EQ(extra.answer(), "");
  held.clear();
  ASSERT_TRUE(testing::WaitUntil([&] { return svr_->Open() == 0; }, std::chrono::seconds(60)));
  Raw again(port_);
  ASSERT_TRUE(again.Send("GET /api/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(again.Ended(std::chrono::seconds(60)));
  EXPECT_TRUE(again.answer().starts_with("HTTP/1.1 401 ")) << again.answer();
}

// A worker that has answered reads the client's next request itself when it
// comes at once; however the bytes are cut between reads, every request on
// a connection is answered in order as if each came alone, and a bad one is
// refused as it would be first.
TEST_P(ServiceTest, RequestsFollowingEachOtherOnAConnectionAreAnsweredInOrder) {
  TempDir pub;
  std::ofstream(pub.path() + "/small") << "hello-file";
  start({}, {}, pub.path());
  const std::string me = "GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /api/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string post = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  struct Case {
    std::vector<std::string> sends;
    std::vector<std::string> statuses;
  } cases[] = {
      {{me + me + last}, {"401", "401", "401"}},
      {{me + me.substr(0, 20), me.substr(20) + last}, {"401", "401", "401"}},
      {{me + post.substr(0, post.size() - 3), post.substr(post.size() - 3) + last}, {"401", "400", "401"}},
      {{me, "GET /api/me HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n" + last}, {"401", "431"}},
      {{me, "GET http://x/api/me HTTP/1.1\r\nHost: x\r\n\r\n" + last}, {"401", "400"}},
      {{"GET /small HTTP/1.1\r\nHost: x\r\n\r\nHEAD /small HTTP/1.1\r\nHost: x\r\n\r\n" + last}, {"200", "200", "401"}},
  };
  for (const auto& c : cases) {
    Raw raw(port_);
    for (const auto& s : c.sends) ASSERT_TRUE(raw.Send(s));
    ASSERT_TRUE(raw.Ended(std::chrono::seconds(60)));
    std::vector<std::string> statuses;
    for (size_t at = 0; (at = raw.answer().find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
      statuses.push_back(raw.answer().substr(at + 9, 3));
    }
    EXPECT_EQ(statuses, c.statuses) << c.sends[0].substr(0, 40) << "\n" << raw.answer();
    const auto& a = raw.answer();
    if (c.statuses[0] == "200") {
      EXPECT_EQ(a.find("hello-file"), a.rfind("hello-file")) << a;  // HEAD: no body
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

TEST(Migration, AFileFromBeforeExpiryKeepsItsAccountsAndSessions) {
  TempDir tmp;
  const std::string file = tmp.path() + "/old.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE accounts(email TEXT PRIMARY KEY, salt TEXT, hash TEXT, status TEXT);"
                         "CREATE TABLE sessions(token_hash TEXT PRIMARY KEY, email TEXT, device TEXT);"
                         "CREATE TABLE tickets(ticket_hash TEXT PRIMARY KEY, email TEXT, game TEXT, version TEXT, "
                         "expires INTEGER);"
                         "INSERT INTO accounts VALUES('old@example.org', 's', 'h', 'active');"
                         "INSERT INTO sessions VALUES('abc', 'old@example.org', 'pc');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = OpenDb(file);
  Accounts accounts(*db);
  accounts.Migrate(1000, 50);
  auto s = accounts.Session("abc", 1049);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->email, "old@example.org");
  EXPECT_EQ(s->expires, 1050);
  EXPECT_FALSE(accounts.Session("abc", 1050));
}

// Every statement fails, as when the PostgreSQL server has gone away.
class BrokenDb : public Db {
 public:
  Rows Query(std::string_view, const std::vector<std::string>&) override { throw DbError("server closed the connection"); }
  void Exclusive(const std::function<void(Db&)>& fn) override { fn(*this); }
};

// A server on a thread of its own for one test.
class Running {
 public:
  explicit Running(HttpServer& svr) : svr_(svr), port_(svr.Bind("127.0.0.1", 0)), thread_([this] { svr_.Run(); }) {}
  ~Running() {
    svr_.Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  HttpServer& svr_;
  int port_;
  std::thread thread_;
};

// Costly handlers run on a lane of their own: a full lane refuses at once
// and never holds up the workers, nor does a costly request that follows a
// cheap one on a kept connection.
TEST(Lanes, CostlyRequestsWaitInABoundedQueueOfTheirOwn) {
  HttpOptions h;
  h.workers = 1;
  HttpServer svr(h);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  LaneOptions lane;
  lane.threads = 1;
  lane.waiting = 1;
  lane.full = [](const Request&, Response& res) { res.status = 503; };
  const int slow = svr.Lane(lane);
  svr.Handle("POST", "/slow", [&](const Request&, Response& res) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    res.status = 200;
  }, slow);
  svr.Handle("GET", "/cheap", [](const Request&, Response& res) { res.status = 204; });
  Running running(svr);
  // A cheap request, then a costly one on the same connection: the costly
  // one goes to the lane, and a second one waits there.
  Raw first(running.port());
  ASSERT_TRUE(first.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n"
                         "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first.Until("HTTP/1.1 204", std::chrono::seconds(60)));
  ASSERT_TRUE(testing::WaitUntil([&] { return svr.Stats(slow).running == 1; }, std::chrono::seconds(60)));
  std::thread second([&] {
    httplib::Client c("127.0.0.1", running.port());
    c.set_read_timeout(600);
    EXPECT_EQ(call(c, "POST", "/slow").status, 200);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return svr.Stats(slow).waiting == 1; }, std::chrono::seconds(60)));
  // The lane is full: one more is refused at once, and the one worker
  // answers cheap requests meanwhile.
  httplib::Client c("127.0.0.1", running.port());
  c.set_read_timeout(600);
  EXPECT_EQ(call(c, "POST", "/slow").status, 503);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(c, "GET", "/cheap").status, 204);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  second.join();
  EXPECT_TRUE(first.Ended(std::chrono::seconds(60)));
  EXPECT_NE(first.answer().find("HTTP/1.1 200"), std::string::npos) << first.answer();
}

// A shutdown answers what is in flight (and says it is the last answer),
// ends an idle kept connection cleanly, takes no new connection, and then
// Run returns by itself.
TEST(Shutdown, AnswersWhatIsInFlightAndEndsTheRest) {
  HttpServer svr;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> entered{0};
  svr.Handle("POST", "/slow", [&](const Request&, Response& res) {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    res.status = 200;
  });
  svr.Handle("GET", "/cheap", [](const Request&, Response& res) { res.status = 204; });
  const int port = svr.Bind("127.0.0.1", 0);
  std::thread running([&] { svr.Run(); });
  Raw idle(port), busy(port);
  ASSERT_TRUE(idle.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Until("\r\n\r\n", std::chrono::seconds(60)));
  ASSERT_TRUE(busy.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered == 1; }, std::chrono::seconds(60)));
  svr.Shutdown();
  EXPECT_TRUE(idle.Ended(std::chrono::seconds(60)));
  EXPECT_TRUE(testing::WaitUntil([&] { return !Raw(port).connected(); }, std::chrono::seconds(60)));
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(busy.Ended(std::chrono::seconds(60)));
  EXPECT_TRUE(busy.answer().starts_with("HTTP/1.1 200 ")) << busy.answer();
  EXPECT_NE(busy.answer().find("Connection: close\r\n"), std::string::npos) << busy.answer();
  running.join();
}

// Out of descriptors, a client waiting to be accepted is closed at once
// rather than left waiting in the backlog; once some come free, clients
// are served again.
TEST(Descriptors, AClientThatFindsNoneIsClosedNotLeftWaiting) {
  // UBSan checks a pointer's memory through a pipe, which this test leaves
  // no descriptor for.
  if (!kHeapCounted) GTEST_SKIP() << "no descriptor is left for the sanitizers' own checks";
  HttpServer svr;
  svr.Handle("GET", "/cheap", [](const Request&, Response& res) { res.status = 204; });
  Running running(svr);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // No descriptor above those open now: the server's accept finds none.
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(*std::max_element(clients.begin(), clients.end()) + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(running.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<bool> ended;
  for (int fd : clients) {
    bool closed = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    constexpr std::string_view get = "GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n";
    closed = closed && ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
    pollfd p{fd, POLLIN, 0};
    char c;
    closed = closed && ::poll(&p, 1, 60000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
    ended.push_back(closed);
  }
  setrlimit(RLIMIT_NOFILE, &was);
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(ended, std::vector<bool>(clients.size(), true));
  // Serving again once descriptors are there: a shed already under way when
  // the limit came back may still close a client or two, as it should.
  httplib::Client c("127.0.0.1", running.port());
  c.set_read_timeout(60);
  int status = 0;
  for (int i = 0; i < 500 && status != 204; ++i) {
    status = call(c, "GET", "/cheap").status;
    if (status != 204) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 204);
}

// One line per request, each field one word however odd the request, with
// nothing of its query, headers or body.
TEST(Observe, AccessLinesAreOneWordAFieldAndHoldNoSecret) {
  const auto at = std::chrono::sys_days{std::chrono::December / 18 / 2026} + std::chrono::hours(1) +
                  std::chrono::milliseconds(2500);
  struct Case {
    std::string client, method, path;
    int status;
    std::string line;
  } cases[] = {
      {"203.0.113.9", "GET", "/api/me", 200, "2026-12-18T01:00:02.5Z 203.0.113.9 GET \"/api/me\" 200 57 1.500ms\n"},
      {"evil client", "GET", "/a b\nc", 404, "2026-12-18T01:00:02.5Z \"evil client\" GET \"/a b\\nc\" 404 57 1.500ms\n"},
      {"", "", "", 400, "2026-12-18T01:00:02.5Z - - - 400 57 1.500ms\n"},
      {"2001:db8::1", "BR\"EW", "/", 405, "2026-12-18T01:00:02.5Z 2001:db8::1 \"BR\\\"EW\" \"/\" 405 57 1.500ms\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessLog::Format(at, c.client, c.method, c.path, c.status, 57, std::chrono::microseconds(1500)), c.line);
  }
}

// The process logs every request to --log, reopens it on SIGHUP (what log
// rotation sends) and goes on serving; no token or password reaches it.
TEST(Observe, TheAccessLogIsReopenedOnSighupAndHoldsNoSecret) {
  TempDir tmp;
  const std::string db = tmp.path() + "/accounts.db", log = tmp.path() + "/access.log";
  ASSERT_TRUE(testing::Shell(std::string(SERVER) + " add --db " + db + " ana@example.org pass-word-1"));
  const int port = testing::FreePort();
  testing::Peer run({SERVER, "serve", "--db", db, "--port", std::to_string(port), "--log", log}, tmp.path() + "/out");
  ASSERT_TRUE(testing::WaitForPort(port));
  httplib::Client c("127.0.0.1", port);
  const std::string token =
      call(c, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "pass-word-1"}}).body["session"];
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(call(c, "GET", "/api/me?session=" + token, token).status, 200);
  EXPECT_EQ(call(c, "GET", "/nothing").status, 404);
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  ASSERT_TRUE(testing::WaitUntil([&] { return lines(testing::Slurp(log)) == 3; }, std::chrono::seconds(60)))
      << testing::Slurp(log);
  const std::string first = testing::Slurp(log);
  EXPECT_NE(first.find(" 127.0.0.1 POST \"/api/login\" 200 "), std::string::npos) << first;
  EXPECT_NE(first.find(" 127.0.0.1 GET \"/api/me\" 200 "), std::string::npos) << first;
  EXPECT_NE(first.find(" 127.0.0.1 GET \"/nothing\" 404 0 "), std::string::npos) << first;
  EXPECT_EQ(first.find(token), std::string::npos) << first;
  EXPECT_EQ(first.find("pass-word-1"), std::string::npos) << first;

  std::filesystem::rename(log, log + ".1");
  ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(log); }, std::chrono::seconds(60)));
  EXPECT_EQ(call(c, "GET", "/api/me", token).status, 200);
  EXPECT_TRUE(testing::WaitUntil([&] { return lines(testing::Slurp(log)) == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(testing::Slurp(log + ".1"), first);
}

// /healthz says whether the database answers; /metrics counts requests by
// endpoint and status, and is for the networks named only.
TEST(Observe, HealthAndMetrics) {
  TempDir tmp;
  auto good = OpenDb(tmp.path() + "/accounts.db");
  BrokenDb broken;
  struct Case {
    Db* db;
    std::string from;
    int health, metrics;
  } cases[] = {{good.get(), "127.0.0.0/8", 200, 200}, {&broken, "10.0.0.0/8,::1", 503, 403}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from);
    Accounts accounts(*k.db);
    if (k.db == good.get()) accounts.Migrate(1'800'000'000, 100);
    HttpServer svr;
    ObserveOptions o;
    for (const auto& n : {k.from.substr(0, k.from.find(',')), k.from.substr(k.from.find(',') + 1)}) {
      o.metricsFrom.push_back(*ParseNetwork(n));
    }
    o.hashLane = Mount(svr, accounts, {});
    MountObserve(svr, *k.db, o);
    Running running(svr);
    httplib::Client c("127.0.0.1", running.port());
    EXPECT_EQ(call(c, "GET", "/api/me").status, 401);
    EXPECT_EQ(call(c, "GET", "/healthz").status, k.health);
    auto m = c.Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, k.metrics);
    if (k.metrics != 200) {
      EXPECT_EQ(m->body.find("velmorine_"), std::string::npos);
      continue;
    }
    for (const std::string line : {"velmorine_requests_total{endpoint=\"/api/me\",status=\"401\"} 1\n",
                                   "velmorine_requests_total{endpoint=\"/healthz\",status=\"200\"} 1\n",
                                   "velmorine_request_duration_seconds_bucket{endpoint=\"/api/me\",le=\"+Inf\"} 1\n",
                                   "velmorine_request_duration_seconds_count{endpoint=\"/api/me\"} 1\n",
                                   "# TYPE velmorine_open_connections gauge\nvelmorine_open_connections ",
                                   "velmorine_password_hashes_waiting 0\n",
                                   "velmorine_db_waiting 0\n"}) {
      EXPECT_NE(m->body.find(line), std::string::npos) << line << m->body;
    }
  }
}

TEST(Failure, ADatabaseThatFailsIsA503InTheApisShape) {
  BrokenDb db;
  Accounts accounts(db);
  HttpServer svr;
  Mount(svr, accounts, {});
  Answer a;
  {
    Running running(svr);
    httplib::Client c("127.0.0.1", running.port());
    a = call(c, "GET", "/api/me", "token");
  }
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["error"], "unavailable");
  EXPECT_FALSE(a.body["message"].get<std::string>().empty());
}

// A PostgreSQL cluster of a test's own, which it may stop, let go on and
// restart without harm to the others.
class OwnCluster {
 public:
  OwnCluster() : state_(tmp_.path() + "/state") {
    if (!testing::Shell(std::string(PGCLUSTER) + " start " + state_ + " > /dev/null")) return;
    std::ifstream in(state_);
    std::getline(in, admin_);
  }
  ~OwnCluster() {
    run("resume");
    run("stop");
  }
  // A fresh database in it; empty without PostgreSQL.
  std::string Database() {
    const auto at = admin_.find("/postgres?");
    if (at == std::string::npos) return "";
    OpenDb(admin_, 1)->Query("CREATE DATABASE accounts");
    return admin_.substr(0, at) + "/accounts" + admin_.substr(at + 9);
  }
  bool run(const std::string& what) {
    return admin_.empty() || testing::Shell(std::string(PGCLUSTER) + " " + what + " " + state_ + " > /dev/null");
  }

 private:
  TempDir tmp_;
  std::string state_, admin_;
};

// A database server that stops answering (stopped by SIGSTOP: its
// connections are taken, nothing comes back) costs a request that needs it
// a bounded wait for a connection, then a 503 with Retry-After; requests
// that need none are answered meanwhile; and stopping the service does not
// wait for the statements that hang.
TEST(Database, AHungPostgresHoldsUpOnlyWhatNeedsIt) {
  OwnCluster cluster;
  const std::string where = cluster.Database();
  SKIP_WITHOUT_POSTGRES(where);
  DbOptions o;
  o.connections = 2;
  o.statementTimeout = std::chrono::hours(1);  // the hung ones stay hung until the stop
  o.lendWait = std::chrono::milliseconds(100);
  o.most = 4;
  auto db = OpenDb(where, o);
  Accounts accounts(*db);
  accounts.Migrate(1'800'000'000, 100);
  const std::string salt = RandomToken(16);
  accounts.Put({"hal@example.org", salt, PasswordHash("secret", salt, 1 << 10), "active"});
  HttpOptions h;
  h.workers = 8;
  auto svr = std::make_unique<HttpServer>(h);
  ServiceOptions so;
  so.scryptN = 1 << 10;
  Mount(*svr, accounts, so);
  MountObserve(*svr, *db, {});
  const int port = svr->Bind("127.0.0.1", 0);
  std::thread running([&] { svr->Run(); });
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600);
  const std::string token =
      call(c, "POST", "/api/login", "", {{"email", "hal@example.org"}, {"password", "secret"}}).body["session"];
  ASSERT_FALSE(token.empty());

  ASSERT_TRUE(cluster.run("pause"));
  // Two requests take both connections, and hang.
  std::vector<std::thread> hung;
  for (int i = 0; i < 2; ++i) {
    hung.emplace_back([&] {
      httplib::Client mine("127.0.0.1", port);
      mine.set_read_timeout(3600);
      call(mine, "GET", "/api/me", token);
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return db->Stats().lent == 2; }, std::chrono::seconds(60)));
  // More than the workers ask at once: each that needs the database is
  // answered 503 and told when to come back...
  std::vector<std::thread> burst;
  std::atomic<int> unavailable{0};
  for (int i = 0; i < 12; ++i) {
    burst.emplace_back([&] {
      httplib::Client mine("127.0.0.1", port);
      mine.set_read_timeout(600);
      const Answer a = call(mine, "GET", "/api/me", token);
      unavailable += a.status == 503 && a.retryAfter == "1" && a.body["error"] == "unavailable";
    });
  }
  // ...the health check says the database does not answer...
  EXPECT_EQ(call(c, "GET", "/healthz").status, 503);
  // ...and those that need none are answered as ever.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(call(c, "GET", "/nothing").status, 404);
    EXPECT_EQ(call(c, "POST", "/api/login", "", {{"email", 42}}).status, 400);
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(unavailable, 12);
  EXPECT_EQ(db->Stats().lent, 2);  // the hung ones still hang

  // The stop ends them: the workers are joined, not left waiting an hour.
  svr->Stop();
  db->Abort();
  running.join();
  svr.reset();
  for (auto& t : hung) t.join();
  EXPECT_EQ(db->Stats().lent, 0);
}

// A pooled connection that a restart of the database server ended is made
// again when next lent: the request it serves is answered, not refused.
TEST(Database, PooledConnectionsEndedByARestartAreMadeAgain) {
  OwnCluster cluster;
  const std::string where = cluster.Database();
  SKIP_WITHOUT_POSTGRES(where);
  auto db = OpenDb(where, 2);
  Accounts accounts(*db);
  accounts.Migrate(1'800'000'000, 100);
  accounts.Put({"ray@example.org", "s", "h", "active"});
  auto found = [&]() -> std::string {
    try {
      auto a = accounts.Find("ray@example.org");
      return a ? a->status : "none";
    } catch (const DbError& e) {
      return e.what();
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> both;  // each connection of the pool in use once
    std::vector<std::string> seen(2);
    for (int i = 0; i < 2; ++i) both.emplace_back([&, i] { seen[i] = found(); });
    for (auto& t : both) t.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"active", "active"}));
    ASSERT_TRUE(cluster.run("restart"));
  }
  EXPECT_EQ(found(), "active");
}

// SQLite: a write that waits for another process's lock holds up no read,
// which goes on beside it on a connection of its own.
TEST(Database, SqliteReadsGoOnWhileAWriteWaitsForTheLock) {
  TempDir tmp;
  const std::string file = tmp.path() + "/accounts.db";
  DbOptions o;
  o.statementTimeout = std::chrono::hours(1);  // the write waits until the other lets go
  o.lendWait = std::chrono::milliseconds(100);
  auto db = OpenDb(file, o);
  Accounts accounts(*db);
  accounts.Migrate(1'800'000'000, 100);
  accounts.Put({"sol@example.org", "s", "h", "active"});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread write([&] { accounts.Put({"tom@example.org", "s", "h", "active"}); });
  ASSERT_TRUE(testing::WaitUntil([&] { return db->Stats().lent == 1; }, std::chrono::seconds(60)));
  std::string seen;
  try {
    auto a = accounts.Find("sol@example.org");
    seen = a ? a->status : "none";
  } catch (const DbError& e) {
    seen = e.what();
  }
  EXPECT_EQ(seen, "active");
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  write.join();
  sqlite3_close(other);
  EXPECT_TRUE(accounts.Find("tom@example.org"));
}

// Requests the service refuses before any database or password work: on a
// database where every statement fails, they are 400, never 503.
TEST(Bounds, BodiesThatAreNotTheRequestsAre400BeforeAnyWork) {
  BrokenDb db;
  Accounts accounts(db);
  HttpServer svr;
  Mount(svr, accounts, {});
  Running running(svr);
  httplib::Client c("127.0.0.1", running.port());
  const std::string longAddress = std::string(255 - std::string("@example.org").size(), 'a') + "@example.org";
  struct Case {
    std::string path, body;
  };
  const std::vector<Case> cases = {
      {"/api/login", "not json"},
      {"/api/login", "[]"},
      {"/api/login", R"({"email":"a@example.org"})"},
      {"/api/login", R"({"email":42,"password":"x"})"},
      {"/api/login", R"({"email":"a@example.org","password":"x","admin":"yes"})"},
      {"/api/login", R"({"email":")" + longAddress + R"(","password":"x"})"},
      {"/api/login", R"({"email":"a@example.org","password":")" + std::string(2000, 'p') + R"("})"},
      {"/api/register", "not json"},
      {"/api/register", R"({"email":"a@example.org","password":["x"]})"},
      {"/api/register", R"({"email":")" + longAddress + R"(","password":"secret"})"},
      {"/api/launch", "not json"},
      {"/api/launch", "[]"},
      {"/api/launch", R"({"game":42})"},
      {"/api/launch", R"({"game":"g"})"},
      {"/api/ticket", R"({"ticket":null})"},
  };
  for (const auto& k : cases) {
    auto r = c.Post(k.path.c_str(), {{"Authorization", "Bearer t"}}, k.body, "application/json");
    ASSERT_TRUE(r) << k.path << " " << k.body;
    EXPECT_EQ(r->status, 400) << k.path << " " << k.body;
    EXPECT_EQ(json::parse(r->body, nullptr, false)["error"], "invalid") << k.body;
  }
}

// The HTTP layer's bounds on what one request may make the server hold.
TEST(Bounds, OversizedBodiesAndHeadsAreRefusedBeforeTheyAreRead) {
  HttpServer svr;
  svr.Handle("POST", "/api/echo", [](const Request& req, Response& res) { res.body = req.body; });
  Running running(svr);
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "X-Line-" + std::to_string(i) + ": x\r\n";
  struct Case {
    std::string request, statusLine;
  };
  const std::vector<Case> cases = {
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK"},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(65536, '['),
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(8192, '[') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /api/echo HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /api/echo HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& k : cases) {
    Raw r(running.port());
    ASSERT_TRUE(r.Send(k.request));
    r.Ended(std::chrono::seconds(60));
    EXPECT_TRUE(r.answer().starts_with(k.statusLine + "\r\n")) << k.statusLine << " got " << r.answer();
  }
}

// A body whose length cannot be told (a transfer coding other than chunked
// alone) is refused and its connection closed, or its bytes would be read
// as the next request; so is an HTTP/1.1 request without one Host.
TEST(Bounds, BodiesOfUnknownLengthAndRequestsWithoutAHostAreRefused) {
  HttpServer svr;
  svr.Handle("POST", "/api/echo", [](const Request& req, Response& res) { res.body = req.body; });
  Running running(svr);
  // What a body of unknown length would smuggle in: a request of its own.
  const std::string smuggled = "GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [&](const std::string& headers) {
    return "POST /api/echo HTTP/1.1\r\n" + headers + "\r\n" + smuggled;
  };
  struct Case {
    std::string request, answer;  // the whole answer, or its first line when refused
  };
  const std::vector<Case> cases = {
      {post("Host: x\r\nTransfer-Encoding: gzip\r\n"), "HTTP/1.1 400 Bad Request"},
      {post("Host: x\r\nTransfer-Encoding: identity\r\n"), "HTTP/1.1 400 Bad Request"},
      {post("Host: x\r\nTransfer-Encoding: chunked, identity\r\n"), "HTTP/1.1 400 Bad Request"},
      {post("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n"), "HTTP/1.1 400 Bad Request"},
      {post("Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), "HTTP/1.1 400 Bad Request"},
      {post("Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"), "HTTP/1.1 400 Bad Request"},
      {post("Content-Length: 0\r\n"), "HTTP/1.1 400 Bad Request"},
      {post("Host: x\r\nHost: y\r\nContent-Length: 0\r\n"), "HTTP/1.1 400 Bad Request"},
      // Taken: chunked alone, in any case; HTTP/1.0 needs no Host.
      {"POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"POST /api/echo HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& k : cases) {
    Raw r(running.port());
    ASSERT_TRUE(r.Send(k.request));
    EXPECT_TRUE(r.Ended(std::chrono::seconds(60))) << k.request;
    if (k.answer.ends_with("hello")) {
      EXPECT_EQ(r.answer(), k.answer) << k.request;
    } else {
      EXPECT_EQ(r.answer(), k.answer + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n") << k.request;
    }
  }
}

// One range at most, clamped to the file; a file of no bytes is answered
// with its length.
TEST(Files, RangesAndEmptyFiles) {
  TempDir pub;
  std::ofstream(pub.path() + "/f") << std::string(100, 'x');
  std::ofstream(pub.path() + "/empty");
  HttpServer svr;
  MountFiles(svr, std::filesystem::canonical(pub.path()).string(), 0);
  Running running(svr);
  httplib::Client c("127.0.0.1", running.port());
  c.set_read_timeout(60);
  std::string many = "bytes=0-9";
  for (int i = 0; i < 700; ++i) many += ",0-9";
  struct Case {
    std::string path, range;
    int status;
    std::string contentRange;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"/f", "", 200, "", 100},
      {"/f", "bytes=10-19", 206, "bytes 10-19/100", 10},
      {"/f", "bytes=2-99999999999", 206, "bytes 2-99/100", 98},
      {"/f", "bytes=90-", 206, "bytes 90-99/100", 10},
      {"/f", "bytes=-10", 206, "bytes 90-99/100", 10},
      {"/f", "bytes=-0", 416, "bytes */100", 0},
      {"/f", "bytes=100-", 416, "bytes */100", 0},
      {"/f", many, 200, "", 100},
      {"/f", "bytes=0-1,5-6", 200, "", 100},
      {"/empty", "", 200, "", 0},
      {"/empty", "bytes=0-", 416, "bytes */0", 0},
      {"/missing", "", 404, "", 0},
  };
  for (const auto& k : cases) {
    httplib::Headers h;
    if (!k.range.empty()) h.emplace("Range", k.range);
    auto r = c.Get(k.path.c_str(), h);
    ASSERT_TRUE(r) << k.path << " " << k.range.substr(0, 40);
    EXPECT_EQ(r->status, k.status) << k.range.substr(0, 40);
    EXPECT_EQ(r->get_header_value("Content-Range"), k.contentRange) << k.range.substr(0, 40);
    EXPECT_EQ(r->body.size(), k.length) << k.range.substr(0, 40);
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(k.length)) << k.range.substr(0, 40);
  }
}

// A connection kept open after a download, or one whose client reads a big
// download slowly, holds no buffer of its own, so that as many as the cap
// allows stay under the process's memory goal (at 64 KiB each, 3,000 of
// them did not).
TEST(Files, ConnectionsKeptOrReadingSlowlyHoldNoBuffer) {
  if (!kHeapCounted) GTEST_SKIP() << "the sanitizer's allocator counts what it holds differently";
  MoreDescriptors();
  TempDir pub;
  std::ofstream(pub.path() + "/f") << "hello-file";
  std::filesystem::resize_file((std::ofstream(pub.path() + "/big"), pub.path() + "/big"), 64 << 20);
  HttpOptions h;
  h.idleTimeout = h.sendTimeout = std::chrono::minutes(10);  // the held ones stay, however slow the machine
  HttpServer svr(h);
  MountFiles(svr, std::filesystem::canonical(pub.path()).string(), 0);
  Running running(svr);
  struct Case {
    const char* name;
    std::string request, until;
  } cases[] = {
      // The second answer comes once the first is wholly sent.
      {"kept after a download", "GET /f HTTP/1.1\r\nHost: x\r\n\r\nGET /none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
      {"reading slowly", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    constexpr size_t kConnections = 1000;
    std::vector<std::unique_ptr<Raw>> held;
    held.reserve(kConnections);
    const size_t before = HeapInUse();
    for (size_t i = 0; i < kConnections; ++i) {
      held.push_back(std::make_unique<Raw>(running.port(), 4096));
      ASSERT_TRUE(held.back()->Send(c.request));
    }
    for (auto& r : held) ASSERT_TRUE(r->Until(c.until, std::chrono::seconds(60))) << r->answer();
    const size_t each = (HeapInUse() - before) / kConnections;
    EXPECT_LT(each, size_t{8} << 10) << c.name << ": bytes held per connection";
  }
}

// A client gone in the middle of its download, paced or not, costs the
// server that connection and nothing else.
TEST(Files, AClientGoneMidDownloadLeavesTheServerServing) {
  TempDir pub;
  std::filesystem::resize_file((std::ofstream(pub.path() + "/big"), pub.path() + "/big"), 32 << 20);
  for (const int64_t rate : {int64_t{0}, int64_t{1} << 20}) {
    HttpServer svr;
    MountFiles(svr, std::filesystem::canonical(pub.path()).string(), rate);
    Running running(svr);
    for (int i = 0; i < 4; ++i) {
      Raw gone(running.port(), 4096);
      ASSERT_TRUE(gone.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(gone.Until("HTTP/1.1 200 ", std::chrono::seconds(60)));
    }
    Raw fresh(running.port());
    ASSERT_TRUE(fresh.Send("GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(fresh.Ended(std::chrono::seconds(60)));
    EXPECT_TRUE(fresh.answer().starts_with("HTTP/1.1 404 ")) << rate << ": " << fresh.answer();
  }
}

// An answer that ends its connection reaches the client whole, even when
// the client sent more after its request (a request crossing the answer):
// the connection is not reset under the answer's tail.
TEST(Files, ALastAnswerIsWholeWhateverTheClientSendsAfter) {
  TempDir pub;
  const int64_t size = 8 << 20;  // more than the sockets' buffers hold
  std::filesystem::resize_file((std::ofstream(pub.path() + "/big"), pub.path() + "/big"), size);
  HttpServer svr;
  MountFiles(svr, std::filesystem::canonical(pub.path()).string(), 0);
  Running running(svr);
  Raw raw(running.port(), 4096);
  ASSERT_TRUE(raw.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The answer has begun: the request was read, and what follows is not.
  ASSERT_TRUE(raw.Until("HTTP/1.1 200 ", std::chrono::seconds(60)));
  ASSERT_TRUE(raw.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(raw.Ended(std::chrono::seconds(60)));
  const auto head = raw.answer().find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(raw.received(), static_cast<int64_t>(head + 4) + size);
}

// Each kind of answer leads on to the connection's next request: a body
// sent once the server said "100 Continue", an answer the client's socket
// does not take at once, a file too big to go out at once, paced or not.
TEST(Files, EveryKindOfAnswerLeadsToTheNextRequest) {
  TempDir pub;
  const size_t size = 256 << 10;
  std::ofstream(pub.path() + "/f") << std::string(size, 'x');
  HttpOptions h;
  h.inlineFileBytes = 4096;
  for (const int64_t rate : {int64_t{0}, int64_t{4} << 20}) {
    SCOPED_TRACE(rate);
    HttpServer svr(h);
    svr.Handle("POST", "/api/echo", [](const Request& req, Response& res) { res.body = req.body; });
    MountFiles(svr, std::filesystem::canonical(pub.path()).string(), rate);
    Running running(svr);
    Raw raw(running.port(), 4096);
    ASSERT_TRUE(raw.Send("POST /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    ASSERT_TRUE(raw.Until("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::seconds(60)));
    ASSERT_TRUE(raw.Send("hello"));
    ASSERT_TRUE(raw.Until("\r\n\r\nhello", std::chrono::seconds(60))) << raw.answer();
    ASSERT_TRUE(raw.Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\nGET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(raw.Until("HTTP/1.1 404 ", std::chrono::seconds(60)));
    const std::string& a = raw.answer();
    const size_t file = a.find("HTTP/1.1 200 ", a.find("hello")), body = a.find("\r\n\r\n", file) + 4;
    ASSERT_NE(file, std::string::npos);
    EXPECT_EQ(a.find("HTTP/1.1 404 "), body + size);
    EXPECT_TRUE(raw.Ended(std::chrono::seconds(60)));
  }
}

// A suffix range whose length is negative is no range: never an answer
// with a Content-Range past the end and a negative Content-Length.
TEST(Files, ANegativeSuffixIsNoRange) {
  const ByteRange r = ParseRange("bytes=--5", 100);
  EXPECT_TRUE(r.kind != ByteRange::Part || (0 <= r.first && r.first <= r.last && r.last < 100))
      << r.first << "-" << r.last;
  TempDir pub;
  std::ofstream(pub.path() + "/f") << std::string(100, 'x');
  HttpServer svr;
  MountFiles(svr, std::filesystem::canonical(pub.path()).string(), 0);
  Running running(svr);
  Raw raw(running.port());
  ASSERT_TRUE(raw.Send("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=--5\r\nConnection: close\r\n\r\n"));
  raw.Ended(std::chrono::seconds(60));
  EXPECT_EQ(raw.answer().find("Content-Length: -"), std::string::npos) << raw.answer();
}

// Command lines the service will not run are refused at start, with a word
// on what is wrong, rather than served with something silently ignored.
TEST(CommandLine, WhatCannotBeServedIsRefusedAtStart) {
  TempDir tmp;
  const std::string db = tmp.path() + "/accounts.db";
  std::ofstream(tmp.path() + "/notes.txt") << "not a database";
  struct Case {
    std::vector<std::string> args;
    std::string says;
    int status = 2;
  };
  const std::vector<Case> cases = {
      {{"serve", "--db", db, "--trusted-proxy", "localhost"}, "--trusted-proxy localhost: not an address"},
      {{"serve", "--db", db, "--trusted-proxy", "127.0.0.1,proxy.example.org"}, "proxy.example.org: not an address"},
      {{"serve", "--db", db, "--trusted-proxy", "10.0.0.0/33"}, "10.0.0.0/33: not an address"},
      {{"serve", "--db", db, "--trusted-proxy", "10.0.0.0/"}, "10.0.0.0/: not an address"},
      {{"serve", "--db", db, "--trusted-proxies", "127.0.0.1"}, "unknown option --trusted-proxies"},
      {{"serve", "--db", db, "--port"}, "--port needs a value"},
      {{"ban", "--db", db, "--status", "x", "a@example.org"}, "unknown option --status"},
      {{"serve", "--db", db, "--session-days", "0.5"}, "--session-days 0.5: not a whole number from 1 to 3650"},
      {{"serve", "--db", db, "--port", "99999"}, "--port 99999: not a whole number from 0 to 65535"},
      {{"serve", "--db", db, "--port", "-1"}, "--port -1: not a whole number"},
      {{"serve", "--db", db, "--threads", "8x"}, "--threads 8x: not a whole number"},
      {{"serve", "--db", tmp.path() + "/notes.txt"}, tmp.path() + "/notes.txt: file is not a database", 1},
      {{"serve", "--db", tmp.path() + "/none/accounts.db"}, tmp.path() + "/none/accounts.db: unable to open", 1},
      // A download holds two descriptors, a request one.
      {{"serve", "--db", db, "--max-connections", "300", "--publish", tmp.path(), "--db-connections", "4"},
       "--max-connections 300: the descriptor limit (ulimit -n) is 512, room for 222 connections at two"},
      {{"serve", "--db", db, "--max-connections", "500", "--db-connections", "4"},
       "--max-connections 500: the descriptor limit (ulimit -n) is 512, room for 444 connections"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> argv = {"prlimit", "--nofile=512:512", "timeout", "60", SERVER};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const std::string log = tmp.path() + "/out.log";
    std::filesystem::remove(log);
    testing::Peer run(argv, log);
    EXPECT_EQ(run.Wait(), k.status) << k.says;
    EXPECT_NE(testing::Slurp(log).find(k.says), std::string::npos) << testing::Slurp(log);
  }
}

// The administrator's commands on a SQLite file: each says what it could
// not do, and none does another's work (add never replaces an account,
// activate never lifts a ban).
TEST(CommandLine, AdminCommands) {
  TempDir tmp;
  const std::string db = tmp.path() + "/accounts.db";
  struct Step {
    std::string command;  // after "velmorine-server", with --db
    int status;
    std::string output;   // what it printed, both streams
  };
  const std::vector<Step> steps = {
      {"add ana@example.org secret", 0, ""},
      {"add ' Ana@Example.org' other", 1, "velmorine-server: ana@example.org: an account exists already"},
      {"add bo@example.org", 2, "velmorine-server: no password given"},
      {"add cy@example.org secret", 0, ""},
      {"ban ana@example.org", 0, ""},
      {"add ana@example.org other", 1, "velmorine-server: ana@example.org: an account exists already"},
      {"activate ana@example.org", 1, "velmorine-server: ana@example.org is banned: unban lets it in again"},
      {"list --status banned", 0, "ana@example.org banned\n"},
      {"unban ana@example.org", 0, ""},
      {"unban ana@example.org", 0, ""},
      {"unban nobody@example.org", 1, "velmorine-server: no account nobody@example.org"},
      {"list", 0, "ana@example.org active\ncy@example.org active\n"},
      {"list --status pending", 0, ""},
      {"list --status gone", 2, "velmorine-server: --status gone: pending, active or banned"},
      {"reset-password ana@example.org fresh", 0, ""},
      {"reset-password nobody@example.org fresh", 1, "velmorine-server: no account nobody@example.org"},
      {"delete cy@example.org", 0, ""},
      {"delete cy@example.org", 1, "velmorine-server: no account cy@example.org"},
      {"list", 0, "ana@example.org active\n"},
  };
  const std::string log = tmp.path() + "/out.log";
  for (const auto& s : steps) {
    std::filesystem::remove(log);
    const size_t verb = std::min(s.command.find(' '), s.command.size());
    const int status = std::system((std::string(SERVER) + " " + s.command.substr(0, verb) + " --db " + db +
                                    s.command.substr(verb) + " < /dev/null > " + log + " 2>&1")
                                       .c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, s.status) << s.command;
    EXPECT_TRUE(testing::Slurp(log).starts_with(s.output)) << s.command << ": " << testing::Slurp(log);
    EXPECT_EQ(s.output.empty(), testing::Slurp(log).empty()) << s.command << ": " << testing::Slurp(log);
  }
  // The password a reset gave, the other read from standard input; a reset
  // ends the account's sessions.
  auto d = OpenDb(db, 1);
  Accounts accounts(*d);
  accounts.AddSession("t", "ana@example.org", "pc", 1LL << 40);
  ASSERT_TRUE(testing::Shell("printf 'from stdin\\n' | " + std::string(SERVER) + " reset-password --db " + db +
                             " ana@example.org"));
  const auto a = accounts.Find("ana@example.org");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hash, PasswordHash("from stdin", a->salt, ServiceOptions{}.scryptN));
  EXPECT_FALSE(accounts.Session("t", 0));
  // A sign-in that checked the old password before the reset, or the
  // account before its deletion, gets no session after it: its session
  // would outlive the reset (or serve whoever is given the address next).
  const std::string checkedBefore = "hash of the password before";
  EXPECT_FALSE(accounts.SignedIn("late", "ana@example.org", "pc", 1LL << 40, checkedBefore));
  EXPECT_FALSE(accounts.Session("late", 0));
  EXPECT_TRUE(accounts.SignedIn("now", "ana@example.org", "pc", 1LL << 40, a->hash));
  EXPECT_TRUE(accounts.Session("now", 0));
  ASSERT_TRUE(accounts.Delete("ana@example.org"));
  EXPECT_FALSE(accounts.SignedIn("gone", "ana@example.org", "pc", 1LL << 40, a->hash));
  EXPECT_FALSE(accounts.Session("gone", 0));
}

// Without --max-connections, the cap is what the descriptor limit holds,
// said at start.
TEST(CommandLine, TheDefaultCapIsLoweredToWhatTheLimitHolds) {
  TempDir tmp;
  const std::string log = tmp.path() + "/out.log";
  testing::Peer run({"prlimit", "--nofile=512:512", SERVER, "serve", "--db", tmp.path() + "/accounts.db", "--port",
                     std::to_string(testing::FreePort()), "--db-connections", "4"},
                    log);
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::Slurp(log).find("ready") != std::string::npos; },
                                 std::chrono::seconds(60)));
  EXPECT_TRUE(testing::Slurp(log).starts_with("velmorine-server: at most 444 connections, not 10000: the descriptor "
                                              "limit (ulimit -n) is 512"))
      << testing::Slurp(log);
}

// Where it listens, said as a URL a client can use.
TEST(CommandLine, TheReadyLineIsAUrl) {
  TempDir tmp;
  struct Case {
    std::string addr, host;
  };
  for (const Case& k : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::", "[::]"}}) {
    const int port = testing::FreePort();
    const std::string log = tmp.path() + "/" + std::to_string(port) + ".log";
    testing::Peer run({SERVER, "serve", "--db", tmp.path() + "/accounts.db", "--addr", k.addr, "--port", std::to_string(port)},
                      log);
    const std::string line = "ready http://" + k.host + ":" + std::to_string(port) + "/\n";
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::Slurp(log).find("ready") != std::string::npos; },
                                   std::chrono::seconds(60)));
    EXPECT_EQ(testing::Slurp(log), line);
  }
}

// nginx in front of service processes on these ports, as README sets it
// up (round robin, kept connections), saying which one answered in
// X-Upstream.
std::unique_ptr<testing::Peer> Nginx(const std::string& d, int front, const std::vector<int>& upstreams,
                                     const std::string& serverOptions = "") {
  std::filesystem::create_directories(d + "/tmp");
  std::ofstream conf(d + "/nginx.conf");
  conf << "worker_processes 1;\nerror_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n  access_log off;\n"
       << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp; fastcgi_temp_path " << d
       << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n  upstream accounts {";
  for (int p : upstreams) conf << " server 127.0.0.1:" << p << serverOptions << ";";
  conf << " keepalive 16; }\n"
       << "  server {\n    listen 127.0.0.1:" << front << ";\n"
       << "    location /api/ {\n      proxy_pass http://accounts;\n      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
       << "      proxy_next_upstream error timeout non_idempotent;\n"
       << "      add_header X-Upstream $upstream_addr always;\n    }\n  }\n}\n";
  conf.close();
  return std::make_unique<testing::Peer>(
      std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; user root;"},
      d + "/stdout.log");
}

// Two service processes on one PostgreSQL database behind nginx (round
// robin): one account space whichever process answers.
TEST(TwoInstances, BehindNginxServeOneAccountSpace) {
  TempDir tmp;
  const std::string where = FreshDatabase("postgresql", tmp.path());
  SKIP_WITHOUT_POSTGRES(where);
  // The admin commands take an address in any case and keep its one form.
  ASSERT_TRUE(testing::Shell(std::string(SERVER) + " add --db '" + where + "' ' Ana@Example.ORG' secret"));
  const int a = testing::FreePort(), b = testing::FreePort(), front = testing::FreePort();
  auto instance = [&](int port, const std::string& log) {
    return std::make_unique<testing::Peer>(
        std::vector<std::string>{SERVER, "serve", "--db", where, "--port", std::to_string(port), "--trusted-proxy",
                                 "127.0.0.1"},
        tmp.path() + "/" + log);
  };
  auto first = instance(a, "a.log");
  auto second = instance(b, "b.log");
  const std::string d = tmp.path() + "/nginx";
  auto nginx = Nginx(d, front, {a, b});
  ASSERT_TRUE(testing::WaitForPort(a) && testing::WaitForPort(b) && testing::WaitForPort(front))
      << testing::Slurp(tmp.path() + "/a.log") << testing::Slurp(d + "/stdout.log");

  httplib::Client through("127.0.0.1", front), toA("127.0.0.1", a), toB("127.0.0.1", b);
  Answer in = call(through, "POST", "/api/login", "", {{"device", "pc"}, {"email", "ana@example.org"}, {"password", "secret"}});
  ASSERT_EQ(in.status, 200) << in.body.dump();
  const std::string token = in.body["session"];
  std::set<std::string> answeredBy;
  for (int i = 0; i < 4; ++i) {
    Answer me = call(through, "GET", "/api/me", token);
    EXPECT_EQ(me.status, 200);
    answeredBy.insert(me.upstream);
  }
  EXPECT_EQ(answeredBy.size(), 2u);  // both processes answered
  EXPECT_EQ(call(toA, "GET", "/api/me", token).status, 200);
  EXPECT_EQ(call(toB, "GET", "/api/me", token).status, 200);

  const json ticket = {{"ticket", call(through, "POST", "/api/launch", token, {{"game", "g"}, {"version", "1"}})
                                      .body["ticket"]}};
  EXPECT_EQ(call(toB, "POST", "/api/ticket", "", ticket).status, 200);
  EXPECT_EQ(call(toA, "POST", "/api/ticket", "", ticket).status, 401);

  // Failures counted by either process hold up sign-ins at both. Each is
  // counted before its password hash, so the one-second wait after the
  // fifth may be over by the time it is answered: the count is read, then
  // taken to the lockout, rather than raced against the clock.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call(through, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "wrong"}}).status, 401);
  }
  auto db = OpenDb(where, 1);
  EXPECT_EQ(db->Query("SELECT count FROM strikes WHERE key = 'login:email:ana@example.org'"), (Rows{{"5"}}));
  db->Query("UPDATE strikes SET count = 10 WHERE key = 'login:email:ana@example.org'");
  EXPECT_EQ(call(toA, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "secret"}}).status, 429);
  EXPECT_EQ(call(toB, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "secret"}}).status, 429);

  EXPECT_EQ(call(through, "POST", "/api/logout", token).status, 204);
  EXPECT_EQ(call(toA, "GET", "/api/me", token).status, 401);
  EXPECT_EQ(call(toB, "GET", "/api/me", token).status, 401);
}


// Each of two processes behind nginx restarted in turn (SIGTERM, then
// started again) while clients keep asking for launch tickets, a POST that
// nginx passes on to the other process only when the first never ran it:
// every request is answered 200, and each process exits 0.
TEST(TwoInstances, ARollingRestartUnderLoadLosesNoRequest) {
  TempDir tmp;
  const std::string where = FreshDatabase("postgresql", tmp.path());
  SKIP_WITHOUT_POSTGRES(where);
  ASSERT_TRUE(testing::Shell(std::string(SERVER) + " add --db '" + where + "' ana@example.org secret"));
  const std::vector<int> ports = {testing::FreePort(), testing::FreePort()};
  const int front = testing::FreePort();
  int started = 0;
  auto instance = [&](int port) {
    return std::make_unique<testing::Peer>(
        std::vector<std::string>{SERVER, "serve", "--db", where, "--port", std::to_string(port), "--trusted-proxy",
                                 "127.0.0.1"},
        tmp.path() + "/" + std::to_string(++started) + ".log");
  };
  std::vector<std::unique_ptr<testing::Peer>> processes;
  for (int p : ports) processes.push_back(instance(p));
  auto nginx = Nginx(tmp.path() + "/nginx", front, ports, " max_fails=1 fail_timeout=1s");
  for (int p : ports) ASSERT_TRUE(testing::WaitForPort(p)) << testing::Slurp(tmp.path() + "/1.log");
  ASSERT_TRUE(testing::WaitForPort(front));
  httplib::Client signIn("127.0.0.1", front);
  const std::string token =
      call(signIn, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "secret"}}).body["session"];
  ASSERT_FALSE(token.empty());

  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::mutex mu;
  std::set<std::string> by;  // who answered since last cleared
  std::string firstFailure;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", front);
      c.set_read_timeout(60);
      while (!done) {
        const Answer a = call(c, "POST", "/api/launch", token, {{"game", "g"}, {"version", "1"}});
        std::lock_guard lock(mu);
        if (a.status == 200 && a.body.contains("ticket")) {
          ++answered;
          by.insert(a.upstream);
        } else if (failed++ == 0) {
          firstFailure = std::to_string(a.status) + " " + a.body.dump();
        }
      }
    });
  }
  // Answered by both processes, as nginx sees them.
  auto bothAnswer = [&] {
    {
      std::lock_guard lock(mu);
      by.clear();
    }
    return testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      return by.size() == 2;
    }, std::chrono::seconds(60));
  };
  ASSERT_TRUE(bothAnswer());
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(::kill(processes[i]->pid(), SIGTERM), 0);
    EXPECT_EQ(processes[i]->Wait(), 0);
    processes[i] = instance(ports[i]);
    ASSERT_TRUE(testing::WaitForPort(ports[i]));
    EXPECT_TRUE(bothAnswer());
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(failed, 0) << firstFailure;
}

}  // namespace
}  // namespace velmorine::server
