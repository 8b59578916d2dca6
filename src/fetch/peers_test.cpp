// The download client against the peers users meet: nginx over HTTPS with
// HTTP/2 and a test CA, an HTTP proxy named by the environment, and a TLS
// server that breaks its answers off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "fetch/client.h"
#include "durable/sha256.h"
#include "tests/support/peer.h"

namespace velmorine::fetch {
namespace {

using testing::Peer;
using testing::Shell;
using testing::TempDir;

boost::urls::url url(const std::string& s) { return boost::urls::url(boost::urls::parse_uri(s).value()); }

struct Tally : Counter {
  std::atomic<int64_t> found{0}, transferred{0};
  void Found(int64_t n) override { found += n; }
  void Transferred(int64_t n) override { transferred += n; }
};

// A test CA in dir/ca.pem and a certificate for 127.0.0.1 signed by it in
// dir/server.pem with its key in dir/server.key.
void makeCertificates(const std::string& d) {
  std::filesystem::create_directories(d);
  const bool ok = Shell("cd " + d + " && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=VelmorineTestCA "
      "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
      "-out server.pem >/dev/null 2>&1");
  if (!ok) throw std::runtime_error("openssl failed");
}

// A CA, a certificate for 127.0.0.1 signed by it, and nginx serving www/
// over HTTPS with HTTP/2, logging the protocol and connection of each request.
class Nginx {
 public:
  // http2 false: HTTPS with HTTP/1.1 only, as some servers behind TLS.
  // extra: more directives of the server block.
  explicit Nginx(const std::string& dir, bool http2 = true, const std::string& extra = "")
      : dir_(dir), port_(testing::FreePort()) {
    const std::string d = dir;
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/logs");
    makeCertificates(d);
    std::ofstream(d + "/nginx.conf")
        << "worker_processes 1;\nerror_log " << d << "/logs/error.log;\npid " << d << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  log_format fmt '$server_protocol $connection $connection_requests $status $request_uri';\n"
        << "  access_log " << d << "/logs/access.log fmt;\n"
        << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp; fastcgi_temp_path " << d
        << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << (http2 ? " ssl http2;\n" : " ssl;\n")
        << "    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key " << d << "/server.key;\n"
        << "    root " << d << "/www;\n" << extra << "\n  }\n}\n";
    std::filesystem::create_directories(d + "/tmp");
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-g",
                                                            "daemon off; user root;"},
                                   d + "/logs/stdout.log");
    if (!testing::WaitForPort(port_)) throw std::runtime_error("nginx did not start: " + *ReadFile(d + "/logs/stdout.log"));
  }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string log() const { return ReadFile(dir_ + "/logs/access.log").value_or(""); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/www/" + name, std::ios::binary) << bytes;
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Peer> peer_;
};

// An HTTPS/1.1 server of its own on OpenSSL: a request for the whole file
// gets half the body and then the end of the connection, either without
// TLS's close_notify (a truncation an attacker or a broken middlebox makes)
// or after a clean TLS close; a Range request gets the rest.
class TruncatingTls {
 public:
  enum class End { Drop, CloseNotify };
  TruncatingTls(const std::string& certs, std::string body, End end) : body_(std::move(body)), end_(end) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), (certs + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), (certs + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("tls: certificate");
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("tls: listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TruncatingTls() {
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(listen_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/game.bin"; }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  void run() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string range;
    std::string lower = ToLower(request);
    if (const size_t at = lower.find("\r\nrange: "); at != std::string::npos) {
      range = request.substr(at + 9, request.find("\r\n", at + 2) - at - 9);
    }
    {
      std::lock_guard lock(mu_);
      ranges_.push_back(range);
    }
    const size_t size = body_.size();
    std::string answer;
    if (range.empty()) {
      answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body_.substr(0, size / 2);
    } else {
      const size_t from = std::stoul(range.substr(6));
      answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(size - 1) + "/" + std::to_string(size) + "\r\nContent-Length: " +
               std::to_string(size - from) + "\r\n\r\n" + body_.substr(from);
    }
    if (SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())) <= 0) return;
    if (!range.empty() || end_ == End::CloseNotify) SSL_shutdown(ssl.get());
    // A FIN, then wait for the client's: closing with unread bytes would
    // send a reset that can discard what is still in flight.
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
  }

  std::string body_;
  End end_;
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> ranges_;
};

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
      unsetenv(v);
    }
  }
  TempDir tmp_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(PeersTest, NginxOverHttp2ResumesAndReusesConnections) {
  Nginx nginx(tmp_.path() + "/nginx");
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  nginx.put("game.bin", data);
  nginx.put("games.json", R"({"games":[]})");
  Client client = New("1.1.0", nginx.ca());

  auto doc = client.Bytes(Context::Background(), url(nginx.URL("/games.json")), 4194304);
  ASSERT_TRUE(doc) << doc.error()->text();
  EXPECT_EQ(*doc, R"({"games":[]})");

  const std::string path = tmp_.path() + "/game.bin";
  std::ofstream(path + ".part", std::ios::binary) << data.substr(0, data.size() / 2);
  durable::Sha256 h;
  h.Update(data);
  Tally t;
  Err e = client.File(Context::Background(), t, Target{url(nginx.URL("/game.bin")), path,
                                                      static_cast<int64_t>(data.size()), h.HexDigest(), 0644});
  ASSERT_EQ(e, nullptr) << e->text();
  EXPECT_EQ(ReadFile(path).value(), data);
  EXPECT_EQ(t.found, static_cast<int64_t>(data.size() / 2));
  EXPECT_EQ(t.transferred, static_cast<int64_t>(data.size() - data.size() / 2));

  auto again = client.Bytes(Context::Background(), url(nginx.URL("/games.json")), 4194304);
  ASSERT_TRUE(again);

  // nginx writes a request's log line just after its answer.
  for (int i = 0; i < 100 && lines(nginx.log()).size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto log = lines(nginx.log());
  ASSERT_EQ(log.size(), 3u) << nginx.log();
  EXPECT_EQ(log[0].rfind("HTTP/2.0 ", 0), 0u) << log[0];
  EXPECT_NE(log[1].find(" 206 /game.bin"), std::string::npos) << log[1];
  // One connection served all three requests.
  auto conn = [](const std::string& l) { return l.substr(9, l.find(' ', 9) - 9); };
  EXPECT_EQ(conn(log[0]), conn(log[1]));
  EXPECT_EQ(conn(log[1]), conn(log[2]));

  // Without the test CA the certificate is refused.
  Client strict = New("1.1.0");
  auto refused = strict.Bytes(Context::Background(), url(nginx.URL("/games.json")), 100);
  ASSERT_FALSE(refused);
  EXPECT_NE(As<NetError>(refused.error()), nullptr);
}

// Four HTTP/2 transfers from nginx under one cap on a clock that moves only
// while all of them are held: held for longer than the stall time, then
// through many changes of the rate, none stalls for good nor starts over.
TEST_F(PeersTest, NginxOverHttp2TransfersHeldByTheCapGoOnThroughEveryChange) {
  Nginx nginx(tmp_.path() + "/nginx");
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  const int n = 4;
  for (int i = 0; i < n; ++i) nginx.put("f" + std::to_string(i), data);
  durable::Sha256 h;
  h.Update(data);
  std::atomic<int64_t> now{0};
  auto limiter = std::make_shared<Limiter>([&now] { return Clock::time_point(std::chrono::nanoseconds(now.load())); });
  limiter->SetRate(64 << 10);
  Client client = New("1.1.0", nginx.ca(), limiter);
  client.Stall = std::chrono::seconds(1);
  Tally t;
  std::vector<Err> errs(n);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "/f" + std::to_string(i);
      errs[static_cast<size_t>(i)] = client.File(Context::Background(), t,
                                                 Target{url(nginx.URL(name)), tmp_.path() + name,
                                                        static_cast<int64_t>(data.size()), h.HexDigest(), 0644});
      ++finished;
    });
  }
  const int64_t rates[] = {64 << 10, 5 << 20, 10 << 10, 1 << 20, 20 << 20, 300 << 10};
  bool waited = false;
  int steps = 0;
  // A guard against a hang, not a timing.
  const auto giveUp = Clock::now() + std::chrono::minutes(3);
  while (finished.load() < n && Clock::now() < giveUp) {
    const int live = n - finished.load();
    if (limiter->Held() < live || limiter->Delay().count() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!waited) {
      // Waiting for the cap is no stall.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      waited = true;
    }
    limiter->SetRate(rates[steps++ % std::size(rates)]);
    now += std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();
  }
  EXPECT_EQ(finished.load(), n) << "held: " << limiter->Held() << ", taken: " << limiter->Taken();
  limiter->SetRate(0);
  for (auto& th : threads) th.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(errs[static_cast<size_t>(i)], nullptr) << Text(errs[static_cast<size_t>(i)]);
    EXPECT_EQ(ReadFile(tmp_.path() + "/f" + std::to_string(i)).value_or(""), data) << i;
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(limiter->Taken(), n * static_cast<int64_t>(data.size()));
  EXPECT_EQ(limiter->Held(), 0);
  // One request per file: none stalled and started again.
  for (int i = 0; i < 100 && lines(nginx.log()).size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto log = lines(nginx.log());
  ASSERT_EQ(log.size(), static_cast<size_t>(n)) << nginx.log();
  for (const std::string& l : log) {
    EXPECT_EQ(l.rfind("HTTP/2.0 ", 0), 0u) << l;
    EXPECT_NE(l.find(" 200 /f"), std::string::npos) << l;
  }
}

// Small files many at once over HTTP/2 under one cap, on a clock that
// moves only once the bucket is in debt (no transfer may take a byte then):
// they are streams of one connection, and what they take together never
// runs ahead of what the clock allows, by more than a burst and one of
// libcurl's pieces per stream.
TEST_F(PeersTest, NginxOverHttp2SmallFilesAreStreamsOfOneConnectionUnderTheCap) {
  Nginx nginx(tmp_.path() + "/nginx");
  const int n = kStreams;
  const int64_t size = 200 << 10;
  ASSERT_LT(size, kSmallFile);
  std::vector<std::string> data(n);
  std::vector<std::string> digests(n);
  for (int i = 0; i < n; ++i) {
    data[i].resize(static_cast<size_t>(size));
    for (size_t k = 0; k < data[i].size(); ++k) data[i][k] = static_cast<char>((k + i) * 2654435761u >> 24);
    nginx.put("s" + std::to_string(i), data[i]);
    durable::Sha256 h;
    h.Update(data[i]);
    digests[i] = h.HexDigest();
  }
  std::atomic<int64_t> now{0};
  auto limiter = std::make_shared<Limiter>([&now] { return Clock::time_point(std::chrono::nanoseconds(now.load())); });
  const int64_t rate = 1 << 20, piece = 16 << 10;  // libcurl's CURL_MAX_WRITE_SIZE: the most it hands over at once
  limiter->SetRate(rate);
  Client client = New("1.1.0", nginx.ca(), limiter);
  Tally t;
  std::vector<Err> errs(n);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "/s" + std::to_string(i);
      errs[static_cast<size_t>(i)] =
          client.File(Context::Background(), t, Target{url(nginx.URL(name)), tmp_.path() + name, size, digests[i], 0644});
      ++finished;
    });
  }
  int steps = 0;
  const auto giveUp = Clock::now() + std::chrono::minutes(3);  // a guard against a hang, not a timing
  while (finished.load() < n && Clock::now() < giveUp) {
    if (limiter->Delay().count() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ASSERT_LE(limiter->Taken(), rate * steps / 10 + Burst(rate) + n * piece) << "after " << steps << " tenths of a second";
    now += std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();
    ++steps;
  }
  EXPECT_EQ(finished.load(), n);
  limiter->SetRate(0);
  for (auto& th : threads) th.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(errs[static_cast<size_t>(i)], nullptr) << Text(errs[static_cast<size_t>(i)]);
    EXPECT_EQ(ReadFile(tmp_.path() + "/s" + std::to_string(i)).value_or(""), data[i]) << i;
  }
  const int64_t total = n * size;
  EXPECT_EQ(limiter->Taken(), total);
  EXPECT_EQ(t.transferred.load(), total);
  // Held to the rate: they could not have been faster.
  EXPECT_GE(rate * (steps + 1) / 10 + Burst(rate) + n * piece, total);
  // One request per file, all on one connection.
  for (int i = 0; i < 100 && lines(nginx.log()).size() < static_cast<size_t>(n); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto log = lines(nginx.log());
  ASSERT_EQ(log.size(), static_cast<size_t>(n)) << nginx.log();
  const std::string connection = log.front().substr(0, log.front().find(' ', 9));
  for (const std::string& l : log) {
    EXPECT_EQ(l.rfind("HTTP/2.0 ", 0), 0u) << l;
    EXPECT_EQ(l.substr(0, l.find(' ', 9)), connection) << l;
  }
}

// Over TLS a server may still take one request per connection: small
// files then go over a few kept-alive connections, not one each.
TEST_F(PeersTest, NginxOverHttps1SmallFilesTakeTurnsOnAFewConnections) {
  Nginx nginx(tmp_.path() + "/nginx", false);
  const int n = 3 * kStreams;
  std::string data(5000, 'x');
  for (int i = 0; i < n; ++i) nginx.put("t" + std::to_string(i), data + std::to_string(i));
  Client client = New("1.1.0", nginx.ca());
  Tally t;
  std::vector<Err> errs(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "/t" + std::to_string(i);
      const std::string body = data + std::to_string(i);
      durable::Sha256 h;
      h.Update(body);
      errs[static_cast<size_t>(i)] =
          client.File(Context::Background(), t,
                      Target{url(nginx.URL(name)), tmp_.path() + name, static_cast<int64_t>(body.size()), h.HexDigest(), 0644});
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(errs[static_cast<size_t>(i)], nullptr) << Text(errs[static_cast<size_t>(i)]);
    EXPECT_EQ(ReadFile(tmp_.path() + "/t" + std::to_string(i)).value_or(""), data + std::to_string(i)) << i;
  }
  for (int i = 0; i < 100 && lines(nginx.log()).size() < static_cast<size_t>(n); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto log = lines(nginx.log());
  ASSERT_EQ(log.size(), static_cast<size_t>(n)) << nginx.log();
  std::set<std::string> connections;
  for (const std::string& l : log) {
    EXPECT_EQ(l.rfind("HTTP/1.1 ", 0), 0u) << l;
    connections.insert(l.substr(0, l.find(' ', 9)));
  }
  EXPECT_LE(connections.size(), static_cast<size_t>(kConnections));
}

TEST_F(PeersTest, TruncatedTlsIsAnInterruptionAndResumes) {
  const std::string certs = tmp_.path() + "/tls";
  makeCertificates(certs);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  durable::Sha256 h;
  h.Update(data);
  int n = 0;
  for (auto end : {TruncatingTls::End::Drop, TruncatingTls::End::CloseNotify}) {
    SCOPED_TRACE(end == TruncatingTls::End::Drop ? "no close_notify" : "clean TLS close");
    TruncatingTls server(certs, data, end);
    const std::string path = tmp_.path() + "/game-" + std::to_string(n++) + ".bin";
    const Target target{url(server.URL()), path, static_cast<int64_t>(data.size()), h.HexDigest(), 0644};
    Client client = New("1.1.0", certs + "/ca.pem");
    client.Retries = {};  // the failure is what is looked at; the next call resumes
    Tally t;
    Err e = client.File(Context::Background(), t, target);
    EXPECT_TRUE(Is(e, ErrInterrupted)) << Text(e);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path + ".part"), data.size() / 2);
    ASSERT_EQ(client.File(Context::Background(), t, target), nullptr);
    EXPECT_EQ(ReadFile(path).value(), data);
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(data.size() / 2) + "-"}));
  }
}

TEST_F(PeersTest, ProxyFromTheEnvironment) {
  Nginx nginx(tmp_.path() + "/nginx");
  nginx.put("games.json", "{}");
  const std::string pdir = tmp_.path() + "/proxy";
  std::filesystem::create_directories(pdir);
  // The proxy drops to nobody, who must reach its log.
  std::filesystem::permissions(tmp_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::filesystem::permissions(pdir, std::filesystem::perms::all);
  const int port = testing::FreePort();
  std::ofstream(pdir + "/tinyproxy.conf") << "User nobody\nGroup nogroup\nPort " << port
                                          << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n"
                                          << "LogFile \"" << pdir << "/proxy.log\"\nMaxClients 8\n";
  Peer proxy({"tinyproxy", "-d", "-c", pdir + "/tinyproxy.conf"}, pdir + "/stdout.log");
  ASSERT_TRUE(testing::WaitForPort(port));
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  Client client = New("1.1.0", nginx.ca());
  auto doc = client.Bytes(Context::Background(), url(nginx.URL("/games.json")), 100);
  unsetenv("https_proxy");
  ASSERT_TRUE(doc) << doc.error()->text();
  EXPECT_EQ(*doc, "{}");
  const std::string plog = ReadFile(pdir + "/proxy.log").value_or("") + ReadFile(pdir + "/stdout.log").value_or("");
  EXPECT_NE(plog.find("CONNECT"), std::string::npos) << plog;
}

// Small files from a server whose answers each take longer than the stall
// time but come on steadily, many more files than the server serves at once
// (one stream per HTTP/2 connection, or HTTP/1.1 behind TLS): the files that
// wait for their turn meanwhile are not stalled, and each is asked for once.
void manyWaitingSmallFiles(const std::string& dir, bool http2, const std::string& extra,
                           std::chrono::nanoseconds stall = std::chrono::seconds(2), int64_t size = 400 << 10,
                           int n = 3 * static_cast<int>(kConnections), std::vector<std::chrono::nanoseconds> retries = {},
                           std::chrono::nanoseconds connect = std::chrono::seconds(15)) {
  Nginx nginx(dir, http2, extra);
  // At the rate nginx is held to, each answer takes twice the stall time,
  // in pieces well apart less than it.
  ASSERT_LT(size, kSmallFile);
  std::vector<std::string> data(n), digests(n);
  for (int i = 0; i < n; ++i) {
    data[i].resize(static_cast<size_t>(size));
    for (size_t k = 0; k < data[i].size(); ++k) data[i][k] = static_cast<char>((k + 7 * i) * 2654435761u >> 24);
    nginx.put("w" + std::to_string(i), data[i]);
    durable::Sha256 h;
    h.Update(data[i]);
    digests[i] = h.HexDigest();
  }
  Client client = New("1.1.0", nginx.ca());
  client.Stall = stall;
  client.Connect = connect;
  client.Retries = std::move(retries);  // none by default: a file stalled shows at once
  Tally t;
  std::vector<Err> errs(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "/w" + std::to_string(i);
      errs[static_cast<size_t>(i)] =
          client.File(Context::Background(), t, Target{url(nginx.URL(name)), dir + name, size, digests[i], 0644});
    });
  }
  for (auto& th : threads) th.join();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    failed += errs[static_cast<size_t>(i)] != nullptr;
    EXPECT_TRUE(errs[static_cast<size_t>(i)] == nullptr) << "file " << i << ": " << Text(errs[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(failed, 0) << "of " << n;
}

TEST_F(PeersTest, NginxOverHttp2OneStreamAtATimeFilesWaitingForAStreamAreNotStalled) {
  manyWaitingSmallFiles(tmp_.path() + "/nginx", true, "    http2_max_concurrent_streams 1;\n    limit_rate 100k;\n");
}

TEST_F(PeersTest, NginxOverHttps1FilesWaitingWhileTheFirstAnswerComesAreNotStalled) {
  manyWaitingSmallFiles(tmp_.path() + "/nginx", false, "    limit_rate 100k;\n");
}

// Files that wait for a stream longer than the connect time-out (each
// answer, 100 KiB at 100 KiB/s, takes twice it) must not fail of it: it
// runs from when a request begins connecting, not from its wait.
TEST_F(PeersTest, NginxOverHttp2OneStreamAtATimeFilesWaitingLongerThanTheConnectTimeOutDoNotFail) {
  manyWaitingSmallFiles(tmp_.path() + "/nginx", true, "    http2_max_concurrent_streams 1;\n    limit_rate 100k;\n",
                        std::chrono::seconds(2), 100 << 10, 2 * static_cast<int>(kConnections), {},
                        std::chrono::milliseconds(500));
}

// The same with retries, and five rounds of files for the connections: the
// files of the last rounds wait longer than four attempts' connect
// time-outs and the waits between them.
TEST_F(PeersTest, NginxOverHttp2OneStreamAtATimeWithRetriesEveryFileLands) {
  using namespace std::chrono_literals;
  manyWaitingSmallFiles(tmp_.path() + "/nginx", true, "    http2_max_concurrent_streams 1;\n    limit_rate 100k;\n", 2s,
                        100 << 10, 5 * static_cast<int>(kConnections), {50ms, 100ms, 200ms}, 500ms);
}

// nginx ends each HTTP/2 connection after 10 requests (GOAWAY), with many
// more small files in flight on it: the ones past the last it takes go on
// another connection, each lands, none failed for it.
TEST_F(PeersTest, NginxOverHttp2GoawayInTheMiddleOfManySmallFiles) {
  Nginx nginx(tmp_.path() + "/nginx", true, "    keepalive_requests 10;\n");
  const int n = 2 * kStreams;
  std::vector<std::string> data(n), digests(n);
  for (int i = 0; i < n; ++i) {
    data[i] = std::string(5000 + i, static_cast<char>('a' + i % 26));
    nginx.put("g" + std::to_string(i), data[i]);
    durable::Sha256 h;
    h.Update(data[i]);
    digests[i] = h.HexDigest();
  }
  Client client = New("1.1.0", nginx.ca());
  client.Retries = {};  // a file failed for it shows at once
  Tally t;
  std::vector<Err> errs(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "/g" + std::to_string(i);
      errs[static_cast<size_t>(i)] = client.File(Context::Background(), t,
          Target{url(nginx.URL(name)), tmp_.path() + name, static_cast<int64_t>(data[i].size()), digests[i], 0644});
    });
  }
  for (auto& th : threads) th.join();
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    failed += errs[static_cast<size_t>(i)] != nullptr;
    EXPECT_TRUE(errs[static_cast<size_t>(i)] == nullptr) << "file " << i << ": " << Text(errs[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(failed, 0) << "of " << n;
}

// HTTPS/1.1 that closes the connection after every answer, with many small
// files asked at once: each lands, on a connection of its own.
TEST_F(PeersTest, NginxOverHttps1ClosingAfterEveryAnswerManySmallFilesLand) {
  manyWaitingSmallFiles(tmp_.path() + "/nginx", false, "    keepalive_timeout 0;\n", std::chrono::seconds(30), 5000,
                        3 * kStreams);
}

}  // namespace
}  // namespace velmorine::fetch
