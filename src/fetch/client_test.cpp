/*
 * Drives the fetch Client against a local raw HTTP server whose handler each test writes byte by
 * byte, so that every answer a CDN or a broken network can give is staged exactly. FetchTest gives
 * each test a fresh temporary directory and a client with a 2 s stall deadline and no retries. It
 * also gives a Target whose side file the tests seed through writePartial, and Tally records what
 * the client reports as found on disk and as transferred. The tests cover whole files to disk
 * (resume, verification, mode, stalls, interruptions, redirects), Bytes with its size limit,
 * single and multiple ranges through Range and Ranges, and the retry waits, which one test turns
 * back on with millisecond values.
 */
#include "fetch/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "durable/sha256.h"
#include "tests/support/rawserver.h"

namespace velmorine::fetch {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;

// Hex SHA-256 of data, the form Target.SHA256 holds and the corrupt-download messages print.
std::string sha(std::string_view data) {
  durable::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// Parses s as an absolute URI; value() throws on a malformed string, so a bad literal fails the
// test at once.
boost::urls::url url(const std::string& s) { return boost::urls::url(boost::urls::parse_uri(s).value()); }

// Adds up what the client reports.
struct Tally : Counter {
  // Atomics because the client may report from the thread that runs the transfer while the test
  // reads the totals afterwards.
  std::atomic<int64_t> found{0}, transferred{0};
  void Found(int64_t n) override { found += n; }
  void Transferred(int64_t n) override { transferred += n; }
  // Bytes accounted for in all: a correct call ends with this equal to the file's size, however
  // much was on disk and whether or not the server restarted the body.
  int64_t done() const { return found + transferred; }
};

// Serves one file, honouring Range like a well-behaved server.
void serveFile(const std::string& content, const RawRequest& r, RawConn& c) {
  // Only the start of "bytes=N-" is read; the end of a range, or a list of ranges, is ignored, and
  // the rest of the file is always sent.
  const std::string range = r.header("range");
  if (range.empty()) {
    c.Write(Answer(200, content));
    return;
  }
  // substr(6) skips "bytes=". Example: content of 100000 bytes and "bytes=40000-" give a 206 of
  // 60000 bytes with "Content-Range: bytes 40000-99999/100000".
  const int64_t from = std::stoll(range.substr(6));
  // A start at or past the end cannot be served, the way a real server answers a side file already
  // as long as the file.
  if (from >= static_cast<int64_t>(content.size())) {
    c.Write(Answer(416, ""));
    return;
  }
  c.Write(Answer(206, content.substr(from),
                 {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                  std::to_string(content.size())}));
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    unsetenv("all_proxy");
    char tmpl[] = "/tmp/vm-fetch-XXXXXX";
    // mkdtemp fills in the X's in tmpl itself, so each test gets a directory of its own and tests
    // cannot see each other's side files.
    dir_ = mkdtemp(tmpl);
    // Short enough that a staged stall ends a test quickly, long enough for a normal local
    // transfer.
    client_.Stall = 2s;
    // The failures these tests stage are the transfer's own: retries are
    // tested on their own, with waits of milliseconds.
    client_.Retries = {};
  }
  // Removes the finished file, the side file and anything a failed case left behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path keeps "%20" so a test can check the request target is sent as encoded and not decoded
  // or encoded again.
  Target target(const RawServer& s, const std::string& content, mode_t mode = 0644) {
    return Target{url(s.URL("/files/game%20data.bin")), dir_ + "/game.bin", static_cast<int64_t>(content.size()),
                  sha(content), mode};
  }
  // The side file the client keeps for target(): Path + ".part", as Target documents.
  std::string partial() const { return dir_ + "/game.bin.part"; }
  void writePartial(const std::string& bytes) { std::ofstream(partial(), std::ios::binary) << bytes; }
  bool exists(const std::string& p) const { return std::filesystem::exists(p); }

  std::string dir_;
  // "1.1.0" is what the tests expect in the X-Velmorine-Launcher header of each request.
  Client client_ = New("1.1.0");
};

// Deterministic bytes that differ from offset to offset, so a body from a wrong offset or a
// shifted resume fails both the comparison and the digest.
std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST_F(FetchTest, FreshDownloadLandsVerifiedWithItsMode) {
  const std::string data = content(700000);
  RawServer s([&](const RawRequest& r, RawConn& c) { serveFile(data, r, c); });
  Tally t;
  // Under umask 077 a file created with mode 0755 would come out 0700, so finding 0755 shows
  // Target.Mode is applied in a way the umask does not trim.
  const mode_t old = umask(077);
  ASSERT_EQ(client_.File(Context::Background(), t, target(s, data, 0755)), nullptr);
  // Restored before any assertion can return early and leave the tight mask on the rest of the
  // process.
  umask(old);
  EXPECT_EQ(ReadFile(dir_ + "/game.bin").value(), data);
  EXPECT_FALSE(exists(partial()));
  struct stat st{};
  stat((dir_ + "/game.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing was on disk, so every byte is reported as transferred and none as found.
  EXPECT_EQ(t.found, 0);
  EXPECT_EQ(t.transferred, 700000);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/files/game%20data.bin");
  EXPECT_EQ(reqs[0].header("x-velmorine-launcher"), "1.1.0");
  // A fresh download sends a plain request; Range is only asked once a side file holds bytes.
  EXPECT_EQ(reqs[0].header("range"), "");
}

TEST_F(FetchTest, NothingIsRequestedWhenTheBytesAreAlreadyThere) {
  // Every request fails here, so each call below that succeeds proves it made no request at all.
  RawServer s([&](const RawRequest&, RawConn& c) { c.Write(Answer(500, "")); });
  Tally t;
  // Size 0 with the digest of empty data.
  ASSERT_EQ(client_.File(Context::Background(), t, target(s, "")), nullptr);
  EXPECT_EQ(ReadFile(dir_ + "/game.bin").value(), "");
  // A full partial file with the right digest is only verified.
  writePartial("complete");
  ASSERT_EQ(client_.File(Context::Background(), t, target(s, "complete")), nullptr);
  EXPECT_EQ(ReadFile(dir_ + "/game.bin").value(), "complete");
  EXPECT_EQ(s.requests().size(), 0u);
  // Size 0 with another digest: corrupt, and the side file is deleted.
  Target bad = target(s, "");
  bad.SHA256 = sha("x");
  // With size 0 no byte can be fetched, so a digest mismatch cannot be repaired by a new attempt
  // and comes back as corrupt.
  Err e = client_.File(Context::Background(), t, bad);
  EXPECT_TRUE(Is(e, ErrCorrupt));
  EXPECT_FALSE(exists(partial()));
}

TEST_F(FetchTest, ResumeAsksForTheRest) {
  const std::string data = content(100000);
  RawServer s([&](const RawRequest& r, RawConn& c) { serveFile(data, r, c); });
  // The first 40000 bytes of the file, as an earlier interrupted download would have left them.
  writePartial(data.substr(0, 40000));
  Tally t;
  ASSERT_EQ(client_.File(Context::Background(), t, target(s, data)), nullptr);
  EXPECT_EQ(ReadFile(dir_ + "/game.bin").value(), data);
  // Resume sends an open-ended range from the side file's length.
  EXPECT_EQ(s.requests().at(0).header("range"), "bytes=40000-");
  // The resumed bytes are reported as found and only the remaining 60000 as transferred, adding up
  // to the 100000 of the file.
  EXPECT_EQ(t.found, 40000);
  EXPECT_EQ(t.transferred, 60000);
}

TEST_F(FetchTest, ResumeFaultsEndInOneFreshAttempt) {
  const std::string data = content(5000);
  // Each case answers a resume request with something that is not the rest of the file; a plain
  // request is still served well, so the client can recover by starting over.
  struct Case {
    std::string name;
    std::function<void(const RawRequest&, RawConn&)> onRange;
    bool ok;
  } cases[] = {
      // 200 to a range request: the whole file again, counted back out.
      {"200 restarts", [&](const RawRequest&, RawConn& c) { c.Write(Answer(200, data)); }, true},
      {"Content-Range from 0",
       [&](const RawRequest&, RawConn& c) { c.Write(Answer(206, data, {"Content-Range: bytes 0-4999/5000"})); }, true},
      {"no Content-Range", [&](const RawRequest&, RawConn& c) { c.Write(Answer(206, data.substr(100))); }, true},
      {"416", [&](const RawRequest&, RawConn& c) { c.Write(Answer(416, "")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s([&](const RawRequest& r, RawConn& conn) {
      // The handler's own connection parameter is named conn so that c keeps naming the case
      // captured by reference.
      if (r.header("range").empty()) return serveFile(data, r, conn);
      c.onRange(r, conn);
    });
    // 100 correct bytes on disk, so the first request is "bytes=100-".
    writePartial(data.substr(0, 100));
    Tally t;
    Err e = client_.File(Context::Background(), t, target(s, data));
    ASSERT_EQ(e, nullptr) << e->text();
    EXPECT_EQ(ReadFile(dir_ + "/game.bin").value(), data);
    // 5000 and not 5100: when the client starts over, the 100 bytes it had reported are counted
    // back out.
    EXPECT_EQ(t.done(), 5000);
    // The next case starts with only the side file it writes itself.
    std::filesystem::remove(dir_ + "/game.bin");
  }
}

TEST_F(FetchTest, LargeBodiesLandByteExact) {
  // Many buffers queued for the disk, write-back windows waited for, and a
  // short tail; resumed at a page boundary, at an odd offset, from zero.
  std::string data((35 << 20) + 123, '\0');
  // A byte pattern that varies along the body and is never the same at two nearby offsets, so a
  // misplaced buffer changes the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  // Not about stalls: a loaded machine (under a sanitizer) can hold a
  // 16 MiB write-back window for seconds.
  client_.Stall = 60s;
  struct Case {
    std::string name;
    size_t have;
    // The cases cover a fresh start, two resume points (one page aligned, one at an odd offset)
    // and a server that answers a resume with the whole file.
    bool whole;  // the server ignores Range
  } cases[] = {
      {"fresh", 0, false},
      {"resumed at a page boundary", 4096, false},
      {"resumed at an odd offset", (3 << 20) + 1, false},
      {"200 to a resume", 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s([&](const RawRequest& r, RawConn& conn) {
      if (c.whole) {
        conn.Write(Answer(200, data));
      } else {
        serveFile(data, r, conn);
      }
    });
    // No side file at all for the fresh case, not an empty one.
    if (c.have > 0) writePartial(data.substr(0, c.have));
    Tally t;
    Err e = client_.File(Context::Background(), t, target(s, data));
    ASSERT_EQ(e, nullptr) << e->text();
    // EXPECT_TRUE on == keeps a mismatch from printing two 35 MiB strings.
    EXPECT_TRUE(ReadFile(dir_ + "/game.bin").value() == data);
    // Even with 1 MiB on disk and a 200 answer, the counts add up to the file size once.
    EXPECT_EQ(t.done(), static_cast<int64_t>(data.size()));
    std::filesystem::remove(dir_ + "/game.bin");
  }
}

TEST_F(FetchTest, WrongPartialIsFetchedAgainFromZero) {
  const std::string data = content(3000);
  RawServer s([&](const RawRequest& r, RawConn& c) { serveFile(data, r, c); });
  // Full length but wrong bytes: emptied, then one fresh attempt.
  writePartial(std::string(3000, 'x'));
  Tally t;
  ASSERT_EQ(client_.File(Context::Background(), t, target(s, data)), nullptr);
  EXPECT_EQ(ReadFile(dir_ + "/game.bin").value(), data);
  // The 3000 wrong bytes are not left in the totals: only the good download counts.
  EXPECT_EQ(t.done(), 3000);
  // Longer than the file: emptied first, not a resume.
  std::filesystem::remove(dir_ + "/game.bin");
  // Longer than the file, so it cannot be a prefix of it and is not resumed from.
  writePartial(std::string(4000, 'x'));
  Tally t2;
  ASSERT_EQ(client_.File(Context::Background(), t2, target(s, data)), nullptr);
  EXPECT_EQ(t2.found, 0);
  auto reqs = s.requests();
  // The last request carried no Range, showing the download started from zero.
  EXPECT_EQ(reqs.back().header("range"), "");
}

TEST_F(FetchTest, AnswersThatCannotBeTheFile) {
  const std::string data = content(1000);
  const std::string where = "http://127.0.0.1:{}/files/game%20data.bin";
  struct Case {
    std::string name;
    std::string answer;
    // {} stands for the URL, substituted per server below since each RawServer has its own port.
    std::string want;  // {} is the URL
    bool partialKept;
  } cases[] = {
      {"one byte long", Answer(200, data + "!"), "fetch: corrupt download: {}: got 1001 bytes, want 1000", false},
      {"one byte short", Answer(200, data.substr(1)), "fetch: corrupt download: {}: got 999 bytes, want 1000", false},
      {"digest", Answer(200, std::string(1000, 'z')),
       "fetch: corrupt download: {}: sha256 " + sha(std::string(1000, 'z')) + ", want " + sha(data), false},
      {"206 to a plain request", Answer(206, data, {"Content-Range: bytes 0-999/1000"}), "fetch: {}: HTTP 206", true},
      {"404", Answer(404, "nope"), "fetch: {}: HTTP 404", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s([&](const RawRequest&, RawConn& conn) { conn.Write(c.answer); });
    Tally t;
    Err e = client_.File(Context::Background(), t, target(s, data));
    ASSERT_NE(e, nullptr);
    std::string want = c.want;
    // Fills in the URL of this case's server, whose port differs from case to case.
    want.replace(want.find("{}"), 2, s.URL("/files/game%20data.bin"));
    EXPECT_EQ(e->text(), want);
    // A body that came but was wrong leaves no side file; a refused answer (206 to a plain
    // request, 404) leaves the side file in place.
    EXPECT_EQ(exists(partial()), c.partialKept);
    EXPECT_FALSE(exists(dir_ + "/game.bin"));
    // Nothing is reported in any case: wrong bytes are counted back out and refused answers never
    // count any.
    EXPECT_EQ(t.done(), 0);
    // Exactly one request each: these are not network failures, and retries are off anyway.
    EXPECT_EQ(s.requests().size(), 1u);
    std::filesystem::remove(partial());
  }
  RawServer s([&](const RawRequest&, RawConn& conn) { conn.Write(Answer(404, "")); });
  Tally t;
  const Err notFound = client_.File(Context::Background(), t, target(s, data));
  // The status reaches the caller as a StatusError whose code can be read, not only as text.
  const auto* se = As<StatusError>(notFound);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, 404);
}

TEST_F(FetchTest, StallsAreDetectedAndThePartialFileKept) {
  const std::string data = content(200000);
  // Three times this (1500 ms) is how long each staged silence lasts.
  client_.Stall = 500ms;  // wide margins both ways: loaded machines pause threads
  {
    // Nothing after the request.
    RawServer s([&](const RawRequest&, RawConn&) { std::this_thread::sleep_for(1500ms); });
    Tally t;
    EXPECT_EQ(client_.File(Context::Background(), t, target(s, data)), ErrStalled);
  }
  {
    // Headers and half the body, then nothing.
    RawServer s([&](const RawRequest& r, RawConn& c) {
      if (!r.header("range").empty()) return serveFile(data, r, c);
      const std::string a = Answer(200, data);
      // Answer holds headers plus 200000 body bytes; dropping the last 100000 of it sends headers
      // and exactly the first 100000 body bytes.
      c.Write(a.substr(0, a.size() - 100000));
      std::this_thread::sleep_for(1500ms);
      c.Close();
    });
    Tally t;
    EXPECT_EQ(client_.File(Context::Background(), t, target(s, data)), ErrStalled);
    // The bytes that did arrive stay in the side file for the next call.
    EXPECT_EQ(std::filesystem::file_size(partial()), 100000u);
    // The next call resumes.
    ASSERT_EQ(client_.File(Context::Background(), t, target(s, data)), nullptr);
    // The second call asks only for what the first one lacked.
    EXPECT_EQ(s.requests().back().header("range"), "bytes=100000-");
    EXPECT_EQ(ReadFile(dir_ + "/game.bin").value(), data);
  }
  {
    // A document in memory: half its body, then nothing.
    RawServer s([&](const RawRequest&, RawConn& c) {
      const std::string a = Answer(200, data);
      c.Write(a.substr(0, a.size() - 100000));
      std::this_thread::sleep_for(1500ms);
      c.Close();
    });
    // Bytes is under the same stall deadline as File, although nothing is written to disk.
    auto got = client_.Bytes(Context::Background(), url(s.URL("/doc")), 1 << 20);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrStalled) << Text(got.error());
  }
  {
    // A slow drip that never pauses for a whole Stall.
    std::filesystem::remove(dir_ + "/game.bin");
    RawServer s([&](const RawRequest&, RawConn& c) {
      const std::string a = Answer(200, data);
      // 40000 bytes every 50 ms: progress comes far more often than the 500 ms Stall, so a slow
      // transfer is not taken for a stalled one.
      for (size_t i = 0; i < a.size(); i += 40000) {
        c.Write(a.substr(i, 40000));
        std::this_thread::sleep_for(50ms);
      }
    });
    Tally t;
    EXPECT_EQ(client_.File(Context::Background(), t, target(s, data)), nullptr);
  }
}

TEST_F(FetchTest, BrokenBodyOrCancelIsAnInterruption) {
  const std::string data = content(200000);
  {
    RawServer s([&](const RawRequest&, RawConn& c) {
      const std::string a = Answer(200, data);
      c.Write(a.substr(0, a.size() / 2));
      std::this_thread::sleep_for(50ms);
      // A reset after headers and part of the body: a resumable body broken off mid-way is
      // reported as ErrInterrupted, not as the transport's error.
      c.Reset();
    });
    Tally t;
    Err e = client_.File(Context::Background(), t, target(s, data));
    EXPECT_TRUE(Is(e, ErrInterrupted)) << Text(e);
    // The partial bytes are kept so the next call can resume.
    EXPECT_TRUE(exists(partial()));
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    RawServer s([&](const RawRequest&, RawConn& c) {
      const std::string a = Answer(200, data);
      c.Write(a.substr(0, a.size() / 2));
      // Cancelling after the answer began makes it an interruption too, and its text starts with
      // the sentinel's message.
      cancel();
      std::this_thread::sleep_for(500ms);
    });
    Tally t;
    Err e = client_.File(ctx, t, target(s, data));
    EXPECT_TRUE(Is(e, ErrInterrupted)) << Text(e);
    EXPECT_EQ(e->text().rfind("fetch: transfer interrupted: ", 0), 0u);
  }
  {
    // Cancelled before any answer: the client's own error.
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before any answer arrives: not an interruption, since nothing began; the cancel
    // error comes through as itself.
    cancel();
    RawServer s([&](const RawRequest& r, RawConn& c) { serveFile(data, r, c); });
    Tally t;
    Err e = client_.File(ctx, t, target(s, data));
    EXPECT_TRUE(Is(e, ErrCanceled)) << Text(e);
    EXPECT_FALSE(Is(e, ErrInterrupted));
  }
}

TEST_F(FetchTest, RedirectsStayOnTheSameHost) {
  const std::string data = content(100);
  RawServer other([&](const RawRequest& r, RawConn& c) { serveFile(data, r, c); });
  RawServer s([&](const RawRequest& r, RawConn& c) {
    const std::string& t = r.target;
    if (t.starts_with("/hop/")) {
      const int n = std::stoi(t.substr(5));
      // /hop/N redirects to /hop/N-1 and /hop/1 to /file, so /hop/4 takes four redirects and
      // /hop/5 takes five.
      c.Write(Answer(302, "", {"Location: " + (n > 1 ? "/hop/" + std::to_string(n - 1) : std::string("/file"))}));
    } else if (t == "/file") {
      serveFile(data, r, c);
    } else if (t == "/elsewhere") {
      c.Write(Answer(301, "", {"Location: " + other.URL("/file")}));
    } else if (t == "/localhost") {
      c.Write(Answer(307, "", {"Location: http://localhost:" + std::to_string(s.port()) + "/file"}));
    } else if (t == "/https") {
      // The same host and port with another scheme, also refused.
      c.Write(Answer(308, "", {"Location: https://127.0.0.1:" + std::to_string(s.port()) + "/file"}));
    }
  });
  auto get = [&](const std::string& path) { return client_.Bytes(Context::Background(), url(s.URL(path)), 1000); };
  EXPECT_EQ(get("/hop/4").value(), data);  // four redirects are fine
  auto five = get("/hop/5");
  ASSERT_FALSE(five);
  // Five redirects exceed the limit of four that SameHostRedirect documents.
  EXPECT_NE(five.error()->text().find("fetch: too many redirects"), std::string::npos) << five.error()->text();
  for (const char* path : {"/elsewhere", "/localhost", "/https"}) {
    auto r = get(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(Is(r.error(), ErrRedirect)) << r.error()->text();
  }
  // No refused redirect ever reached the other server: the refusal comes before any request to the
  // new location.
  EXPECT_EQ(other.requests().size(), 0u);
  // The same through File.
  Tally t;
  Target tg = target(s, data);
  tg.URL = url(s.URL("/elsewhere"));
  // File refuses the same way as Bytes.
  EXPECT_TRUE(Is(client_.File(Context::Background(), t, tg), ErrRedirect));
}

TEST_F(FetchTest, BytesLimitAndHeaders) {
  RawServer s([&](const RawRequest& r, RawConn& c) {
    // The path is the body length to send, except /missing, which always answers 404.
    if (r.target == "/missing") return (void)c.Write(Answer(404, "no"));
    c.Write(Answer(200, std::string(std::stoul(r.target.substr(1)), 'x')));
  });
  auto get = [&](int n, int64_t limit) {
    return client_.Bytes(Context::Background(), url(s.URL("/" + std::to_string(n))), limit);
  };
  // The limit is inclusive: a body exactly at the limit is returned whole, one byte more is
  // ErrTooLarge.
  EXPECT_EQ(get(1024, 1024).value().size(), 1024u);
  auto over = get(1025, 1024);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrTooLarge));
  // The error text names the URL after the sentinel's message.
  EXPECT_EQ(over.error()->text(), "fetch: response too large: " + s.URL("/1025"));
  EXPECT_EQ(get(4194304, 4194304).value().size(), 4194304u);
  EXPECT_TRUE(Is(get(4194305, 4194304).error(), ErrTooLarge));
  // An empty 200 body gives an empty string, not an error.
  EXPECT_EQ(get(0, 10).value(), "");
  auto missing = client_.Bytes(Context::Background(), url(s.URL("/missing")), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->text(), "fetch: " + s.URL("/missing") + ": HTTP 404");
  const RawRequest first = s.requests().front();
  // Each request asks for no cached copy.
  EXPECT_EQ(first.header("cache-control"), "no-cache");
  EXPECT_EQ(first.header("x-velmorine-launcher"), "1.1.0");
  // Idle connections are reused.
  EXPECT_LT(s.connections(), static_cast<int>(s.requests().size()));
}

TEST_F(FetchTest, NetworkErrorsComeFromTheHttpClient) {
  int port;
  { RawServer gone([](const RawRequest&, RawConn&) {}); port = gone.port(); }
  // The server is gone once its block ends, so connecting to its port fails in the transport.
  auto r = client_.Bytes(Context::Background(), url("http://127.0.0.1:" + std::to_string(port) + "/x"), 10);
  ASSERT_FALSE(r);
  const auto* ne = As<NetError>(r.error());
  ASSERT_NE(ne, nullptr);
  // The curl code is kept so the caller can tell one network error from another.
  EXPECT_NE(ne->curlCode(), 0);
  // The transport's errors read like 'Get "url": ...'.
  EXPECT_EQ(r.error()->text().rfind("Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": ", 0), 0u)
      << r.error()->text();
}

}  // namespace
}  // namespace velmorine::fetch

namespace velmorine::fetch {
namespace {

// Range answers: exactly the bytes asked for, or an error the caller can
// fall back on; a good answer's connection is used again.
TEST_F(FetchTest, RangeTakesExactlyTheBytesAskedFor) {
  const std::string data = content(300000);
  // Three times this is the 1500 ms silence of the stall case.
  client_.Stall = 500ms;  // wide margins both ways: loaded machines pause threads
  struct Case {
    const char* name;
    std::function<void(const RawRequest&, RawConn&)> answer;
    // Each case asks for [1000, 201000), sent on the wire as "bytes=1000-200999" because HTTP
    // range ends are inclusive.
    Err want;  // null: the bytes [1000, 201000)
  } cases[] = {
      {"a well-behaved server",
       [&](const RawRequest& r, RawConn& c) {
         const std::string range = r.header("range");
         const size_t dash = range.find('-');
         // Reads both ends of "bytes=A-B" and answers exactly them, end included.
         const int64_t from = std::stoll(range.substr(6)), last = std::stoll(range.substr(dash + 1));
         c.Write(Answer(206, data.substr(from, last - from + 1),
                        {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/300000"}));
       },
       nullptr},
      {"a server that sends more than asked",
       [&](const RawRequest&, RawConn& c) {
         // An answer that starts right but runs to the end of the file: the client passes only the
         // 200000 bytes asked for.
         c.Write(Answer(206, data.substr(1000), {"Content-Range: bytes 1000-299999/300000"}));
       },
       nullptr},
      {"a server that ignores Range", [&](const RawRequest&, RawConn& c) { c.Write(Answer(200, data)); }, ErrNoRange},
      {"a server that answers another range",
       [&](const RawRequest&, RawConn& c) {
         // Starts at 0 rather than 1000: wrong bytes, refused before any reaches the sink.
         c.Write(Answer(206, data.substr(0, 200000), {"Content-Range: bytes 0-199999/300000"}));
       },
       ErrNoRange},
      {"a body cut short",
       [&](const RawRequest&, RawConn& c) {
         // Content-Length promises 200000 bytes, but only 5000 come before the close; with no
         // retries that ends as an interruption.
         c.Write("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-200999/300000\r\nContent-Length: 200000\r\n\r\n");
         c.Write(std::string_view(data).substr(1000, 5000));
         c.Close();
       },
       ErrInterrupted},
      {"a range past the end", [&](const RawRequest&, RawConn& c) { c.Write(Answer(416, "")); }, ErrRangeNotSatisfiable},
      {"a body that stops in its middle",
       [&](const RawRequest&, RawConn& c) {
         c.Write("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-200999/300000\r\nContent-Length: 200000\r\n\r\n");
         c.Write(std::string_view(data).substr(1000, 5000));
         // The body stops for three stall times without closing, so the deadline ends the
         // transfer.
         std::this_thread::sleep_for(1500ms);  // three stall times
         c.Close();
       },
       ErrStalled},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawServer s([&](const RawRequest& r, RawConn& c) { k.answer(r, c); });
    std::string got;
    Err err = client_.Range(Context::Background(), url(s.URL("/big.pak")), 1000, 201000, [&](std::string_view b) -> Err {
      got.append(b);
      return nullptr;
    });
    if (!k.want) {
      ASSERT_EQ(err, nullptr) << Text(err);
      EXPECT_EQ(got, data.substr(1000, 200000));
      // One request carried exactly the asked range.
      EXPECT_EQ(s.requests().at(0).header("range"), "bytes=1000-200999");
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(Is(err, k.want)) << Text(err);
    }
  }
  // Two well-answered ranges in a row share one connection.
  RawServer s([&](const RawRequest& r, RawConn& c) { cases[0].answer(r, c); });
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client_.Range(Context::Background(), url(s.URL("/big.pak")), 1000, 201000,
                            [](std::string_view) -> Err { return nullptr; }),
              nullptr);
  }
  // The answers ended where their Content-Length said, so the connection goes back to the pool and
  // serves the second request.
  EXPECT_EQ(s.connections(), 1);
}

}  // namespace
}  // namespace velmorine::fetch

namespace velmorine::fetch {
namespace {

// The ranges of a "bytes=A-B,C-D" header.
std::vector<Span> asked(const std::string& range) {
  std::vector<Span> out;
  std::string_view v(range);
  // Drops "bytes=".
  v.remove_prefix(6);
  while (!v.empty()) {
    const size_t comma = v.find(',');
    const std::string one(v.substr(0, comma));
    const size_t dash = one.find('-');
    // Inclusive ends become half-open spans: "bytes=100-4999,7000-8999" gives {100, 5000} and
    // {7000, 9000}.
    out.push_back({std::stoll(one.substr(0, dash)), std::stoll(one.substr(dash + 1)) + 1});
    // npos means the last range was read; otherwise parsing continues after the comma.
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
  }
  return out;
}

std::string part(const std::string& data, const Span& s) {
  // One part of a multipart/byteranges body under boundary "B", with its inclusive Content-Range
  // and the span's bytes.
  return "--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + std::to_string(s.From) + "-" +
         std::to_string(s.To - 1) + "/" + std::to_string(data.size()) + "\r\n\r\n" +
         data.substr(static_cast<size_t>(s.From), static_cast<size_t>(s.To - s.From)) + "\r\n";
}

std::string multipart(const std::string& data, const std::vector<Span>& parts) {
  std::string body;
  for (const Span& s : parts) body += part(data, s);
  // Parts come in the order given, which lets a case send them out of the asked order; the closing
  // delimiter ends the body.
  return Answer(206, body + "--B--\r\n", {"Content-Type: multipart/byteranges; boundary=B"});
}

std::string single(const std::string& data, const Span& s, std::vector<std::string> headers = {}) {
  // Taken by value so a case's own headers (a Content-Encoding) go out along with the
  // Content-Range.
  headers.push_back("Content-Range: bytes " + std::to_string(s.From) + "-" + std::to_string(s.To - 1) + "/" +
                    std::to_string(data.size()));
  return Answer(206, data.substr(static_cast<size_t>(s.From), static_cast<size_t>(s.To - s.From)), headers);
}

// What CDNs answer to a range: each is taken for what it holds, and none of
// an encoded body's bytes reaches the caller.
TEST_F(FetchTest, EachCdnAnswerToARangeIsTakenForWhatItSays) {
  const std::string data = content(300000);
  struct Case {
    const char* name;
    std::function<void(const RawRequest&, RawConn&)> answer;
    Err want;   // null: the bytes [1000, 201000)
    int requests;
  } cases[] = {
      {"a 206 compressed", [&](const RawRequest&, RawConn& c) {
         // Content-Encoding gzip on bytes that are not gzip: the client must refuse on the header
         // alone, before handing on any byte.
         c.Write(single(data, {1000, 201000}, {"Content-Encoding: gzip"}));
       }, ErrNoRange, 1},
      {"a 206 in identity", [&](const RawRequest& r, RawConn& c) {
         // identity is no encoding at all, so this answer is taken.
         c.Write(single(data, asked(r.header("range"))[0], {"Content-Encoding: identity"}));
       }, nullptr, 1},
      // A legal answer: the rest is asked for again, from where it ended.
      {"a 206 shorter than asked", [&](const RawRequest& r, RawConn& c) {
         const Span s = asked(r.header("range"))[0];
         // At most 70000 bytes per answer: 200000 asked need 70000 + 70000 + 60000, three
         // requests.
         c.Write(single(data, {s.From, std::min(s.To, s.From + 70000)}));
       }, nullptr, 3},
      {"a multipart answer of the one range", [&](const RawRequest& r, RawConn& c) {
         // A multipart answer holding the single range asked for is as good as a plain 206.
         c.Write(multipart(data, asked(r.header("range"))));
       }, nullptr, 1},
      {"a 206 of no bytes of it", [&](const RawRequest&, RawConn& c) {
         // The Content-Range claims the range but no byte comes, which is taken as a server that
         // does not do ranges.
         c.Write(Answer(206, "", {"Content-Range: bytes 1000-200999/300000", "Content-Length: 0"}));
       }, ErrNoRange, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawServer s([&](const RawRequest& r, RawConn& c) { k.answer(r, c); });
    std::string got;
    Err err = client_.Range(Context::Background(), url(s.URL("/big.pak")), 1000, 201000, [&](std::string_view b) -> Err {
      got.append(b);
      return nullptr;
    });
    const auto reqs = s.requests();
    EXPECT_EQ(static_cast<int>(reqs.size()), k.requests);
    // Each request asks the server not to encode the body.
    for (const auto& r : reqs) EXPECT_EQ(r.header("accept-encoding"), "identity");
    if (!k.want) {
      ASSERT_EQ(err, nullptr) << Text(err);
      EXPECT_TRUE(got == data.substr(1000, 200000));
    } else {
      EXPECT_TRUE(Is(err, k.want)) << Text(err);
      // Even refused answers must pass nothing on: a sink that wrote to disk would otherwise hold
      // foreign bytes.
      EXPECT_EQ(got, "") << "bytes of an answer that is not the file's reached the caller";
    }
  }
}

// Several ranges in one request: a multipart answer in any order of its
// parts, parts joined across a gap, or the first range alone (the caller
// asks for the rest); a server that answers with the whole file says so
// before any byte is taken.
TEST_F(FetchTest, SeveralRangesInOneRequestAreTakenHoweverTheyCome) {
  const std::string data = content(300000);
  // Three spans apart from each other, in file order, as Ranges requires.
  const std::vector<Span> spans{{100, 5000}, {7000, 9000}, {250000, 260000}};
  struct Case {
    const char* name;
    std::function<void(const RawRequest&, RawConn&)> answer;
    Err want;
    std::vector<Span> come;  // what the caller gets
    bool multipart;
  } cases[] = {
      {"multipart, in order", [&](const RawRequest& r, RawConn& c) { c.Write(multipart(data, asked(r.header("range")))); },
       nullptr, spans, true},
      {"multipart, the other way round", [&](const RawRequest& r, RawConn& c) {
         auto a = asked(r.header("range"));
         std::reverse(a.begin(), a.end());
         c.Write(multipart(data, a));
       }, nullptr, spans, true},
      {"multipart, two ranges joined in one part", [&](const RawRequest&, RawConn& c) {
         // One part from 100 to 9000 covers the first two spans and the gap between them; the
         // client passes only the spans' bytes.
         c.Write(multipart(data, {{100, 9000}, {250000, 260000}}));
       }, nullptr, spans, true},
      {"multipart, a part missing", [&](const RawRequest&, RawConn& c) { c.Write(multipart(data, {{100, 5000}, {250000, 260000}})); },
       nullptr, {{100, 5000}, {250000, 260000}}, true},
      {"the first range alone", [&](const RawRequest&, RawConn& c) { c.Write(single(data, {100, 5000})); },
       nullptr, {{100, 5000}}, false},
      {"one part over all of them", [&](const RawRequest&, RawConn& c) { c.Write(single(data, {100, 260000})); },
       nullptr, spans, false},
      {"the whole file", [&](const RawRequest&, RawConn& c) { c.Write(Answer(200, data)); }, ErrOneRange, {}, false},
      {"refused as a flood of ranges", [&](const RawRequest&, RawConn& c) { c.Write(Answer(403, "too many ranges")); },
       ErrOneRange, {}, false},
      {"a part with a garbled head", [&](const RawRequest&, RawConn& c) {
         // A part whose Content-Range cannot be parsed makes the whole answer unusable as several
         // ranges.
         c.Write(Answer(206, "--B\r\nContent-Range: x\r\n\r\nabc\r\n--B--\r\n", {"Content-Type: multipart/byteranges; boundary=B"}));
       }, ErrOneRange, {}, true},
      {"compressed", [&](const RawRequest& r, RawConn& c) {
         std::string a = multipart(data, asked(r.header("range")));
         // Inserts the header right after the status line, among the answer's headers.
         a.insert(a.find("\r\n") + 2, "Content-Encoding: gzip\r\n");
         c.Write(a);
       }, ErrNoRange, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawServer s([&](const RawRequest& r, RawConn& c) { k.answer(r, c); });
    // Dots mark bytes never delivered, so the final comparison also catches bytes written where
    // they should not be.
    std::string got(data.size(), '.');
    std::vector<int64_t> next;
    // next holds, per span, the offset its next piece must start at.
    for (const Span& sp : spans) next.push_back(sp.From);
    bool mp = false;
    Err err = client_.Ranges(Context::Background(), url(s.URL("/big.pak")), spans, [&](int64_t at, std::string_view b) -> Err {
      // Each span's bytes come in order, none twice, inside the span.
      const size_t i = static_cast<size_t>(std::find_if(spans.begin(), spans.end(), [&](const Span& sp) { return at >= sp.From && at < sp.To; }) - spans.begin());
      EXPECT_LT(i, spans.size());
      if (i < spans.size()) {
        EXPECT_EQ(at, next[i]);
        EXPECT_LE(at + static_cast<int64_t>(b.size()), spans[i].To);
        // Each piece must continue its span from where the last one ended and stay inside it.
        next[i] = at + static_cast<int64_t>(b.size());
      }
      got.replace(static_cast<size_t>(at), b.size(), b);
      return nullptr;
    }, &mp);
    // The three spans go out in one header, ends inclusive.
    EXPECT_EQ(s.requests().at(0).header("range"), "bytes=100-4999,7000-8999,250000-259999");
    if (!k.want) {
      ASSERT_EQ(err, nullptr) << Text(err);
      EXPECT_EQ(mp, k.multipart);
    } else {
      EXPECT_TRUE(Is(err, k.want)) << Text(err);
    }
    std::string want(data.size(), '.');
    for (const Span& sp : k.come) want.replace(static_cast<size_t>(sp.From), static_cast<size_t>(sp.To - sp.From), data.substr(static_cast<size_t>(sp.From), static_cast<size_t>(sp.To - sp.From)));
    EXPECT_TRUE(got == want);
  }
  // A multipart answer read to its closing delimiter leaves its connection
  // to the next request.
  RawServer s([&](const RawRequest& r, RawConn& c) { c.Write(multipart(data, asked(r.header("range")))); });
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client_.Ranges(Context::Background(), url(s.URL("/big.pak")), spans,
                             [](int64_t, std::string_view) -> Err { return nullptr; }),
              nullptr);
  }
  EXPECT_EQ(s.connections(), 1);
  // A single range refused is refused as such: the status stands.
  RawServer refusing([&](const RawRequest&, RawConn& c) { c.Write(Answer(403, "no")); });
  // With only one span asked, a refusal cannot be about too many ranges, so the 403 comes back as
  // a StatusError.
  const Err e = client_.Ranges(Context::Background(), url(refusing.URL("/big.pak")), {spans.front()},
                               [](int64_t, std::string_view) -> Err { return nullptr; });
  const auto* status = As<StatusError>(e);
  ASSERT_NE(status, nullptr) << Text(e);
  EXPECT_EQ(status->Code, 403);
}

// A download resumed from a side file: a server that compresses its 206
// does not do ranges for this file, and the whole file comes (not one
// encoded byte lands in it); a shorter 206 is kept and the rest asked
// again; a 200 that is encoded is written nowhere.
TEST_F(FetchTest, AResumedDownloadTakesEachCdnAnswerForWhatItIs) {
  const std::string data = content(200000);
  struct Case {
    const char* name;
    std::function<void(const RawRequest&, RawConn&)> answer;
    std::vector<std::string> ranges;  // asked, in order
  } cases[] = {
      {"a 206 compressed", [&](const RawRequest& r, RawConn& c) {
         // Plain requests get the whole file; only range requests get the compressed 206.
         if (r.header("range").empty()) return c.Write(Answer(200, data)), void();
         c.Write(Answer(206, std::string(5000, 'z'), {"Content-Range: bytes 100-5099/200000", "Content-Encoding: gzip"}));
       }, {"bytes=100-", ""}},
      {"a 206 shorter than asked", [&](const RawRequest& r, RawConn& c) {
         const int64_t from = std::stoll(r.header("range").substr(6));
         // 90000 bytes per answer from the asked start: 100 to 90100, then to 180100, then the
         // last 19900 bytes to 200000.
         c.Write(single(data, {from, std::min<int64_t>(200000, from + 90000)}));
       }, {"bytes=100-", "bytes=90100-", "bytes=180100-"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawServer s([&](const RawRequest& r, RawConn& c) { k.answer(r, c); });
    writePartial(data.substr(0, 100));
    Tally t;
    ASSERT_EQ(client_.File(Context::Background(), t, target(s, data)), nullptr);
    EXPECT_TRUE(ReadFile(dir_ + "/game.bin").value() == data);
    EXPECT_EQ(t.done(), 200000);
    std::vector<std::string> ranges;
    for (const auto& r : s.requests()) {
      ranges.push_back(r.header("range"));
      EXPECT_EQ(r.header("accept-encoding"), "identity");
    }
    EXPECT_EQ(ranges, k.ranges);
    // An answer that ends where it said leaves its connection to the next.
    if (k.ranges.size() == 3) EXPECT_EQ(s.connections(), 1);
    std::filesystem::remove(dir_ + "/game.bin");
  }
  // An encoded 200 to a plain request: none of its bytes may reach the side file.
  RawServer s([&](const RawRequest&, RawConn& c) { c.Write(Answer(200, std::string(3000, 'z'), {"Content-Encoding: gzip"})); });
  Tally t;
  Err e = client_.File(Context::Background(), t, target(s, data));
  EXPECT_TRUE(Is(e, ErrEncoded)) << Text(e);
  // ErrEncoded wraps ErrCorrupt, so callers that check for corrupt downloads see this one too.
  EXPECT_TRUE(Is(e, ErrCorrupt));
  std::error_code ec;
  // Passes if the side file is absent (file_size sets ec) or empty.
  EXPECT_FALSE(std::filesystem::file_size(partial(), ec) > 0 && !ec) << "encoded bytes were written";
  EXPECT_EQ(t.done(), 0);
}

// Counts the waits the client reports.
struct Waits : Tally {
  // now is the running sum of the reports, most its highest value and total the number of positive
  // reports, one per wait begun.
  std::atomic<int> now{0}, most{0}, total{0};
  void Retrying(int n) override {
    // The tests expect now back at zero when the call returns, so each wait's positive report is
    // balanced by a later one.
    const int v = now += n;
    if (n > 0) ++total;
    int m = most;
    // Raises most to v unless another thread has already put a larger value there;
    // compare_exchange_weak reloads m on failure.
    while (v > m && !most.compare_exchange_weak(m, v)) {
    }
  }
};

// A transfer that fails for a network reason is resumed from where it
// stopped after each wait, the waits starting over once bytes came; what
// is no network failure is not tried again; a cancel ends a wait at once.
TEST_F(FetchTest, ANetworkFailureIsResumedFromWhereItStopped) {
  using namespace std::chrono_literals;
  const std::string data = content(400000);
  // 20 + 40 + 80 ms, short enough for a test and long enough to measure.
  client_.Retries = {20ms, 40ms, 80ms};
  client_.Stall = 500ms;
  {
    // Each answer breaks off (a reset) after 100000 bytes: more than three
    // breaks in all, each after progress.
    RawServer s([&](const RawRequest& r, RawConn& c) {
      const std::string range = r.header("range");
      const int64_t from = range.empty() ? 0 : std::stoll(range.substr(6));
      // A 200 for the first request, a 206 with its Content-Range for each resume, both promising
      // the whole remainder.
      const std::string head = from == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(from) + "-399999/400000\r\n";
      c.Write(head + "Content-Length: " + std::to_string(400000 - from) + "\r\n\r\n" + data.substr(static_cast<size_t>(from), 100000));
      // Every answer but the one from 300000 ends after 100000 bytes with a reset; that one is
      // complete.
      if (from + 100000 < 400000) {
        std::this_thread::sleep_for(20ms);
        c.Reset();
      }
    });
    Waits w;
    ASSERT_EQ(client_.File(Context::Background(), w, target(s, data)), nullptr);
    EXPECT_TRUE(ReadFile(dir_ + "/game.bin").value() == data);
    std::vector<std::string> ranges;
    for (const auto& r : s.requests()) ranges.push_back(r.header("range"));
    // Each resume starts where the last answer broke off.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-", "bytes=300000-"}));
    // Three breaks, three waits; each attempt brought bytes, so the waits started over every time
    // and were never used up.
    EXPECT_EQ(w.total, 3);
    EXPECT_EQ(w.now, 0);
    EXPECT_EQ(w.done(), 400000);
    std::filesystem::remove(dir_ + "/game.bin");
  }
  struct Case {
    const char* name;
    std::function<void(const RawRequest&, RawConn&)> answer;
    int requests;
  } failing[] = {
      {"a 503, again and again", [](const RawRequest&, RawConn& c) { c.Write(Answer(503, "")); }, 4},
      {"a stall, again and again", [](const RawRequest&, RawConn&) { std::this_thread::sleep_for(800ms); }, 4},
      {"a 404", [](const RawRequest&, RawConn& c) { c.Write(Answer(404, "")); }, 1},
      {"a 403", [](const RawRequest&, RawConn& c) { c.Write(Answer(403, "")); }, 1},
  };
  for (const Case& k : failing) {
    SCOPED_TRACE(k.name);
    RawServer s([&](const RawRequest& r, RawConn& c) { k.answer(r, c); });
    Waits w;
    const auto start = Clock::now();
    Err e = client_.File(Context::Background(), w, target(s, data));
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(static_cast<int>(s.requests().size()), k.requests);
    // Four attempts mean all three waits were served in full, 140 ms at least.
    if (k.requests > 1) EXPECT_GE(Clock::now() - start, 140ms) << "it waited 20, 40 and 80 ms";
    EXPECT_EQ(w.total, k.requests - 1);
    EXPECT_EQ(w.now, 0);
  }
  {
    // Ranges: a 502, then the bytes.
    std::atomic<int> n{0};
    RawServer s([&](const RawRequest& r, RawConn& c) {
      // The first request gets a 502 and every later one the range asked.
      if (n++ == 0) return c.Write(Answer(502, "")), void();
      c.Write(single(data, asked(r.header("range"))[0]));
    });
    std::string got;
    Waits w;
    ASSERT_EQ(client_.Range(Context::Background(), url(s.URL("/f")), 10, 20000, [&](std::string_view b) -> Err {
      got.append(b);
      return nullptr;
    }, &w), nullptr);
    // Bytes [10, 20000): 19990 of them, all after a single wait.
    EXPECT_EQ(got, data.substr(10, 19990));
    EXPECT_EQ(w.total, 1);
  }
  {
    // Cancelled while it waits an hour: it stops at once (else the test
    // would wait that hour).
    client_.Retries = {std::chrono::hours(1)};
    RawServer s([](const RawRequest&, RawConn& c) { c.Write(Answer(503, "")); });
    auto [ctx, cancel] = WithCancel(Context::Background());
    Waits w;
    std::thread canceller([&, cancel = cancel] {
      while (w.now.load() == 0) std::this_thread::sleep_for(1ms);
      cancel();
    });
    Err e = client_.File(ctx, w, target(s, data));
    canceller.join();
    EXPECT_TRUE(Is(e, ErrCanceled)) << Text(e);
    // The wait that was cut short still balanced its report.
    EXPECT_EQ(w.now, 0);
  }
}

}  // namespace
}  // namespace velmorine::fetch
