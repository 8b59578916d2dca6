/*
 * Runs api::Client against a local raw HTTP server whose reply each test sets through reply_, then
 * checks both the client's results and the requests the server recorded. The cases cover how
 * refusals sort into the three error kinds, tokens that would inject header lines, the sorted JSON
 * body, when Authorization is sent, answers that cannot be decoded or are too large, and the
 * per-call limit.
 */
#include "api/client.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "tests/support/rawserver.h"

namespace velmorine::api {
namespace {

using testing::Answer;
using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : server_([this](const RawRequest& r, RawConn& c) { c.Write(reply_(r)); }) { unsetenv("http_proxy"); }
  Client client() {
    // The base path "/v/api/" ends in "/", as the Client constructor requires, so each call's
    // segment lands under it, e.g. "/v/api/me".
    return Client(boost::urls::url(boost::urls::parse_uri(server_.URL("/v/api/")).value()), "1.1.0");
  }
  // Default reply, 200 with an empty object; tests replace it before calling.
  std::function<std::string(const RawRequest&)> reply_ = [](const RawRequest&) { return Answer(200, "{}"); };
  RawServer server_;
};

TEST_F(ApiTest, RefusalsAreSortedByKind) {
  // Each case pairs a status and body with the single sentinel Is() must match (or none) and the
  // exact error text.
  struct Case {
    int status;
    std::string body;
    Err kind;  // null: a plain Error
    std::string text;
  } cases[] = {
      {401, R"({"error":"unauthorized","message":"Session expirée"})", ErrUnauthorized, "api: HTTP 401 unauthorized: Session expirée"},
      {401, R"({"error":"expired","message":"Reconnectez-vous"})", nullptr, "api: HTTP 401 expired: Reconnectez-vous"},
      {403, R"({"error":"pending","message":"m"})", ErrPendingOrBanned, "api: HTTP 403 pending: m"},
      {403, R"({"error":"banned"})", ErrPendingOrBanned, "api: HTTP 403 banned: "},
      {401, R"({"message":5,"error":"unauthorized"})", ErrUnauthorized, "api: HTTP 401 unauthorized: "},
      {401, R"({"error":[1],"message":"m"})", nullptr, "api: HTTP 401 : m"},
      {403, R"({"error":"forbidden"})", nullptr, "api: HTTP 403 forbidden: "},
      {426, "<html>upgrade</html>", ErrLauncherOutdated, "api: HTTP 426 : "},
      {500, "oops", nullptr, "api: HTTP 500 : "},
      {302, "", nullptr, "api: HTTP 302 : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    reply_ = [&](const RawRequest&) {
      // The 302 carries a Location header, so the last recorded target shows whether the redirect
      // was followed.
      return Answer(c.status, c.body, c.status == 302 ? std::vector<std::string>{"Location: /elsewhere"}
                                                      : std::vector<std::string>{});
    };
    auto r = client().Me(Context::Background(), "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->text(), c.text);
    const auto* e = As<Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    // Every kind is checked against every case, so a refusal matches exactly its own kind: a 401
    // with code "expired" matches none.
    for (const Err& k : {ErrUnauthorized, ErrPendingOrBanned, ErrLauncherOutdated}) {
      EXPECT_EQ(Is(r.error(), k), k == c.kind);
    }
  }
  EXPECT_EQ(server_.requests().back().target, "/v/api/me");  // the redirect was not followed
}

TEST_F(ApiTest, ATokenThatWouldAddHeaderLinesIsNotSent) {
  // Each token holds CR, LF, NUL or DEL; the length-5 constructor keeps the embedded NUL that a
  // plain literal would end at.
  for (const std::string& token : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\nX", std::string("tok\0x", 5), "tok\x7f"}) {
    auto r = client().Me(Context::Background(), token);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error()->text().find("header \"Authorization\" holds a control character"), std::string::npos)
        << r.error()->text();
  }
  // The header is refused before any request reaches the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiTest, LoginSendsSortedBodyWithoutToken) {
  reply_ = [](const RawRequest&) { return Answer(200, R"({"email":"a@b.fr","session":"s3cr3t","extra":1})"); };
  auto s = client().Login(Context::Background(), "a@b.fr", "p<&>\"w", "host");
  ASSERT_TRUE(s) << s.error()->text();
  // The unknown "extra" member is ignored, and Service is the client's own base URL.
  EXPECT_EQ(*s, (Session{"a@b.fr", "s3cr3t", client().Service()}));  // bound to the service that issued it
  const RawRequest r = server_.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v/api/login");
  EXPECT_EQ(r.body, R"({"device":"host","email":"a@b.fr","password":"p\u003c\u0026\u003e\"w"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("x-velmorine-launcher"), "1.1.0");
  // The server records header names in lower case, so this checks that no Authorization header was
  // sent in any casing.
  EXPECT_FALSE(r.headers.contains("authorization"));

  // A 204 with no body and an answer lacking "session" must both end in the same refusal.
  for (auto answer : {Answer(204, ""), Answer(200, R"({"email":"a@b.fr"})")}) {
    reply_ = [&](const RawRequest&) { return answer; };
    EXPECT_EQ(client().Login(Context::Background(), "a", "b", "c").error()->text(), "api: login returned no session");
  }
}

TEST_F(ApiTest, LaunchAndTheOthers) {
  reply_ = [](const RawRequest& r) {
    if (r.target.ends_with("launch")) return Answer(200, R"({"ticket":"t-1"})");
    if (r.target.ends_with("me")) return Answer(200, R"({"email":"a@b.fr","status":"active"})");
    return Answer(200, "not json at all");  // ignored by logout and register
  };
  Client c = client();
  EXPECT_EQ(c.Launch(Context::Background(), "tok", "demo", "1.2.0").value(), "t-1");
  RawRequest r = server_.requests().back();
  EXPECT_EQ(r.body, R"({"game":"demo","version":"1.2.0"})");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_EQ(c.Me(Context::Background(), "tok")->Email, "a@b.fr");
  EXPECT_EQ(server_.requests().back().method, "GET");
  EXPECT_EQ(c.Logout(Context::Background(), "tok"), nullptr);
  r = server_.requests().back();
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  // Logout sends no body, so it sends no Content-Type either.
  EXPECT_EQ(r.header("content-type"), "");
  EXPECT_EQ(c.Register(Context::Background(), "a@b.fr", "pw"), nullptr);
  r = server_.requests().back();
  EXPECT_EQ(r.body, R"({"email":"a@b.fr","password":"pw"})");
  EXPECT_FALSE(r.headers.contains("authorization"));
  // No token, no Authorization.
  EXPECT_TRUE(c.Me(Context::Background(), ""));
  EXPECT_FALSE(server_.requests().back().headers.contains("authorization"));

  // An empty ticket string counts as no ticket.
  reply_ = [](const RawRequest&) { return Answer(200, R"({"ticket":""})"); };
  EXPECT_EQ(c.Launch(Context::Background(), "tok", "demo", "1").error()->text(), "api: launch returned no ticket");
}

TEST_F(ApiTest, UndecodableAnswers) {
  Client c = client();
  reply_ = [](const RawRequest&) { return Answer(200, "<html>"); };
  for (const auto& [name, err] : std::vector<std::pair<std::string, Err>>{
           {"me", c.Me(Context::Background(), "t").error()},
           {"login", c.Login(Context::Background(), "a", "b", "c").error()},
           {"launch", c.Launch(Context::Background(), "t", "g", "1").error()}}) {
    // rfind from position 0 checks that the text starts with the prefix.
    EXPECT_EQ(err->text().rfind("api: " + name + ": decode response: json: ", 0), 0u) << err->text();
  }
  // Only the first MiB is read, so a larger answer cannot decode.
  reply_ = [](const RawRequest&) {
    // The string value alone is 1 MiB, so the kept prefix ends inside the string and the JSON
    // cannot parse.
    return Answer(200, R"({"email":"a","status":")" + std::string(1048576, 'x') + R"("})");
  };
  auto big = c.Me(Context::Background(), "t");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error()->text().rfind("api: me: decode response: ", 0), 0u);
  // A wrongly typed member is a decode error, just like unparsable JSON.
  reply_ = [](const RawRequest&) { return Answer(200, R"({"email":5})"); };
  EXPECT_EQ(c.Me(Context::Background(), "t").error()->text().rfind("api: me: decode response: json: ", 0), 0u);
}

TEST_F(ApiTest, EachCallHasItsLimit) {
  reply_ = [](const RawRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return Answer(200, "{}");
  };
  Client c = client();
  // Set after construction, so only the per-call context carries this 100 ms limit while the
  // server takes 700 ms.
  c.Limit = std::chrono::milliseconds(100);
  Err e = c.Logout(Context::Background(), "t");
  ASSERT_NE(e, nullptr);
  // The timeout shows both as the context's deadline error and as a NetError whose Timeout()
  // holds.
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e->text();
  const auto* ne = As<fetch::NetError>(e);
  ASSERT_NE(ne, nullptr);
  EXPECT_TRUE(ne->Timeout());
}

}  // namespace
}  // namespace velmorine::api
