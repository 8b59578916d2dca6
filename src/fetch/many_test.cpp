/*
 * Tests Many::Bytes against a local raw HTTP/1.1 server whose handler answers by path, and against
 * nginx over HTTPS/2 behind a delaying relay. The handler shares arrived_ and released_ with the
 * tests under mu_. That lets a test hold an answer until a condition holds, and lets the
 * destructor free every held handler before the server stops. The tests check per-index outcomes,
 * redirects, size limits, connection reuse, stalls, cancellation, the download cap and HTTP/2
 * streams sharing one connection.
 */
#include "fetch/many.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/delayproxy.h"
#include "tests/support/peer.h"
#include "tests/support/rawserver.h"

namespace velmorine::fetch {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;

// value() throws on a string that does not parse, which fails the test.
boost::urls::url url(const std::string& s) { return boost::urls::url(boost::urls::parse_uri(s).value()); }

// What a batch handed back, by index.
struct Outcomes {
  // Keyed by want index. insert_or_assign would let a second call overwrite the first, so calls
  // counts every call to catch duplicates.
  std::map<size_t, Result<std::string>> got;
  int calls = 0;
  Many::Done done() {
    return [this](size_t i, Result<std::string> r) {
      ++calls;
      got.insert_or_assign(i, std::move(r));
    };
  }
};

class ManyTest : public ::testing::Test {
 protected:
  ManyTest()
      : server_([this](const RawRequest& r, RawConn& c) { serve(r, c); }) {
    // Without a proxy variable, libcurl connects straight to the local server.
    unsetenv("http_proxy");
  }
  ~ManyTest() override {
    {
      std::lock_guard lock(mu_);
      // Lets every /stall and /wait handler return, so Stop does not wait on them.
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }

  void serve(const RawRequest& r, RawConn& c) {
    std::unique_lock lock(mu_);
    // Counts every request the fixture's server receives, across all batches of a test.
    ++arrived_;
    cv_.notify_all();
    if (r.target == "/wait") {
      // Answers only once the other request of the pair came meanwhile: one
      // after the other, it never would.
      const bool both = cv_.wait_for(lock, 10s, [this] { return arrived_ >= 2 || released_; });
      // Waits up to 10 s for a second request. If the two requests were sent one after the other,
      // it answers 500.
      c.Write(Answer(both ? 200 : 500, "waited"));
      return;
    }
    if (r.target == "/stall") {
      // Promises 100 bytes, sends 3, then keeps the connection silent until released_.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      cv_.wait(lock, [this] { return released_; });
      return;
    }
    if (r.target == "/moved") {
      c.Write(Answer(302, "", {"Location: /doc/3"}));
      return;
    }
    if (r.target == "/away") {
      // A different host; the test expects the client's redirect policy to refuse it with
      // ErrRedirect.
      c.Write(Answer(302, "", {"Location: http://127.0.0.2:1/doc/3"}));
      return;
    }
    if (r.target.starts_with("/doc/")) {
      c.Write(Answer(200, "document " + r.target.substr(5)));
      return;
    }
    c.Write(Answer(404, ""));
  }

  // Time stays 0, so no deadline applies.
  Many::Want want(const std::string& path, int64_t limit = 1000) { return {url(server_.URL(path)), limit}; }

  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
  RawServer server_;
};

TEST_F(ManyTest, AnswersOfEveryKindArriveEachWithItsOwnOutcome) {
  Client client = New("1.1.0");
  Many many(client);
  std::vector<Many::Want> wants;
  // Wants 0 to 39 succeed; 40 to 43 are a 404, an overlong body, a followed redirect and a refused
  // redirect.
  for (int i = 0; i < 40; ++i) wants.push_back(want("/doc/" + std::to_string(i)));
  wants.push_back(want("/missing"));
  // "document too-long-for-its-limit" is far more than 10 bytes.
  wants.push_back(want("/doc/too-long-for-its-limit", 10));
  wants.push_back(want("/moved"));
  wants.push_back(want("/away"));
  Outcomes out;
  many.Bytes(Context::Background(), wants, out.done());

  EXPECT_EQ(out.calls, 44);
  for (int i = 0; i < 40; ++i) {
    const auto& r = out.got.at(i);
    ASSERT_TRUE(r) << i << ": " << r.error()->text();
    EXPECT_EQ(*r, "document " + std::to_string(i));
  }
  const auto* status = As<StatusError>(out.got.at(40).error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Code, 404);
  EXPECT_TRUE(Is(out.got.at(41).error(), ErrTooLarge));
  ASSERT_TRUE(out.got.at(42));
  EXPECT_EQ(*out.got.at(42), "document 3");  // same host: followed
  EXPECT_TRUE(Is(out.got.at(43).error(), ErrRedirect));
  // HTTP/1.1 answers one request at a time per connection: a few of them,
  // and one more after the answer too long, which is broken off.
  EXPECT_GT(server_.connections(), 1);
  // The answer too long is broken off, which costs its connection, hence one more than
  // Connections.
  EXPECT_LE(server_.connections(), many.Connections + 1);
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.header("x-velmorine-launcher"), "1.1.0");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
  }

  // A second batch goes over the connections the first left open.
  const int before = server_.connections();
  Outcomes again;
  many.Bytes(Context::Background(), {want("/doc/a"), want("/doc/b")}, again.done());
  ASSERT_TRUE(again.got.at(1));
  EXPECT_EQ(server_.connections(), before);
}

TEST_F(ManyTest, RequestsGoOutTogether) {
  Client client = New("1.1.0");
  Many many(client);
  Outcomes out;
  // /wait succeeds only if /doc/x reaches the server while /wait is still unanswered.
  many.Bytes(Context::Background(), {want("/wait"), want("/doc/x")}, out.done());
  ASSERT_TRUE(out.got.at(0)) << out.got.at(0).error()->text();
  EXPECT_EQ(*out.got.at(0), "waited");
}

TEST_F(ManyTest, AStalledAnswerEndsAloneAndCancelEndsTheRest) {
  Client client = New("1.1.0");
  // Short enough for the silent /stall answer to end it quickly while the others succeed.
  client.Stall = 300ms;
  {
    Many many(client);
    Outcomes out;
    many.Bytes(Context::Background(), {want("/stall"), want("/doc/1"), want("/doc/2")}, out.done());
    EXPECT_EQ(out.got.at(0).error(), ErrStalled);
    EXPECT_TRUE(out.got.at(1));
    EXPECT_TRUE(out.got.at(2));
  }
  // Long enough that only the cancel can end the second batch.
  client.Stall = 1h;
  Many many(client);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Outcomes out;
  std::jthread stopper([&, cancel = cancel] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return arrived_ >= 5; });  // the three before, then both stalls
    cancel(NewError("stop"));
  });
  many.Bytes(ctx, {want("/stall"), want("/stall")}, out.done());
  ASSERT_EQ(out.calls, 2);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(out.got.at(i));
    // The context's cancel reaches each outcome as the NetError's cause, which Is finds.
    EXPECT_TRUE(Is(out.got.at(i).error(), ErrCanceled)) << out.got.at(i).error()->text();
  }
}

// Only body bytes are taken from the cap, so Taken equals the two bodies' lengths; Held returns to
// 0 once every transfer is finished.
TEST_F(ManyTest, TheCapHoldsDocumentsToo) {
  auto limiter = std::make_shared<Limiter>();
  Client client = New("1.1.0", "", limiter);
  Many many(client);
  Outcomes out;
  many.Bytes(Context::Background(), {want("/doc/1"), want("/doc/2")}, out.done());
  ASSERT_TRUE(out.got.at(0) && out.got.at(1));
  EXPECT_EQ(limiter->Taken(), static_cast<int64_t>(out.got.at(0)->size() + out.got.at(1)->size()));
  EXPECT_EQ(limiter->Held(), 0);
}

// nginx over HTTPS/2 at a real round trip: every document is a stream of
// one connection.
TEST(ManyPeers, OverHttp2EveryDocumentSharesOneConnection) {
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  testing::TempDir tmp;
  const std::string d = tmp.path();
  std::filesystem::create_directories(d + "/www");
  std::filesystem::create_directories(d + "/logs");
  std::filesystem::create_directories(d + "/tmp");
  ASSERT_TRUE(testing::Shell(
      "cd " + d + " && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=VelmorineTestCA "
      "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
      "-out server.pem >/dev/null 2>&1"));
  const int port = testing::FreePort();
  std::ofstream(d + "/nginx.conf") << "worker_processes 1;\nerror_log " << d << "/logs/error.log;\npid " << d
                                   << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                   << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d
                                   << "/tmp; fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d
                                   << "/tmp; scgi_temp_path " << d << "/tmp;\n  server {\n    listen 127.0.0.1:" << port
                                   << " ssl http2;\n    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key "
                                   << d << "/server.key;\n    root " << d << "/www;\n  }\n}\n";
  for (int i = 0; i < 60; ++i) std::ofstream(d + "/www/" + std::to_string(i) + ".json") << "doc " << i;
  testing::Peer nginx({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; user root;"}, d + "/logs/out.log");
  ASSERT_TRUE(testing::WaitForPort(port));
  // The relay adds a 20 ms delay and counts the connections made through it to nginx.
  testing::DelayProxy relay(port, {std::chrono::milliseconds(20), 0});

  Client client = New("1.1.0", d + "/ca.pem");
  Many many(client);
  std::vector<Many::Want> wants;
  for (int i = 0; i < 60; ++i) wants.push_back({url(relay.URL("/" + std::to_string(i) + ".json", "https")), 100});
  Outcomes out;
  many.Bytes(Context::Background(), wants, out.done());
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(out.got.at(i)) << out.got.at(i).error()->text();
    EXPECT_EQ(*out.got.at(i), "doc " + std::to_string(i));
  }
  // With PIPEWAIT on https, later requests wait for the first connection and then share it as
  // HTTP/2 streams.
  EXPECT_EQ(relay.connections(), 1);
}

}  // namespace
}  // namespace velmorine::fetch
