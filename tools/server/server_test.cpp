// The account service on both back ends: the API's flow, expiry, the
// slowing and refusing of repeated failures, one-time tickets under
// concurrent redemption, schema migration, and two processes behind nginx
// serving one account space.
#include <atomic>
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
#include "tools/server/service.h"

namespace velmorine::server {
namespace {

using nlohmann::json;
using testing::TempDir;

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
  if (!forwardedFor.empty()) h.emplace("X-Forwarded-For", forwardedFor);
  auto r = method == "GET" ? cli.Get(path.c_str(), h)
                           : cli.Post(path.c_str(), h, body.is_null() ? "" : body.dump(), "application/json");
  if (!r) return {};
  return {r->status, json::parse(r->body, nullptr, false), r->get_header_value("Retry-After"),
          r->get_header_value("X-Upstream")};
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
    svr_->stop();
    thread_.join();
  }

  // Starts the service with these options, on the test's clock and a cheap
  // password hash.
  void start(ServiceOptions o = {}) {
    o.now = [this] { return clock_.load(); };
    o.scryptN = 1 << 10;
    stop();
    svr_ = std::make_unique<httplib::Server>();
    Mount(*svr_, *accounts_, o);
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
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
  std::string where_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Accounts> accounts_;
  std::atomic<int64_t> clock_{1'800'000'000};
  std::unique_ptr<httplib::Server> svr_;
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

  ASSERT_TRUE(accounts_->SetStatus("ana@example.org", "banned"));
  EXPECT_EQ(call(c, "GET", "/api/me", token).body["error"], "banned");
  ASSERT_TRUE(accounts_->SetStatus("ana@example.org", "active"));

  EXPECT_EQ(call(c, "POST", "/api/logout", token).status, 204);
  Answer after = call(c, "GET", "/api/me", token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body["error"], "unauthorized");
  EXPECT_EQ(call(c, "GET", "/api/me", "not-a-session").status, 401);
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
  };
  const std::vector<Case> cases = {
      // Straight from the client: its own address, whatever it claims.
      {{}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 429},
      // Through our proxy: each forwarded client counted on its own...
      {{"127.0.0.1"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 401},
      // ...as the address our proxy saw: what the client put in front of it
      // does not count...
      {{"127.0.0.1"}, {"10.0.0.1, 10.0.0.7", "10.0.0.2,10.0.0.7", "10.0.0.7"}, 429},
      // ...and through a chain of our proxies, the nearest address none of
      // them is.
      {{"127.0.0.1", "10.0.0.9"}, {"10.0.0.1, 10.0.0.9", "10.0.0.1,10.0.0.9", "10.0.0.1"}, 429},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    db_->Query("DELETE FROM strikes");
    ServiceOptions o;
    o.loginPerClient = {2, 3, 900, 900};
    o.trustedProxies = cases[i].trusted;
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
  EXPECT_EQ(db_->Query("SELECT version FROM schema_version"), (Rows{{"2"}}));
  // A database from a newer server is not touched.
  db_->Query("UPDATE schema_version SET version = 99");
  EXPECT_THROW(accounts_->Migrate(clock_, 100), DbError);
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

TEST(Failure, ADatabaseThatFailsIsA503InTheApisShape) {
  BrokenDb db;
  Accounts accounts(db);
  httplib::Server svr;
  Mount(svr, accounts, {});
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  httplib::Client c("127.0.0.1", port);
  Answer a = call(c, "GET", "/api/me", "token");
  svr.stop();
  t.join();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["error"], "unavailable");
  EXPECT_FALSE(a.body["message"].get<std::string>().empty());
}

// Two service processes on one PostgreSQL database behind nginx (round
// robin): one account space whichever process answers.
TEST(TwoInstances, BehindNginxServeOneAccountSpace) {
  TempDir tmp;
  const std::string where = FreshDatabase("postgresql", tmp.path());
  SKIP_WITHOUT_POSTGRES(where);
  ASSERT_TRUE(testing::Shell(std::string(SERVER) + " add --db '" + where + "' ana@example.org secret"));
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
  std::filesystem::create_directories(d + "/tmp");
  std::ofstream(d + "/nginx.conf")
      << "worker_processes 1;\nerror_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp; fastcgi_temp_path " << d
      << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n"
      << "  upstream accounts { server 127.0.0.1:" << a << "; server 127.0.0.1:" << b << "; keepalive 16; }\n"
      << "  server {\n    listen 127.0.0.1:" << front << ";\n"
      << "    location /api/ {\n      proxy_pass http://accounts;\n      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n"
      << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      << "      add_header X-Upstream $upstream_addr always;\n    }\n  }\n}\n";
  testing::Peer nginx({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; user root;"}, d + "/stdout.log");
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

  // Failures counted by either process hold up sign-ins at both.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call(through, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "wrong"}}).status, 401);
  }
  EXPECT_EQ(call(toA, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "secret"}}).status, 429);
  EXPECT_EQ(call(toB, "POST", "/api/login", "", {{"email", "ana@example.org"}, {"password", "secret"}}).status, 429);

  EXPECT_EQ(call(through, "POST", "/api/logout", token).status, 204);
  EXPECT_EQ(call(toA, "GET", "/api/me", token).status, 401);
  EXPECT_EQ(call(toB, "GET", "/api/me", token).status, 401);
}

}  // namespace
}  // namespace velmorine::server
